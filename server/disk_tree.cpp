#include "server/disk_tree.h"

#include <cassert>

namespace salvo::server {
namespace {

// Kinds of a leaf row. Booleans need their own kind: SQLite has no boolean.
enum Kind : int64_t { kBool = 1, kInt = 2, kDouble = 3, kString = 4 };

std::string Join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "/" + key;
}

}  // namespace

bool DiskTree::Open(const std::string& file, std::string* error) {
  if (!db_.Open(file, error)) return false;
  if (!db_.Exec("CREATE TABLE IF NOT EXISTS tree_leaves("
                " path TEXT PRIMARY KEY NOT NULL,"
                " kind INTEGER NOT NULL,"
                " value) WITHOUT ROWID",
                error))
    return false;
  return delete_exact_.Prepare(db_, "DELETE FROM tree_leaves WHERE path = ?1", error) &&
         // Every path with the prefix "P/": "/" is 0x2F and "0" is 0x30, and
         // TEXT compares bytewise, so [P/, P0) is exactly that set.
         delete_range_.Prepare(db_, "DELETE FROM tree_leaves WHERE path >= ?1 AND path < ?2", error) &&
         delete_all_.Prepare(db_, "DELETE FROM tree_leaves", error) &&
         insert_.Prepare(db_, "INSERT OR REPLACE INTO tree_leaves(path, kind, value) VALUES(?1, ?2, ?3)",
                         error) &&
         select_all_.Prepare(db_, "SELECT path, kind, value FROM tree_leaves ORDER BY path", error);
}

bool DiskTree::Load(const std::function<void(std::string_view, Value)>& leaf, std::string* error) {
  select_all_.Reset();
  int rc;
  while ((rc = select_all_.Step()) == SQLITE_ROW) {
    std::string_view path = select_all_.Text(0);
    switch (select_all_.Int(1)) {
      case kBool: leaf(path, Value(select_all_.Int(2) != 0)); break;
      case kInt: leaf(path, Value(select_all_.Int(2))); break;
      case kDouble: leaf(path, Value(select_all_.Double(2))); break;
      case kString: leaf(path, Value(std::string(select_all_.Text(2)))); break;
      default:
        *error = "unknown leaf kind at " + std::string(path);
        return false;
    }
  }
  select_all_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "reading the tree: " + db_.LastError();
    return false;
  }
  return true;
}

bool DiskTree::Commit(const std::vector<DiskChange>& changes, std::string* error) {
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  for (const auto& c : changes) {
    if (!Apply(c, error)) {
      db_.Exec("ROLLBACK", nullptr);
      return false;
    }
  }
  if (!db_.Exec("COMMIT", error)) {
    db_.Exec("ROLLBACK", nullptr);
    return false;
  }
  return true;
}

bool DiskTree::Apply(const DiskChange& c, std::string* error) {
  auto step = [&](Stmt& st) {
    int rc = st.Step();
    st.Reset();
    if (rc != SQLITE_DONE) {
      *error = "writing " + c.path + ": " + db_.LastError();
      return false;
    }
    return true;
  };
  if (c.path.empty()) {
    if (!step(delete_all_)) return false;
  } else {
    delete_exact_.Bind(1, c.path);
    if (!step(delete_exact_)) return false;
    delete_range_.Bind(1, c.path + "/");
    delete_range_.Bind(2, c.path + "0");
    if (!step(delete_range_)) return false;
  }
  if (!c.value || c.value->is_null()) return true;
  // A value here means every ancestor is a map now.
  for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1)) {
    delete_exact_.Bind(1, std::string_view(c.path).substr(0, slash));
    if (!step(delete_exact_)) return false;
  }
  return InsertLeaves(c.path, *c.value, error);
}

bool DiskTree::InsertLeaves(const std::string& path, const Value& v, std::string* error) {
  if (v.is_null()) return true;
  if (v.is_map()) {
    for (const auto& [key, child] : v.as_map())
      if (!InsertLeaves(Join(path, key), child, error)) return false;
    return true;
  }
  assert(!path.empty() && "the root is always a map");
  insert_.Bind(1, path);
  if (v.is_bool()) {
    insert_.Bind(2, int64_t{kBool});
    insert_.Bind(3, int64_t{v.as_bool() ? 1 : 0});
  } else if (v.is_int()) {
    insert_.Bind(2, int64_t{kInt});
    insert_.Bind(3, v.as_int());
  } else if (v.is_double()) {
    insert_.Bind(2, int64_t{kDouble});
    insert_.Bind(3, v.as_double());
  } else {
    insert_.Bind(2, int64_t{kString});
    insert_.Bind(3, v.as_string());
  }
  int rc = insert_.Step();
  insert_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "writing " + path + ": " + db_.LastError();
    return false;
  }
  return true;
}

}  // namespace salvo::server
