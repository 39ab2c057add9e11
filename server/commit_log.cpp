/*
 * Appends commit records to numbered segment files, reads them back, and uses the files again once
 * their records are folded. Open comes first: it reads the segments through Read, cuts torn tails
 * and sorts the files into closed_ and spares_. Append writes at offset_ and calls Switch when a
 * record does not fit; Switch takes the lowest spare or has one made, and CloseCurrent passes the
 * finished segment to closed_. DropThrough turns closed segments into spares under new numbers, or
 * deletes them. Once Open has returned, mu_ guards spares_, closed_, making_ and next_index_,
 * while the write position has no lock.
 */
#include "server/commit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace salvo::server {
namespace {

namespace fs = std::filesystem;

// Part of the format on disk: Files accepts names with exactly this many digits and Read parses
// that many from the end of the path, so another value would hide the segments already written.
constexpr int kIndexDigits = 12;

void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise widen to
// 0xFFFFFF80 and set all the higher bits.
uint32_t Get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}
uint64_t Get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint32_t Checksum(const char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data), size));
}

// errno is read at the call. Append passes a saved code instead, because wiping the record comes
// between the failure and the message.
std::string Errno(const std::string& what, int err = errno) { return what + ": " + std::strerror(err); }

// pwrite may write less than asked, so the loop goes on from where it stopped. *err is set only
// when a write fails; Append relies on that to tell a failed write from a failed sync.
bool WriteAll(int fd, const char* data, size_t size, uint64_t at, int* err) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads as many bytes as fstat reported. A file that ends sooner counts as a failed read, so the
// caller gets the whole content or an error.
bool ReadFile(const std::string& path, std::string* bytes, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < bytes->size()) {
      ssize_t n = pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  if (!ok) *error = Errno("cannot read " + path);
  close(fd);
  return ok;
}

// kTorn says only that the bytes are neither a record nor a clean end; Read decides whether that
// means a crash or damage.
enum class At { kRecord, kEnd, kTorn };

// What lies at `at` of segment `index`'s bytes; for a record, *len is its payload's length.
At Look(const std::string& b, uint64_t index, size_t at, uint32_t* len) {
  // `at` must not be past the end, as the subtraction is unsigned. With less than a header left,
  // nothing at all or only zeros is a clean end, and *len is not set.
  if (b.size() - at < CommitLog::kHeader) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), [](char c) { return c == 0; })
               ? At::kEnd
               : At::kTorn;
  }
  const char* h = b.data() + at;
  uint32_t crc = Get32(h);
  *len = Get32(h + 4);
  // Has to come before the checksum test, which a zero header would fail, turning each clean end
  // into a torn one.
  if (crc == 0 && *len == 0) return At::kEnd;
  // Keeps the checksum from reading past the buffer. With 1000 bytes and a header at 900, 1000 -
  // 900 - 24 leaves 76: a length of 76 is accepted, 77 is torn.
  if (*len > b.size() - at - CommitLog::kHeader) return At::kTorn;
  if (Checksum(h + 4, CommitLog::kHeader - 4 + *len) != crc) return At::kTorn;
  // Whole and sound, but written into this file under another name before.
  if (Get64(h + 8) != index) return At::kEnd;
  return At::kRecord;
}

}  // namespace

CommitLog::CommitLog(CommitLogOptions options) : options_(options) {}

// Only descriptors are closed. The spare files stay on disk, where the next Open can find them and
// keep them.
CommitLog::~CommitLog() {
  if (fd_ >= 0) close(fd_);
  for (Spare& s : spares_) close(s.fd);
}

// Index 42 becomes PREFIX.000000000042. The min keeps the unsigned subtraction from wrapping when
// the number has more digits than the padding.
std::string CommitLog::PathOf(uint64_t index) const {
  std::string n = std::to_string(index);
  return prefix_ + "." + std::string(kIndexDigits - std::min<size_t>(kIndexDigits, n.size()), '0') + n;
}

