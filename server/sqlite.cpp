/*
 * Wraps an SQLite connection and its prepared statements, releasing the handles in destructors and
 * reporting failures as a message or a result code. Open must succeed before a Stmt is prepared,
 * and each use of a Stmt then binds, steps, reads columns and resets. When another connection
 * holds a lock, OnBusy sleeps and has SQLite retry inside the call, so a call can block for about
 * ten seconds.
 */
#include "server/sqlite.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace salvo::server {

Db::~Db() {
  // The connection lingers until its last statement is finalized, so a Stmt that outlives the Db
  // does not make the close fail.
  if (db_) sqlite3_close_v2(db_);
}

bool Db::Open(const std::string& file, std::string* error) {
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return false;
  }
  sqlite3_busy_handler(db_, &Db::OnBusy, this);
  // Step then returns codes such as SQLITE_CONSTRAINT_UNIQUE in place of plain SQLITE_CONSTRAINT;
  // CreateAccount depends on it.
  sqlite3_extended_result_codes(db_, 1);
  // WAL: readers do not block the writer; synchronous=FULL: every commit is
  // fsynced before it returns, which is what an acknowledgement promises.
  return Exec("PRAGMA journal_mode=WAL", error) && Exec("PRAGMA synchronous=FULL", error) &&
         Exec("PRAGMA foreign_keys=ON", error) && Exec("PRAGMA cache_size=-256", error);
}

int Db::OnBusy(void* self, int tries) {
  // The waits of sqlite3_busy_timeout(10 s), counted.
  static constexpr int kDelayMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTimeoutMs = 10000;
  constexpr int kSteps = static_cast<int>(std::size(kDelayMs));
  int waited = 0;
  for (int i = 0; i < std::min(tries, kSteps); ++i) waited += kDelayMs[i];
  // The table sums to 328 ms over 12 tries and later tries add 100 each: at tries 108 the total is
  // 9928, so it sleeps again; at 109 it is 10028 and it gives up.
  if (tries >= kSteps) waited += (tries - kSteps) * kDelayMs[kSteps - 1];
  if (waited >= kTimeoutMs) return 0;
  static_cast<Db*>(self)->busy_waits_.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs[std::min(tries, kSteps - 1)]));
  return 1;
}

bool Db::Exec(const char* sql, std::string* error) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    if (error) *error = std::string(sql) + ": " + (msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool Db::Checkpoint(int mode, int* wal_frames, int* done_frames, std::string* error) {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, wal_frames, done_frames);
  if (rc == SQLITE_OK || (rc == SQLITE_BUSY && mode == SQLITE_CHECKPOINT_PASSIVE)) return true;
  if (error) *error = std::string("checkpoint: ") + sqlite3_errmsg(db_);
  return false;
}

std::string Db::LastError() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

bool Stmt::Prepare(Db& db, const char* sql, std::string* error) {
  if (sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
    *error = std::string("prepare ") + sql + ": " + db.LastError();
    return false;
  }
  return true;
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void Stmt::Bind(int i, std::string_view text) {
  sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void Stmt::BindBlob(int i, const void* data, size_t size) {
  sqlite3_bind_blob(st_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
}
void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
void Stmt::Bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
int Stmt::Step() { return sqlite3_step(st_); }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(st_, col); }
std::string_view Stmt::Text(int col) const {
  // The text is fetched before its byte count because the fetch may convert the value. The view
  // points into the statement's memory and ends with the next Step or Reset.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, sqlite3_column_bytes(st_, col)) : std::string_view();
}
int Stmt::Type(int col) const { return sqlite3_column_type(st_, col); }

}  // namespace salvo::server
