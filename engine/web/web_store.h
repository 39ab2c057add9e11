// The key-value store of the browser: the game's integers in localStorage,
// one JSON object under one key, rewritten whole on every change (a handful of
// values, so a write is cheap and never half-done).
//
// A stored text that is no JSON object of integers is reported through the
// log callback and the store starts empty, as every store here does.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/kvstore.h"
#include "platform/status.h"

namespace salvo::web {

class WebKeyValueStore : public KeyValueStore {
 public:
  // `load` returns the stored text ("" for none); `save` stores a new one.
  WebKeyValueStore(std::function<std::string()> load, std::function<void(const std::string&)> save,
                   std::function<void(const std::string&)> log);

  void SetInt(std::string_view key, int value) override;
  std::optional<int> GetInt(std::string_view key) const override;
  void DeleteAll() override;
  std::map<std::string, int> All() const override { return values_; }
  void Stop() override {}  // its callbacks are the page's, never the game's

  // The JSON text of a set of values, and back (for tests of the format).
  static std::string Encode(const std::map<std::string, int>& values);
  // A text that is no JSON object of 32-bit integers is an "invalid_value"
  // error saying why; `*values` is then left as it was.
  static Status Decode(const std::string& text, std::map<std::string, int>* values);

 private:
  void Save();

  std::function<void(const std::string&)> save_;
  std::map<std::string, int> values_;
};

}  // namespace salvo::web
