// The live tree of the server and the order of everything that touches it.
//
// Every request of every connection is applied on one strand, so writes are
// applied one at a time in one order and listener reports come out in that
// order. The tree lives in memory (tree::TreeStore); each applied write
// becomes DiskChanges for the DiskTree. Nothing leaves before it is durable:
// answers and events produced on the strand are collected in the open batch;
// the batch's changes are committed in one transaction on the committer
// thread while the next batch collects (group commit), and only then are the
// batch's frames handed to their connections, in the order they were made.
// A batch without changes is released at once when no commit is in flight.
//
// A failed commit is fatal: the batch is answered "unavailable", listeners
// hear nothing of it, every connection is closed (1011) and `on_fatal` runs;
// the server stops and a restart resumes from the disk.
//
// Threads: every public method may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/connection.h"
#include "server/disk_tree.h"
#include "server/limits.h"
#include "server/protocol.h"
#include "tree/access_rules.h"
#include "tree/push_key.h"
#include "tree/tree_store.h"

namespace salvo::server {

struct ListenReport;

class TreeService {
 public:
  TreeService(boost::asio::io_context& ioc, DiskTree& disk, const Limits& limits, std::function<void()> on_fatal);
  ~TreeService();

  // Rebuilds the tree from the disk. Call once, before any request.
  bool Load(std::string* error);

  // Applies a decoded request of an authenticated connection as `uid`.
  void Submit(std::shared_ptr<Connection> conn, std::string uid, Request request);
  // Sends an answer made outside the tree (auth, decode errors) in order
  // with the connection's other answers.
  void Reply(std::shared_ptr<Connection> conn, std::string frame);
  // Drops every listener of a connection that is gone.
  void Disconnect(const Connection* conn);
  // Refuses new requests, waits for the open batch to be on disk and its
  // frames handed out, then calls `done` (on the strand).
  void Drain(std::function<void()> done);

  // For tests and /healthz.
  bool healthy() const { return !failed_; }

 private:
  struct Output {
    std::weak_ptr<Connection> to;
    std::shared_ptr<const std::string> frame;
    bool answer = false;
    boost::json::value id;  // of an answer, to answer "unavailable" should the commit fail
  };
  struct Batch {
    std::vector<DiskChange> changes;
    std::vector<Output> outputs;
  };
  struct ConnState {
    std::weak_ptr<Connection> conn;
    std::string uid;
    int64_t next_listen = 1;
    std::unordered_map<int64_t, std::shared_ptr<ListenReport>> listens;
  };

  void Apply(const std::shared_ptr<Connection>& conn, const std::string& uid, Request& r);
  void DoGet(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void DoWrite(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void DoListen(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void DoUnlisten(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void Answer(const std::shared_ptr<Connection>& conn, const boost::json::value& id, std::string frame);
  void Event(const std::weak_ptr<Connection>& to, std::string frame);
  bool Allowed(const std::shared_ptr<Connection>& conn, const Request& r, tree::Operation op,
               const std::string& path, const Value::Map* values);
  // Records what an applied update at `keys` did, for the disk.
  void RecordUpdate(const std::vector<std::string>& keys, const Value::Map& values);
  // Turns the reports the store made during the last call into events,
  // ending listeners whose read right is gone.
  void SendReports();
  void Pump();
  void Release(std::vector<Output>& outputs);
  void OnCommitted(bool ok, std::string error);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  DiskTree& disk_;
  const Limits& limits_;
  std::function<void()> on_fatal_;
  tree::TreeStore store_;
  tree::PushKeyGenerator keys_;
  boost::asio::thread_pool committer_{1};

  // Everything below is touched on strand_ only.
  std::unordered_map<const Connection*, ConnState> conns_;
  Batch open_;
  Batch in_flight_;
  bool committing_ = false;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::vector<std::function<void()>> drained_;
  struct Reported {
    std::shared_ptr<ListenReport> report;
    std::shared_ptr<const Value> value;
  };
  std::vector<Reported> reported_;
};

}  // namespace salvo::server