std::vector<std::string> CommitLog::Files(const std::string& prefix) {
  std::vector<std::string> files;
  fs::path p(prefix);
  std::string stem = p.filename().string() + ".";
  std::error_code ec;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() != stem.size() + kIndexDigits || name.compare(0, stem.size(), stem) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());  // fixed-width numbers: by index
  return files;
}

bool CommitLog::Read(const std::string& prefix, Scan* scan, std::string* error) {
  *scan = Scan{};
  for (const std::string& path : Files(prefix)) {
    Scan::Segment seg;
    seg.path = path;
    seg.index = std::stoull(path.substr(path.size() - kIndexDigits));
    std::string b;
    if (!ReadFile(path, &b, error)) return false;
    seg.size = b.size();
    size_t at = 0;
    for (;;) {
      uint32_t len = 0;
      At what = Look(b, seg.index, at, &len);
      if (what == At::kEnd) break;
      if (what == At::kTorn) {
        // A torn write is the last thing written: a whole record after
        // the bad one means the file was damaged in place.
        uint32_t next_len = 0;
        // The length comes from the bad header itself, so a following record is found only if that
        // field is intact; it is still 0 when less than a header was left. Old bytes in a segment
        // used again do not count as a record here, because they carry another index and Look
        // calls them an end.
        size_t next = at + kHeader + len;
        if (len > 0 && next < b.size() && Look(b, seg.index, next, &next_len) == At::kRecord) {
          *error = "the change log is damaged: " + path + " holds a bad record at byte " + std::to_string(at) +
                   " and records after it";
          return false;
        }
        seg.torn = true;
        break;
      }
      Record r;
      r.segment = seg.index;
      r.offset = at;
      r.seq = Get64(b.data() + at + 16);
      r.payload.assign(b, at + kHeader, len);
      seg.last_seq = r.seq;
      scan->records.push_back(std::move(r));
      at += kHeader + len;
    }
    seg.end = at;
    scan->segments.push_back(std::move(seg));
  }
  // A torn record is the last one written: records in a later segment mean
  // the bad one was damaged after it was written whole.
  for (size_t i = 0; i < scan->segments.size(); ++i) {
    // Later segments without records are no sign of damage: spares made ahead of the writer
    // normally lie behind the segment a crash tore.
    if (!scan->segments[i].torn) continue;
    for (size_t j = i + 1; j < scan->segments.size(); ++j)
      if (scan->segments[j].last_seq != 0) {
        *error = "the change log is damaged: " + scan->segments[i].path + " holds a bad record at byte " +
                 std::to_string(scan->segments[i].end) + " and " + scan->segments[j].path + " records after it";
        return false;
      }
  }
  return true;
}

