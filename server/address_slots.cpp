/*
 * Hands out counted places per key and takes them back when a Slot lets go. TryTake checks both
 * limits and raises both counts under one lock, so two callers cannot both get the last place.
 * Each taken Slot shares the Table with its AddressSlots, and Release, run by the destructor and
 * by move assignment, lowers the counts again.
 */
#include "server/address_slots.h"

namespace salvo::server {

struct AddressSlots::Slot::Table {
  std::size_t total_limit, per_key_limit;
  std::mutex mu;
  std::size_t total = 0;                              // guarded by mu
  std::unordered_map<std::string, std::size_t> keys;  // guarded by mu; exempt keys are not in it
};

AddressSlots::Slot::Slot(Slot&& o) noexcept : table_(std::move(o.table_)), key_(std::move(o.key_)) {
  o.table_.reset();
}

AddressSlots::Slot& AddressSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The place held so far goes back first. Without the self check, a Slot assigned to itself
    // would give up its own place.
    Release();
    table_ = std::move(o.table_);
    key_ = std::move(o.key_);
    o.table_.reset();
  }
  return *this;
}

AddressSlots::Slot::~Slot() { Release(); }

void AddressSlots::Slot::Release() {
  if (!table_) return;
  std::lock_guard lock(table_->mu);
  --table_->total;
  if (auto it = table_->keys.find(key_); it != table_->keys.end() && --it->second == 0) table_->keys.erase(it);
  table_.reset();
}

AddressSlots::AddressSlots(std::size_t total, std::size_t per_key)
    : table_(std::make_shared<Slot::Table>()) {
  table_->total_limit = total;
  table_->per_key_limit = per_key;
}

AddressSlots::Slot AddressSlots::TryTake(const std::string& key, bool exempt, Refusal* why) {
  std::lock_guard lock(table_->mu);
  Refusal refused = Refusal::None;
  // The total is tested first, so it is the reason given when both limits are reached.
  if (table_->total >= table_->total_limit) {
    refused = Refusal::Total;
  } else if (!exempt) {
    auto it = table_->keys.find(key);
    if (it != table_->keys.end() && it->second >= table_->per_key_limit) refused = Refusal::PerKey;
  }
  if (why) *why = refused;
  if (refused != Refusal::None) return {};
  ++table_->total;
  // An exempt slot keeps an empty key, which is never in the map.
  if (!exempt) ++table_->keys[key];
  return Slot(table_, exempt ? std::string() : key);
}

std::size_t AddressSlots::total() const {
  std::lock_guard lock(table_->mu);
  return table_->total;
}

std::size_t AddressSlots::count(const std::string& key) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->keys.find(key);
  return it == table_->keys.end() ? 0 : it->second;
}

}  // namespace salvo::server
