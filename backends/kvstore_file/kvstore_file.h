// Key-value stores of integers (platform/kvstore.h).
//
// FileKeyValueStore keeps the values in one file. Every write replaces the
// file atomically (a temporary file, fsync, rename), so a crash leaves either
// the old or the new content. A file that cannot be read or is corrupt is
// reported through the log callback and the store starts empty; it never
// fails the game. A write that cannot be made is logged and the value stays
// in memory for this run.
//
// File format: a first line "salvo-kv 1", then one "<value> <key>" per line
// (the key is the rest of the line; keys with a line break are refused).
//
// MemoryKeyValueStore keeps the values in memory only (tests, the console).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/kvstore.h"

namespace salvo {

class MemoryKeyValueStore : public KeyValueStore {
 public:
  void SetInt(std::string_view key, int value) override { values_[std::string(key)] = value; }
  std::optional<int> GetInt(std::string_view key) const override;
  void DeleteAll() override { values_.clear(); }
  std::map<std::string, int> All() const override { return values_; }
  void Stop() override {}  // it holds nothing of the game's

 private:
  std::map<std::string, int> values_;
};

class FileKeyValueStore : public KeyValueStore {
 public:
  // `log(is_error, message)`: how problems with the file are reported.
  using LogFn = std::function<void(bool is_error, const std::string& message)>;
  FileKeyValueStore(std::string path, LogFn log);

  void SetInt(std::string_view key, int value) override;
  std::optional<int> GetInt(std::string_view key) const override;
  void DeleteAll() override;
  std::map<std::string, int> All() const override { return values_; }
  // Lets the log go: later problems with the file go to standard error.
  void Stop() override;

  const std::string& path() const { return path_; }

 private:
  void Load();
  bool Save();
  void Report(const std::string& message);

  std::string path_;
  LogFn log_;
  std::map<std::string, int> values_;
};

}  // namespace salvo