// Syncing a file does not make its name durable. The folder needs its own fsync after a segment is
// created, renamed or removed, or a crash could undo that change.
bool CommitLog::SyncDir(std::string* error) {
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    *error = Errno("cannot sync the folder " + dir_);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

bool CommitLog::Open(const std::string& prefix, std::vector<Record>* records, std::string* error) {
  prefix_ = prefix;
  fs::path parent = fs::path(prefix).parent_path();
  dir_ = parent.empty() ? "." : parent.string();
  Scan scan;
  if (!Read(prefix, &scan, error)) return false;
  bool changed = false;
  uint64_t newest_with_records = 0;
  // Segments come sorted by index, so the last match is the highest. An empty segment numbered
  // below it cannot be a spare, since records written there would be read back before older ones.
  for (const auto& s : scan.segments)
    if (s.last_seq != 0) newest_with_records = s.index;
  for (const auto& s : scan.segments) {
    // Empty segments count too, so no new file meets a name in use: with 3, 4 and 7 on disk the
    // next index is 8.
    next_index_ = std::max(next_index_, s.index + 1);
    if (s.torn) {
      // Cut the torn tail: what follows the last whole record goes.
      int fd = open(s.path.c_str(), O_WRONLY | O_CLOEXEC);
      // The sync makes the cut durable before anything new is written. The file is now shorter, so
      // DropThrough will normally delete it rather than keep it as a spare; if it held no whole
      // record, it is removed just below.
      bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(s.end)) == 0 && fdatasync(fd) == 0;
      if (fd >= 0) close(fd);
      if (!ok) {
        *error = Errno("cannot cut the torn tail of " + s.path);
        return false;
      }
      spdlog::warn("tree: cut a torn record at byte {} of {} (a commit the crash came in)", s.end, s.path);
    }
    // A segment with records is closed for good, even if it has room left: fd_ stays -1 here, so
    // the first Append starts in a spare or a new segment.
    if (s.last_seq != 0) {
      closed_.push_back({s.index, s.path, s.last_seq});
    } else if (!s.torn && s.index > newest_with_records && s.size >= options_.segment_bytes &&
               options_.preallocate != CommitLogOptions::Preallocate::kNone) {
      int fd = open(s.path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        *error = Errno("cannot open " + s.path);
        return false;
      }
      spares_.push_back({s.index, s.path, fd, s.size});
    } else {
      std::error_code ec;
      fs::remove(s.path, ec);
      if (ec) {
        *error = "cannot remove " + s.path + ": " + ec.message();
        return false;
      }
      changed = true;
    }
  }
  if (changed && !SyncDir(error)) return false;
  *records = std::move(scan.records);
  return true;
}

int CommitLog::spares() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(spares_.size());
}

// Only the number is taken under the lock; the slow disk work runs without it, so the writer can
// still take a spare meanwhile. A number whose file could not be made is not used again, which
// leaves a harmless gap because only the order counts.
bool CommitLog::MakeSpare(uint64_t bytes, Spare* spare, bool* no_space, std::string* error) {
  {
    std::lock_guard lock(mu_);
    spare->index = next_index_++;
  }
  spare->path = PathOf(spare->index);
  spare->size = bytes;
  // O_EXCL makes this fail on an existing file instead of writing zeros over a segment's records.
  spare->fd = open(spare->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (spare->fd < 0) {
    *error = Errno("cannot create " + spare->path);
    return false;
  }
  int err = 0;
  bool ok = true;
  switch (options_.preallocate) {
    case CommitLogOptions::Preallocate::kWrite: {
      // Made for the spare and given back after it: a buffer kept for good
      // would be held all the time for a moment's work a second.
      const std::string zeros(64 * 1024, '\0');
      // Writes 64 KiB at a time, the last piece cut to what is left: a segment of 1 MiB takes 16
      // rounds.
      for (uint64_t at = 0; ok && at < bytes; at += zeros.size())
        ok = WriteAll(spare->fd, zeros.data(), std::min<uint64_t>(zeros.size(), bytes - at), at, &err);
      break;
    }
    case CommitLogOptions::Preallocate::kFallocate:
      if (fallocate(spare->fd, 0, 0, static_cast<off_t>(bytes)) != 0) {
        ok = false;
        err = errno;
      }
      break;
    case CommitLogOptions::Preallocate::kNone:
      break;
  }
  if (ok && fdatasync(spare->fd) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) return SyncDir(error);
  *no_space = err == ENOSPC || err == EDQUOT;
  *error = Errno("cannot make the log segment " + spare->path, err);
  close(spare->fd);
  unlink(spare->path.c_str());
  spare->fd = -1;
  return false;
}

// True means this caller has nothing more to make, not that a spare is ready. With min_spares 1
// and none ready, the first caller sets making_ to 1; a second one then sees 0 + 1 >= 1 and
// returns at once.
bool CommitLog::Prepare(bool* no_space, std::string* error) {
  *no_space = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Spares being made count: two callers at once make one each only
      // while both are needed.
      if (static_cast<int>(spares_.size()) + making_ >= options_.min_spares) return true;
      ++making_;
    }
    Spare s;
    bool made = MakeSpare(options_.segment_bytes, &s, no_space, error);
    std::lock_guard lock(mu_);
    // Lowered under the same lock that adds the spare, so no other thread sees the count dip and
    // makes one too many. It must also drop on failure, or later calls would count a spare that
    // never comes.
    --making_;
    if (!made) return false;
    // Kept in index order: the writer takes the lowest, so segments are
    // written in the order they are read back.
    spares_.insert(std::upper_bound(spares_.begin(), spares_.end(), s.index,
                                    [](uint64_t i, const Spare& x) { return i < x.index; }),
                   s);
  }
}

