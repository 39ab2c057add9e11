// The tree on disk: one SQLite row per leaf (a boolean, integer, number or
// string), keyed by its full path ("Rooms/-Nx/PlayerA"). Maps are implied by
// their leaves, so an empty map takes no row, which is what "an empty map is
// absent" needs.
//
// The server keeps the live tree in memory; DiskTree only replays it at start
// and persists each batch of changes in one transaction (group commit).
//
// Threads: used by one thread at a time (the committer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"
#include "server/sqlite.h"

namespace salvo::server {

// One change to persist: the node at `path` now holds `value` (null: nothing)
// and everything that was under it before is gone. When `value` is not null,
// no ancestor of `path` can hold a plain value any more, so rows of
// ancestors are dropped too.
struct DiskChange {
  std::string path;
  std::shared_ptr<const Value> value;
};

class DiskTree {
 public:
  // Opens or creates `file` and its schema.
  bool Open(const std::string& file, std::string* error);

  // Calls `leaf` for every stored leaf, in path order.
  bool Load(const std::function<void(std::string_view path, Value value)>& leaf, std::string* error);

  // Applies all changes in one transaction; returns once it is on disk.
  // On failure nothing of the batch is stored.
  bool Commit(const std::vector<DiskChange>& changes, std::string* error);

 private:
  bool Apply(const DiskChange& c, std::string* error);
  bool InsertLeaves(const std::string& path, const Value& v, std::string* error);

  Db db_;
  Stmt delete_exact_, delete_range_, delete_all_, insert_, select_all_;
};

}  // namespace salvo::server
