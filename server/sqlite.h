// A thin RAII layer over SQLite for the server's store: a connection and
// prepared statements. Errors are values (a message), never exceptions.
//
// Threads: a Db is used by one thread at a time; the owner serialises.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace salvo::server {

class Stmt;

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens (creating) the file in WAL mode with synchronous=FULL, so a
  // committed transaction is on disk when Exec("COMMIT") returns.
  bool Open(const std::string& file, std::string* error);
  bool Exec(const char* sql, std::string* error);
  // Runs a WAL checkpoint (SQLITE_CHECKPOINT_PASSIVE, _RESTART, ...). Sets
  // the WAL's frames and those of them now in the main file. A PASSIVE one
  // that another checkpoint holds off is not an error (SQLITE_BUSY).
  bool Checkpoint(int mode, int* wal_frames, int* done_frames, std::string* error);
  sqlite3* handle() const { return db_; }
  std::string LastError() const;
  // How often this connection found the file locked and waited (SQLite's
  // busy handler: a millisecond, then longer each try, ten seconds in all).
  int64_t busy_waits() const { return busy_waits_.load(std::memory_order_relaxed); }

 private:
  static int OnBusy(void* self, int tries);

  sqlite3* db_ = nullptr;
  std::atomic<int64_t> busy_waits_{0};
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool Prepare(Db& db, const char* sql, std::string* error);
  // Resets the statement and clears its bindings for the next use.
  void Reset();
  void Bind(int i, std::string_view text);
  void BindBlob(int i, const void* data, size_t size);
  void Bind(int i, int64_t v);
  void Bind(int i, double v);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string_view Text(int col) const;
  int Type(int col) const;
  sqlite3_stmt* handle() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace salvo::server
