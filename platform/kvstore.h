// The device's key-value store of integers (the game's stored preferences).
//
// Values survive the application's end. Writes are durable at once; a store
// that cannot be read starts empty (and says so in the log) rather than fail.
// Frame-loop thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace salvo {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual void SetInt(std::string_view key, int value) = 0;
  virtual std::optional<int> GetInt(std::string_view key) const = 0;
  // Erases every value.
  virtual void DeleteAll() = 0;
  // Everything stored, for the scenario console and tests.
  virtual std::map<std::string, int> All() const = 0;
  // Stops the service for good: from this call on it calls back into nothing
  // it was given by the game (its log), while values set later are still
  // kept. The engine stops every service before it tears down.
  virtual void Stop() = 0;
};

}  // namespace salvo
