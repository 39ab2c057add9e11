// Counts open connections per client address, under a total: a taken place
// is a Slot, given back when the Slot is destroyed. One address (or one
// account, keyed the same way) can then hold at most `per_key` places, and
// everyone together at most `total`, so no single client fills the server.
//
// Threads: safe from any thread (one mutex); a Slot may outlive the
// AddressSlots that made it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace salvo::server {

class AddressSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    explicit operator bool() const { return table_ != nullptr; }

   private:
    friend class AddressSlots;
    struct Table;
    Slot(std::shared_ptr<Table> table, std::string key) : table_(std::move(table)), key_(std::move(key)) {}
    void Release();
    std::shared_ptr<Table> table_;
    std::string key_;
  };

  enum class Refusal { None, Total, PerKey };

  AddressSlots(std::size_t total, std::size_t per_key);
  // A place for `key`, or an empty Slot and why. `exempt` keys (a trusted
  // proxy speaking for many clients) count towards the total only.
  Slot TryTake(const std::string& key, bool exempt = false, Refusal* why = nullptr);
  std::size_t total() const;
  std::size_t count(const std::string& key) const;

 private:
  std::shared_ptr<Slot::Table> table_;
};

}  // namespace salvo::server