bool CommitLog::Switch(uint64_t bytes, bool* no_space, std::string* error) {
  Spare next{};
  bool found = false;
  std::vector<Spare> behind;
  {
    std::lock_guard lock(mu_);
    // Segments are written in the order of their numbers: a spare numbered
    // below the current segment (made while the writer moved past it) goes.
    while (!spares_.empty() && spares_.front().index < index_) {
      behind.push_back(spares_.front());
      spares_.pop_front();
    }
    // Only the lowest spare is considered. If it is too small for a big record it stays in the
    // queue, the new segment gets a higher number, and the next Switch drops that spare as behind
    // the writer.
    if (!spares_.empty() && spares_.front().size >= bytes) {
      next = spares_.front();
      spares_.pop_front();
      found = true;
    }
  }
  for (Spare& s : behind) {
    close(s.fd);
    unlink(s.path.c_str());
  }
  // None ready (or the record is bigger than a segment): made here, while the commit waits.
  if (!found && !MakeSpare(std::max(bytes, options_.segment_bytes), &next, no_space, error)) return false;
  // Nothing of the writer's state changes before this point, so a failure above leaves it on its
  // current segment.
  CloseCurrent();
  fd_ = next.fd;
  index_ = next.index;
  // Without preallocation the file is still empty, so size_ is a limit on how far it may grow, not
  // the length it has.
  size_ = options_.preallocate == CommitLogOptions::Preallocate::kNone ? std::max(bytes, options_.segment_bytes)
                                                                     : next.size;
  offset_ = 0;
  last_seq_ = 0;
  return true;
}

void CommitLog::CloseCurrent() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  // last_seq_ tells the two cases apart. An unwritten segment is opened again by its path, since
  // its descriptor is closed by now; if that fails, or nothing is preallocated, the file is
  // deleted.
  if (last_seq_ != 0) {
    std::lock_guard lock(mu_);
    closed_.push_back({index_, PathOf(index_), last_seq_});
  } else {
    // Nothing written: still a spare.
    Spare s{index_, PathOf(index_), open(PathOf(index_).c_str(), O_RDWR | O_CLOEXEC), size_};
    std::lock_guard lock(mu_);
    if (s.fd >= 0 && options_.preallocate != CommitLogOptions::Preallocate::kNone) {
      spares_.push_front(s);
    } else {
      if (s.fd >= 0) close(s.fd);
      unlink(s.path.c_str());
    }
  }
}

bool CommitLog::Roll(std::string* error) {
  // With no segment open, or an empty one, the next Append already starts a segment without older
  // records.
  if (fd_ < 0 || last_seq_ == 0) return true;
  // With no spare ready (the writer took the last one and none was made
  // since) one is made here: staying would keep the folded records of the
  // current segment on disk past the fold that covered them.
  bool no_space = false;
  return Switch(0, &no_space, error);
}

