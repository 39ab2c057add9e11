/*
 * Keeps integers in a sorted map and mirrors the whole map to a text file. The constructor loads
 * the file once; from then on reads come from the map, and an accepted change goes to the map
 * first and then through a full rewrite of the file. Parsing fills a separate map that replaces
 * the live one only when all lines are good, so a bad file never leaves half its values behind.
 */
#include "backends/kvstore_file/kvstore_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace salvo {

namespace {
constexpr const char* kHeader = "salvo-kv 1";

// write may take fewer bytes than asked or be interrupted by a signal, so this loops with done
// marking the progress. After a false return, part of the data may already be in the file.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

std::optional<int> MemoryKeyValueStore::GetInt(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

FileKeyValueStore::FileKeyValueStore(std::string path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {
  Load();
}

void FileKeyValueStore::Stop() { log_ = nullptr; }

void FileKeyValueStore::Report(const std::string& message) {
  if (log_) {
    log_(true, message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

void FileKeyValueStore::Load() {
  if (::access(path_.c_str(), F_OK) != 0) return;  // no file yet: an empty store, nothing to report
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    Report("key-value store " + path_ + " cannot be opened; starting empty");
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    Report("key-value store " + path_ + " cannot be read; starting empty");
    return;
  }
  std::string text = buf.str();
  std::map<std::string, int> values;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool ok = true;
  std::string problem;
  while (ok && std::getline(lines, line)) {
    ++number;
    if (number == 1) {
      if (line != kHeader) {
        ok = false;
        problem = "it does not start with \"" + std::string(kHeader) + "\"";
      }
      continue;
    }
    if (line.empty()) continue;
    auto space = line.find(' ');
    int value = 0;
    // The number must end exactly at the first blank: in "-7 Kimim" space is 2 and end points
    // there. "5" has no blank, "12x a" stops early and 99999999999 overflows int, so all three are
    // refused.
    auto [end, ec] = std::from_chars(line.data(), line.data() + (space == std::string::npos ? line.size() : space), value);
    if (space == std::string::npos || space == 0 || ec != std::errc() || end != line.data() + space ||
        space + 1 >= line.size()) {
      ok = false;
      problem = "line " + std::to_string(number) + " is not \"<value> <key>\"";
      break;
    }
    // The key may hold blanks itself, as only the first one splits the line. Of two lines with the
    // same key the later one wins.
    values[line.substr(space + 1)] = value;
  }
  // A file of zero bytes yields no line at all, so the header test in the loop never ran.
  if (ok && number == 0) {
    ok = false;
    problem = "it is empty";
  }
  if (!ok) {
    Report("key-value store " + path_ + " is corrupt (" + problem + "); starting empty");
    return;
  }
  values_ = std::move(values);
}

bool FileKeyValueStore::Save() {
  std::string data = std::string(kHeader) + "\n";
  for (auto& [k, v] : values_) data += std::to_string(v) + " " + k + "\n";
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Report("key-value store " + path_ + ": cannot write " + tmp + " (" + std::strerror(errno) + ")");
    return false;
  }
  // The data must reach the disk before the rename below, or a crash could leave the new name on
  // incomplete content.
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  // Taken before close and unlink, which may change errno.
  int saved = errno;
  // close stands first in the expression so that the descriptor is released even when the write
  // failed.
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path_.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    Report("key-value store " + path_ + ": the write failed (" + std::strerror(saved) + ")");
  }
  return ok;
}

void FileKeyValueStore::SetInt(std::string_view key, int value) {
  if (key.empty() || key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos) {
    Report("key-value store: refused a key that is empty or holds a line break");
    return;
  }
  values_[std::string(key)] = value;
  Save();
}

std::optional<int> FileKeyValueStore::GetInt(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FileKeyValueStore::DeleteAll() {
  values_.clear();
  Save();
}

}  // namespace salvo
