// The shared tree in an etcd 3.4 cluster (store_etcd/): one key per record
// under a prefix, a replica fed by one prefix watch, and a committer that
// sends the writes queued meanwhile as one guarded transaction.
//
// Each write is guarded by its record's mod_revision and by the
// mod_revisions of the records its rules read, as the replica held them when
// the write was computed. Its answer waits until the replica has applied the
// write's revision, so the listener reports of the write leave first.
//
// Write ids live beside the tree, outside its watched prefix: one key per
// account and id (prefix without its "/" + "-wid/" + uid + "/" + wid) holding
// the first answer, created in the same Txn as the write and compared absent,
// so a write id is applied once however many frontends it is sent through.
// The frontends delete the ids their retention drops; the ids and the commit
// marker are on the frontend's leftover lease, so a frontend that never comes
// back leaves neither behind (store_etcd/frontend_lease.h). On-disconnect
// writes are kept in etcd too, and taken over by a live frontend when their
// frontend's liveness lease ends (etcd_on_disconnect.h).
//
// Threads: as SharedTree. The etcd client's own thread runs the completions;
// they reach the tree only through run_on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/shared_tree.h"
#include "timing/timing.h"

namespace salvo::etcd {
class Client;
class Committer;
class FrontendLease;
class Replica;
}  // namespace salvo::etcd

namespace salvo::server {

class EtcdOnDisconnect;

struct EtcdTreeOptions {
  std::vector<std::string> endpoints;  // "host:port"
  std::string prefix = "salvo/";       // ends in "/"
  // Names this server's commit marker (prefix without its "/" + "-commit/" +
  // id): stable across restarts, unique among the frontends.
  std::string frontend_id;
  // The cluster's --max-txn-ops: a commit batch holds at most this many
  // writes (and compares). etcd's default is 128.
  size_t max_txn_ops = 128;
  // The frontend's liveness lease: a frontend that died is taken for gone
  // (its on-disconnect writes taken over) this long after its last renewal.
  std::chrono::seconds lease_ttl{10};
  // The lease of what it leaves behind (write ids, commit marker, sign-in
  // marks): they go this long after it stopped for good. Longer than a
  // write id is promised (10 minutes).
  std::chrono::seconds leftover_ttl{900};
  // How often it looks for frontends that vanished.
  std::chrono::milliseconds takeover_poll{1000};
  // Runs once when the liveness lease is lost while running (others may
  // take this frontend's work over now): the server should stop.
  std::function<void()> on_lease_lost;
};

class EtcdTree : public SharedTree {
 public:
  explicit EtcdTree(EtcdTreeOptions options);
  ~EtcdTree() override;

  // "" when the options are usable; otherwise what is wrong.
  static std::string OptionsError(const EtcdTreeOptions& options);

  bool Start(tree::TreeStore& store, Executor run_on, Observer& observer, std::string* error) override;
  void Stop() override;
  int64_t RevisionOf(std::string_view top, std::string_view id) const override;
  std::shared_ptr<const Value> PendingValue(std::string_view top, std::string_view id) const override;
  void Commit(Write write, std::function<void(const Outcome&)> done) override;
  void LookUpWriteId(const std::string& uid, const std::string& wid,
                     std::function<void(std::optional<std::string>)> done) override;
  void ForgetWriteId(const std::string& uid, const std::string& wid) override;
  const char* State() const override;
  void StoreOnDisconnect(int64_t number, OnDisconnectEntry& entry, const std::string& wid, const std::string& answer,
                         std::function<void(Stored)> done) override;
  void DropOnDisconnect(std::vector<std::string> keys, std::function<void(bool)> done) override;
  void CancelOnDisconnect(std::vector<std::string> keys, const std::string& uid, const std::string& wid,
                          const std::string& answer, std::function<void(Stored)> done) override;
  void Authenticated(const std::string& uid) override;
  int64_t Revision() const override;
  void CancelledSince(const OnDisconnectEntry& entry, std::function<void(std::optional<bool>)> done) override;

  // The client, for the account store that shares the cluster.
  etcd::Client& client() { return *client_; }

 private:
  class Feed;
  class Encoder;
  std::string WriteIdKey(const std::string& uid, const std::string& wid) const;
  EtcdTreeOptions options_;
  std::unique_ptr<etcd::Client> client_;
  std::unique_ptr<Feed> feed_;
  std::unique_ptr<etcd::Replica> replica_;
  std::unique_ptr<etcd::Committer> committer_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<etcd::FrontendLease> lease_;
  std::unique_ptr<EtcdOnDisconnect> ondisconnect_;
  Executor run_on_;
  // This server's writes of a record not answered yet ("Top/id"), and the
  // latest one's value (nullptr once that one failed). On run_on only.
  struct Pending {
    std::shared_ptr<const Value> value;
    int writes = 0;
    uint64_t latest = 0;  // the latest write's number
  };
  std::unordered_map<std::string, Pending> pending_;
  // Completions on the client's thread look here before they touch the
  // replica or run_on: Stop clears it.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  enum class StoreState { Ok, Full, Unavailable };
  std::shared_ptr<std::atomic<StoreState>> state_ = std::make_shared<std::atomic<StoreState>>(StoreState::Ok);
  // Where a write's time goes in this frontend (logged at Stop): from
  // Commit to the committer (the encoder's hop), from the Txn's answer to
  // the arrival of the feed message holding it, from that arrival to the
  // answer inside run_on, and the whole of it.
  struct Stages {
    Timing encode, feed, strand, commit;
  };
  std::shared_ptr<Stages> stages_ = std::make_shared<Stages>();
};

}  // namespace salvo::server