bool CommitLog::Append(uint64_t seq, std::string* record, bool* no_space, std::string* error, Location* at) {
  *no_space = false;
  // Nothing clears broken_, so after one failed write or sync each later Append on this object is
  // refused.
  if (broken_) {
    *error = "the change log failed before (" + broken_why_ + "); it takes no more commits";
    return false;
  }
  // `record` must hold at least kHeader bytes, or the payload length below wraps. For a payload of
  // 100, bytes is 124, the length field 100, and the checksum covers 120. The write is 148 bytes
  // with the zero header, but offset_ moves by 124, so the next record overwrites that zero
  // header.
  const uint64_t bytes = record->size();
  // A zero header goes after the record, in the same write: the next read
  // ends there, never in older bytes of a segment used again.
  if ((fd_ < 0 || offset_ + bytes + kHeader > size_) && !Switch(bytes + kHeader, no_space, error)) return false;
  char* h = record->data();
  // Filled in only now because Switch may have changed index_. The checksum goes in last, as it
  // covers the three fields set before it.
  Put32(h + 4, static_cast<uint32_t>(bytes - kHeader));
  Put64(h + 8, index_);
  Put64(h + 16, seq);
  Put32(h, Checksum(h + 4, bytes - 4));
  record->append(kHeader, '\0');
  int err = 0;
  bool written = WriteAll(fd_, record->data(), bytes + kHeader, offset_, &err) && fdatasync(fd_) == 0;
  // Takes the zero header off again, on failure too, so the caller gets its buffer back at the
  // length it passed in.
  record->resize(bytes);
  if (!written) {
    // WriteAll left err at 0, so it was fdatasync that failed and its code is still in errno.
    if (err == 0) err = errno;
    // Unknown how much of it is on disk: its header is wiped so that no
    // later read takes it, and the log stops here.
    static const char zeros[kHeader] = {};
    int wipe_err = 0;
    bool wiped = WriteAll(fd_, zeros, kHeader, offset_, &wipe_err) && fdatasync(fd_) == 0;
    broken_ = true;
    broken_why_ = Errno("writing " + PathOf(index_), err);
    *error = broken_why_ + (wiped ? "" : " (and its record could not be wiped)");
    return false;
  }
  if (at) *at = {index_, offset_};
  offset_ += bytes;
  // Commit numbers must not be 0: here and in Scan a last_seq of 0 stands for a segment without
  // records.
  last_seq_ = seq;
  return true;
}

bool CommitLog::ReadBack(uint64_t segment, uint64_t begin, uint64_t end, uint64_t first_seq,
                         const ReadBackFn& record, std::string* error) const {
  const std::string path = PathOf(segment);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("the change log's segment " + path + " is gone before its commits were folded");
    return false;
  }
  // The bytes [from, from + buf.size()) of the segment.
  constexpr size_t kRead = 64 * 1024;
  std::string buf;
  uint64_t from = begin;
  // Makes [at, at + n) of the segment readable in buf.
  auto have = [&](uint64_t at, uint64_t n) {
    // Served from the buffer when possible, else refilled starting at `at`. Reading 0 to 200000, a
    // record of 1024 bytes at 65000 ends past the 65536 bytes held, so the next 64 KiB are read
    // from 65000 on. A bigger record grows the buffer to its own size.
    if (at >= from && at + n <= from + buf.size()) return true;
    buf.resize(static_cast<size_t>(std::max<uint64_t>(n, std::min<uint64_t>(kRead, end - at))));
    from = at;
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    // Cut to what was really read, so that later calls do not take unread bytes for the segment's.
    buf.resize(got);
    return got >= n;
  };
  auto bad = [&](uint64_t at, const std::string& why) {
    *error = "the change log is damaged: " + path + " at byte " + std::to_string(at) + ": " + why;
    return false;
  };
  bool ok = true;
  uint64_t seq = first_seq;
  for (uint64_t at = begin; ok && at < end; ++seq) {
    if (end - at < kHeader || !have(at, kHeader)) {
      ok = bad(at, "no whole record where one was written");
      break;
    }
    const char* h = buf.data() + (at - from);
    const uint32_t crc = Get32(h), len = Get32(h + 4);
    const uint64_t rec_segment = Get64(h + 8), rec_seq = Get64(h + 16);
    // The length is checked against the range first, so a damaged one is refused before have()
    // sizes the buffer by it.
    if (len > end - at - kHeader || !have(at, kHeader + len)) {
      ok = bad(at, "no whole record where one was written");
      break;
    }
    // have() may have refilled or moved the buffer, which leaves the earlier pointer stale.
    h = buf.data() + (at - from);
    if (Checksum(h + 4, kHeader - 4 + len) != crc) {
      ok = bad(at, "a record whose checksum is wrong");
    } else if (rec_segment != segment || rec_seq != seq) {
      ok = bad(at, "commit " + std::to_string(rec_seq) + " of segment " + std::to_string(rec_segment) + " where commit " +
                       std::to_string(seq) + " was written");
    } else {
      // Moved on first, since the callback is given the byte after the record. The payload view
      // points into buf, so it is valid only during the call.
      at += kHeader + len;
      ok = record(at, seq, std::string_view(h + kHeader, len));
      if (!ok) break;
    }
  }
  close(fd);
  return ok;
}

