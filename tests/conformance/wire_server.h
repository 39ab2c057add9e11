// An in-process server speaking salvo-server's wire protocol (version 2)
// over fake transports: the real TreeStore and access rules behind it, the
// accounts endpoints, write ids remembered per account, conditional updates
// and on-disconnect writes with a grace time on an explicit clock. It lets
// the client core be tested against the protocol without sockets, with the
// network's faults scripted: a connection dropped, an answer lost after its
// write was applied.
//
// Single-threaded. Nothing a transport call causes reaches the core inline:
// events wait in the transport's inbox until WireServer::Deliver.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "backends/dbclient/client_core.h"
#include "tree/tree_store.h"

namespace salvo::conformance {

class WireServer;

// One client's network: a Transport to hand to a ClientCore, whose events
// come back when the server delivers them.
class FakeTransport : public dbclient::Transport {
 public:
  FakeTransport(WireServer& server) : server_(server) {}
  ~FakeTransport() override;
  void Attach(dbclient::ClientCore* core) { core_ = core; }

  int OpenSocket() override;
  void Send(int socket, const std::string& text) override;
  void Close(int socket) override;
  void Http(int request, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer) override;

  // The network drops the open connection (both sides see it end).
  void Drop();
  // The next update, removal or on-disconnect registration is applied by the
  // server, then the connection drops before its answer arrives.
  void LoseNextWriteAnswer() { lose_next_write_ = true; }
  // While offline, connection attempts fail.
  void set_offline(bool offline) { offline_ = offline; }
  // Runs what waits for the core; returns how many events ran.
  int Deliver();

 private:
  friend class WireServer;
  WireServer& server_;
  dbclient::ClientCore* core_ = nullptr;
  std::deque<std::function<void(dbclient::ClientCore&)>> inbox_;
  int socket_ = -1;
  int next_socket_ = 1;
  bool offline_ = false;
  bool lose_next_write_ = false;
};

class WireServer {
 public:
  WireServer();
  ~WireServer();

  void set_grace(double seconds) { grace_ = seconds; }
  // Moves the clock on and performs due on-disconnect writes.
  void Advance(double seconds);
  Value Get(const std::string& path) const;
  // How many write requests were applied (replays answered from memory are not).
  int applied_writes() const { return applied_writes_; }

 private:
  friend class FakeTransport;
  struct Connection;
  struct Pending {
    double due;
    std::string uid;
    bool remove;
    std::string path;
    Value::Map values;
  };

  // A frame from a client; answers and events go to its inbox.
  void Receive(FakeTransport& t, const std::string& text);
  void Open(FakeTransport& t);
  void Closed(FakeTransport& t);
  std::pair<int, std::string> HttpRequest(const std::string& method, const std::string& path,
                                          const std::string& body, const std::string& bearer);
  boost::json::object Handle(Connection& c, const boost::json::object& req, FakeTransport& t);
  boost::json::object Write(Connection& c, const boost::json::object& req);
  bool Allowed(const std::string& uid, int op, const std::string& path, const Value::Map* values,
               std::string* why) const;
  void PerformDue();

  tree::TreeStore store_;
  double now_ = 0;
  double grace_ = 30;
  int applied_writes_ = 0;
  struct Account {
    std::string uid, email, password;
  };
  std::map<std::string, Account> accounts_;       // by e-mail
  std::map<std::string, std::string> tokens_;     // token -> uid
  std::map<FakeTransport*, std::unique_ptr<Connection>> connections_;
  // Per account: write id -> (op and path, the answer's result fields).
  std::map<std::string, std::map<std::string, std::pair<std::string, boost::json::object>>> wids_;
  std::vector<Pending> pending_;
  int next_uid_ = 1;
};

}  // namespace salvo::conformance
