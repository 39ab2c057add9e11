// An asynchronous client of an etcd 3.4 cluster over its gRPC API.
//
// Offers: Range, Txn (compares on mod_revision/version, puts, deletes,
// ranges), Compact, watches of a key range from a revision (progress
// notifications, compaction reported as such, reconnection from the last
// delivered revision), leases (grant, one keep-alive, revoke), alarms
// (list, and raise/clear for tests and operators) and a member's status.
//
// Endpoints: one channel per listed "host:port"; a call goes to the current
// endpoint, and a failure of the transport or of the member ("no leader",
// connection refused, timed out) moves the client on to the next one.
// Reads (Range, Alarm GET, Status) are retried there with a growing backoff
// until `retry_for` has passed. A Txn is never retried by the client: when it
// fails mid-request its outcome is unknown (Error::Unknown), since etcd may
// have applied it; the caller reads back before it tries again (the
// Committer does).
//
// Errors are values: Error::NoSpace for etcd's quota refusal ("etcdserver:
// mvcc: database space exceeded", a NOSPACE alarm), Error::Compacted for a
// read or watch of a revision already compacted away, Error::Unavailable when
// no endpoint answered a read in time, Error::Refused for a request etcd
// turned down (too many operations, duplicate keys...), Error::Canceled when
// the client is destroyed first.
//
// Threads: every method may be called from any thread. Completions and watch
// reports run on the client's own completion-queue thread, one at a time, in
// the order etcd answered; they must not block it. Destroying the client
// cancels what is in flight (completions then see Error::Canceled) and joins
// that thread; it must not be destroyed from a completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace salvo::etcd {

enum class Error { None, Unavailable, Unknown, NoSpace, Compacted, Refused, Canceled };
const char* ErrorName(Error e);

struct Status {
  Error error = Error::None;
  std::string message;  // etcd's or gRPC's words, with the endpoint
  bool ok() const { return error == Error::None; }
  static Status Ok() { return {}; }
};

struct KeyValue {
  std::string key;
  std::string value;  // empty for keys_only reads
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// The end of the range of every key that starts with `prefix`.
std::string PrefixEnd(const std::string& prefix);

struct RangeRequest {
  std::string key;
  std::string range_end;  // "" for the single key `key`
  int64_t revision = 0;   // 0: the newest
  int64_t limit = 0;      // 0: no limit
  bool keys_only = false;
  bool serializable = false;  // true: the member's own view, no quorum read
};

struct RangeResult {
  int64_t revision = 0;  // the store's revision the read saw
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

struct Compare {
  enum class Target { ModRevision, Version, Value };
  std::string key;
  Target target = Target::ModRevision;
  int64_t number = 0;  // ModRevision/Version: must equal this (0: the key is absent)
  std::string value;   // Value: must equal this
};

struct Op {
  enum class Kind { Put, Delete, Range };
  Kind kind = Kind::Put;
  std::string key;
  std::string value;       // Put
  int64_t lease = 0;       // Put
  bool keys_only = false;  // Range
  static Op Put(std::string key, std::string value, int64_t lease = 0);
  static Op Delete(std::string key);
  static Op Get(std::string key, bool keys_only = false);
};

struct TxnRequest {
  std::vector<Compare> compares;
  std::vector<Op> success;
  std::vector<Op> failure;
  // How long to wait for the answer before its outcome counts as unknown;
  // 0: the client's request_timeout.
  std::chrono::milliseconds timeout{0};
};

struct TxnResult {
  int64_t revision = 0;  // the txn's revision when it wrote, else the store's
  bool succeeded = false;
  // One per op of the branch that ran; filled for Range ops only.
  std::vector<RangeResult> ranges;
};

struct MemberStatus {
  uint64_t member_id = 0;
  uint64_t leader = 0;
  uint64_t raft_term = 0;
  int64_t revision = 0;
  std::string version;
};

struct WatchEvent {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a deletion: the key and its mod_revision (the deletion's)
};

// What a watch reports, on the client's thread, in revision order.
class WatchHandler {
 public:
  virtual ~WatchHandler() = default;
  // Events of one or more whole revisions, in order.
  virtual void OnEvents(const std::vector<WatchEvent>& events) = 0;
  // etcd's progress report: no events came for a while, the store is at
  // `revision`. etcd 3.4.23 (etcd issue 15220, fixed in later releases) may send the answer to a
  // requested progress report ahead of events still on their way, so this is no promise that every
  // event up to `revision` has arrived; the watch resumes after the last event delivered, never
  // after a progress report.
  virtual void OnProgress(int64_t revision) = 0;
  // The revision to resume from was compacted away (etcd keeps no history
  // before `compact_revision`): the watch has ended; read a snapshot and
  // watch again from after it.
  virtual void OnCompacted(int64_t compact_revision) = 0;
  // The watch ended for good (canceled by etcd for another reason, or the
  // client is going away).
  virtual void OnEnded(const Status& status) = 0;
};

struct WatchRequest {
  std::string key;
  std::string range_end;
  int64_t start_revision = 0;  // 0: from now
  bool progress_notify = true;
};

class Watch {
 public:
  virtual ~Watch() = default;
  // Asks etcd for a progress report (OnProgress) now; one is sent once the
  // watch has caught up.
  virtual void RequestProgress() = 0;
  // Ends the watch; OnEnded(Canceled) follows, then no more reports.
  virtual void Cancel() = 0;
};

struct ClientOptions {
  std::vector<std::string> endpoints;  // "host:port"
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds retry_for{15000};
  std::chrono::milliseconds backoff_min{25};
  std::chrono::milliseconds backoff_max{1000};
};

// "h1:p1,h2:p2" -> endpoints; an error names the bad entry.
std::vector<std::string> ParseEndpoints(const std::string& list, std::string* error);

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  void Range(RangeRequest request, std::function<void(const Status&, RangeResult&)> done);
  void Txn(TxnRequest request, std::function<void(const Status&, TxnResult&)> done);
  // Compacts history before `revision` (physical: waits until it is done).
  void Compact(int64_t revision, std::function<void(const Status&)> done);

  void LeaseGrant(int64_t ttl_seconds,
                  std::function<void(const Status&, int64_t id, int64_t ttl)> done);
  // ttl 0: the lease has expired or was revoked.
  void LeaseKeepAliveOnce(int64_t id, std::function<void(const Status&, int64_t ttl)> done);
  void LeaseRevoke(int64_t id, std::function<void(const Status&)> done);

  enum class AlarmAction { Get, Activate, Deactivate };
  // Raised alarms after the action, as "NOSPACE" or "CORRUPT".
  void Alarm(AlarmAction action, bool nospace,
             std::function<void(const Status&, std::vector<std::string>)> done);
  // The status of one endpoint (by index into options().endpoints), not retried elsewhere.
  void GetMemberStatus(size_t endpoint, std::function<void(const Status&, MemberStatus&)> done);

  // Runs `fn(true)` on the client's thread after `delay`, or `fn(false)` once
  // the client is closing (timers of the Replica and the Committer).
  void RunAfter(std::chrono::milliseconds delay, std::function<void(bool run)> fn);

  // Starts a watch; reports go to `handler` until OnCompacted or OnEnded.
  // The handler must outlive the watch's last report.
  std::shared_ptr<Watch> StartWatch(WatchRequest request, WatchHandler* handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace salvo::etcd