bool CommitLog::DropThrough(uint64_t seq, std::string* error) {
  std::vector<Closed> gone;
  {
    std::lock_guard lock(mu_);
    // A segment goes only when its last record is covered. With last numbers 10, 20 and 31 and seq
    // 30, the first two go and the third stays whole, though it may hold folded records.
    auto keep = std::stable_partition(closed_.begin(), closed_.end(), [&](const Closed& c) { return c.last_seq > seq; });
    gone.assign(keep, closed_.end());
    closed_.erase(keep, closed_.end());
  }
  if (gone.empty()) return true;
  bool ok = true;
  std::vector<Spare> renamed;
  for (const Closed& c : gone) {
    bool reuse = false;
    Spare s{};
    if (options_.preallocate != CommitLogOptions::Preallocate::kNone) {
      std::lock_guard lock(mu_);
      // Spares ready, renamed here and being made elsewhere all count. With max_spares 16, 14
      // ready and 1 in the making, the first segment is kept (15 < 16) and the second is deleted
      // (16).
      if (static_cast<int>(spares_.size() + renamed.size()) + making_ < options_.max_spares) {
        s.index = next_index_++;
        reuse = true;
      }
    }
    struct stat st {};
    if (reuse && (stat(c.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != options_.segment_bytes))
      reuse = false;  // a segment of its own for a big record: not kept
    if (reuse) {
      s.path = PathOf(s.index);
      s.size = options_.segment_bytes;
      if (rename(c.path.c_str(), s.path.c_str()) == 0) {
        if ((s.fd = open(s.path.c_str(), O_RDWR | O_CLOEXEC)) >= 0) {
          renamed.push_back(s);
          continue;
        }
        // The rename worked but the file cannot be opened, so it is no use as a spare and is
        // removed under its new name.
        unlink(s.path.c_str());
        continue;
      }
    }
    // A file that is already gone is what was wanted, so ENOENT is no error. After another failure
    // the loop still handles the remaining segments, and false is returned at the end.
    if (unlink(c.path.c_str()) != 0 && errno != ENOENT) {
      *error = Errno("cannot remove " + c.path);
      ok = false;
    }
  }
  // The new names are durable before a record goes into one of them.
  if (!SyncDir(error)) {
    for (Spare& s : renamed) close(s.fd);
    return false;
  }
  std::lock_guard lock(mu_);
  // Until this point the writer cannot take these spares. Their new numbers may lie on either side
  // of one Prepare added meanwhile, hence the sorted insert.
  for (Spare& s : renamed)
    spares_.insert(std::upper_bound(spares_.begin(), spares_.end(), s.index,
                                    [](uint64_t i, const Spare& x) { return i < x.index; }),
                   s);
  return ok;
}

}  // namespace salvo::server
