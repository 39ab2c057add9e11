/*
 * Plays the server side of a JSON request protocol in memory, so that a client core can be driven
 * step by step. Requests are handled synchronously inside the transport's Send and Http calls,
 * while answers, listen events and close notices wait as closures in the transport's inbox until
 * Deliver runs them on the core. Accounts, tokens, remembered write ids and pending on-disconnect
 * writes belong to the server and outlive a connection; listens and registrations belong to one
 * connection and end with it. The clock moves only through Advance, which together with a closing
 * connection triggers the on-disconnect writes that are due.
 */
#include "tests/conformance/wire_server.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tree/access_rules.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::conformance {

namespace json = boost::json;

// The address of this object identifies the client to the store, so it is allocated on the heap
// and must stay put until UnlistenClient has run.
struct WireServer::Connection {
  int socket = -1;
  std::string uid;  // "" until authenticated
  int64_t next_listen = 1;
  std::map<int64_t, std::string> listens;  // listen id -> path
  struct Registration {
    bool remove;
    std::string path;
    Value::Map values;
  };
  // Kept in order of arrival, duplicates included; Closed turns each entry into a pending write.
  std::vector<Registration> registrations;
};

namespace {

json::object Error(const char* code, const std::string& message) {
  return {{"ok", false}, {"error", json::object{{"code", code}, {"message", message}}}};
}

// A missing key and a value that is no string both give "", so callers can't tell them apart from
// an empty string.
std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// ---- FakeTransport ---------------------------------------------------------------

FakeTransport::~FakeTransport() {
  // The server's connection map is keyed by this transport's address, so the entry has to go
  // before the object does. The server must therefore outlive its transports.
  if (socket_ >= 0) server_.Closed(*this);
}

int FakeTransport::OpenSocket() {
  const int s = next_socket_++;
  // An offline attempt still uses up a socket number and fails later through the inbox, with 1006
  // (abnormal closure), rather than inside this call. The server never hears of it.
  if (offline_) {
    inbox_.push_back([s](dbclient::ClientCore& c) { c.OnSocketClosed(s, 1006); });
    return s;
  }
  // Must be set before Open, which copies the number into the new connection.
  socket_ = s;
  server_.Open(*this);
  inbox_.push_back([s](dbclient::ClientCore& c) { c.OnSocketOpen(s); });
  return s;
}

void FakeTransport::Send(int socket, const std::string& text) {
  // Text for a socket that was closed or replaced is ignored.
  if (socket != socket_) return;
  server_.Receive(*this, text);
}

void FakeTransport::Close(int socket) {
  // No close notice is queued for a close the client asked for; frames already in the inbox are
  // still delivered.
  if (socket != socket_) return;
  server_.Closed(*this);
  socket_ = -1;
}

void FakeTransport::Http(int request, const std::string& method, const std::string& path,
                         const std::string& body, const std::string& bearer) {
  // The server acts on the request at once and only the answer waits. Offline, the server is not
  // called and the client sees status 0 with an empty body.
  auto [status, answer] = offline_ ? std::pair<int, std::string>{0, ""}
                                   : server_.HttpRequest(method, path, body, bearer);
  inbox_.push_back([request, status = status, answer = answer](dbclient::ClientCore& c) {
    c.OnHttpDone(request, status, answer);
  });
}

void FakeTransport::Drop() {
  if (socket_ < 0) return;
  const int s = socket_;
  server_.Closed(*this);
  socket_ = -1;
  // What was still on its way over the dropped connection is lost.
  inbox_.clear();
  inbox_.push_back([s](dbclient::ClientCore& c) { c.OnSocketClosed(s, 1006); });
}

// Runs events until the inbox is empty, including those queued by the handlers it calls, and
// returns how many ran. Each event is moved out before it runs, so a handler may add to the inbox
// or have it cleared by Drop.
int FakeTransport::Deliver() {
  int n = 0;
  while (!inbox_.empty() && core_) {
    auto e = std::move(inbox_.front());
    inbox_.pop_front();
    e(*core_);
    ++n;
  }
  return n;
}

// ---- WireServer --------------------------------------------------------------------

WireServer::WireServer() = default;
// Defined here because destroying the connections needs the complete Connection type.
WireServer::~WireServer() = default;

// An absent path reads as a default Value, which the conditions in Write rely on for their
// comparison.
Value WireServer::Get(const std::string& path) const {
  auto v = store_.Get(path);
  return v ? *v : Value();
}

void WireServer::Open(FakeTransport& t) {
  // A connection still open on this transport is ended first, so its registrations become pending
  // instead of vanishing when the entry is replaced.
  Closed(t);
  auto c = std::make_unique<Connection>();
  c->socket = t.socket_;
  connections_[&t] = std::move(c);
}

// Does nothing when the transport has no connection, so repeated calls are harmless. Listeners go
// first, so the closing client gets no events from writes performed below, and the connection is
// erased only after its registrations are copied.
void WireServer::Closed(FakeTransport& t) {
  auto it = connections_.find(&t);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  store_.UnlistenClient(&c);
  for (auto& r : c.registrations) pending_.push_back({now_ + grace_, c.uid, r.remove, r.path, r.values});
  connections_.erase(it);
  PerformDue();
}

void WireServer::Advance(double seconds) {
  now_ += seconds;
  PerformDue();
}

// With a grace of 5, a close at time 10 gives a due time of 15: at 14 the write stays, at exactly
// 15 it is performed. Due entries are taken out of the list before the first one touches the
// store.
void WireServer::PerformDue() {
  std::vector<Pending> due;
  std::erase_if(pending_, [&](const Pending& p) {
    if (p.due > now_) return false;
    due.push_back(p);
    return true;
  });
  for (const Pending& p : due) {
    std::string why;
    // Access is checked again against the data as it is now, although Write checked it at
    // registration. A write that is no longer allowed is dropped silently.
    if (!Allowed(p.uid, p.remove ? 2 : 1, p.path, p.remove ? nullptr : &p.values, &why)) continue;
    if (p.remove) {
      store_.Remove(p.path);
    } else {
      store_.Update(p.path, p.values);
    }
  }
}

bool WireServer::Allowed(const std::string& uid, int op, const std::string& path, const Value::Map* values,
                         std::string* why) const {
  // Callers pass the index as a bare number (0 read, 1 write, 2 remove, 3 listen), so the order
  // here must match them.
  static constexpr tree::Operation kOps[] = {tree::Operation::Read, tree::Operation::Write,
                                             tree::Operation::Remove, tree::Operation::Listen};
  const tree::AccessDecision d =
      tree::CheckAccess({uid, kOps[op], path, values}, [this](std::string_view p) { return store_.Get(p); });
  if (!d.allowed) *why = d.reason;
  return d.allowed;
}

std::pair<int, std::string> WireServer::HttpRequest(const std::string& method, const std::string& path,
                                                    const std::string& body, const std::string& bearer) {
  auto error = [](int status, const char* code, const char* message) {
    return std::pair<int, std::string>{
        status, json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}})};
  };
  // This endpoint and the account deletion are answered before the body is parsed, so neither
  // needs a JSON body.
  if (method == "GET" && path == "/healthz") return {200, R"({"status":"ok","protocol":2})"};
  if (path == "/auth/delete") {
    auto tok = tokens_.find(bearer);
    if (tok == tokens_.end()) return error(401, "invalid_token", "no valid token");
    const std::string uid = tok->second;
    std::erase_if(accounts_, [&](const auto& a) { return a.second.uid == uid; });
    std::erase_if(tokens_, [&](const auto& t) { return t.second == uid; });
    // Collected first because Closed erases from connections_, which would invalidate the iterator
    // of a loop over it.
    std::vector<FakeTransport*> gone;
    for (auto& [t, c] : connections_)
      if (c->uid == uid) gone.push_back(t);
    for (FakeTransport* t : gone) {
      const int s = t->socket_;
      Closed(*t);
      t->socket_ = -1;
      // 1008 is the WebSocket code for a policy violation. The notice is queued behind whatever
      // the inbox already holds.
      t->inbox_.push_back([s](dbclient::ClientCore& core) { core.OnSocketClosed(s, 1008); });
    }
    return {200, R"({"ok":true})"};
  }
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return error(400, "bad_request", "body is no JSON object");
  const std::string email = Str(v.get_object(), "email"), password = Str(v.get_object(), "password");
  if (path == "/auth/signup") {
    if (email.find('@') == std::string::npos) return error(400, "invalid_email", "not an address");
    if (password.size() < 6) return error(400, "invalid_password", "too short");
    if (accounts_.contains(email)) return error(409, "email_taken", "the address has an account");
    accounts_[email] = {"user" + std::to_string(next_uid_++), email, password};
  } else if (path == "/auth/signin") {
    auto it = accounts_.find(email);
    if (it == accounts_.end() || it->second.password != password)
      return error(401, "wrong_credentials", "wrong e-mail address or password");
  } else {
    return error(404, "not_found", "no such endpoint");
  }
  // Both branches that reach this point guarantee the account exists, so the lookup creates
  // nothing. Signing in leaves earlier tokens in place, so one account can hold several.
  const Account& a = accounts_[email];
  const std::string token = "token-" + std::to_string(tokens_.size() + 1) + "-" + a.uid;
  tokens_[token] = a.uid;
  return {200, json::serialize(json::object{{"uid", a.uid}, {"email", a.email}, {"token", token}})};
}

void WireServer::Receive(FakeTransport& t, const std::string& text) {
  auto it = connections_.find(&t);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  // Copied so that a queued frame keeps the number of the socket it was sent on, even if the
  // connection is gone when it is delivered.
  const int socket = c.socket;
  auto send = [&t, socket](std::string frame) {
    t.inbox_.push_back([socket, frame = std::move(frame)](dbclient::ClientCore& core) {
      core.OnSocketMessage(socket, frame);
    });
  };
  // The extra levels leave room for the request object wrapped around a value.
  tree::JsonFromText parsed = tree::ParseJson(text, tree::kMaxDepth + 8);
  if (!parsed.ok() || !parsed.json.is_object()) {
    send(json::serialize(json::object{{"id", nullptr}, {"ok", false},
                                      {"error", json::object{{"code", "bad_request"}, {"message", "no object"}}}}));
    return;
  }
  const json::object& req = parsed.json.get_object();
  const std::string op = Str(req, "op");
  // Simulates a lost answer: the write is still handled, then the connection drops in place of
  // replying. A client that repeats it with the same write id gets the remembered answer.
  const bool lose = t.lose_next_write_ && (op == "update" || op == "remove" || op == "ondisconnect");
  json::object answer = Handle(c, req, t);
  if (answer.contains("__sent")) return;  // answered already (listen)
  if (lose) {
    t.lose_next_write_ = false;
    // Drop destroys the connection, so c must not be used after this call.
    t.Drop();
    return;
  }
  answer["id"] = req.contains("id") ? req.at("id") : json::value(nullptr);
  send(json::serialize(answer));
}

// Returns the answer without its id, which Receive adds. Listen is the exception: it queues its
// own answer and returns the "__sent" marker, which is never sent to the client. Every operation
// but auth needs an authenticated connection.
json::object WireServer::Handle(Connection& c, const json::object& req, FakeTransport& t) {
  const std::string op = Str(req, "op");
  if (op == "auth") {
    auto tok = tokens_.find(Str(req, "token"));
    if (tok == tokens_.end()) return Error("invalid_token", "unknown token");
    c.uid = tok->second;
    // The account is back: its pending on-disconnect writes are cancelled.
    std::erase_if(pending_, [&](const Pending& p) { return p.uid == c.uid; });
    return {{"ok", true}, {"uid", c.uid}, {"protocol", 2}};
  }
  if (c.uid.empty()) return Error("unauthenticated", "auth first");
  const std::string path = Str(req, "path");
  std::string why;
  if (op == "get") {
    if (auto p = tree::ParsePath(path); !p.ok()) return Error("invalid_path", p.error);
    if (!Allowed(c.uid, 0, path, nullptr, &why)) return Error("permission_denied", why);
    return {{"ok", true}, {"value", tree::ToJson(Get(path))}};
  }
  if (op == "listen") {
    if (auto p = tree::ParsePath(path); !p.ok()) return Error("invalid_path", p.error);
    if (!Allowed(c.uid, 3, path, nullptr, &why)) return Error("permission_denied", why);
    const int64_t lid = c.next_listen++;
    // The answer leaves before the first event: it is sent now, the listener
    // registered after it.
    const int socket = c.socket;
    json::object answer{{"ok", true}, {"listen", lid}, {"id", req.at("id")}};
    t.inbox_.push_back([socket, frame = json::serialize(answer)](dbclient::ClientCore& core) {
      core.OnSocketMessage(socket, frame);
    });
    c.listens[lid] = path;
    // The callback holds a reference to the transport; this works because Closed, also called by
    // the transport's destructor, removes the client's listeners. Listen ids restart at 1 on each
    // connection, so the key pairs the id with the connection.
    store_.Listen(path, &c, ListenerKey{&c, std::to_string(lid)},
                  [&t, socket, lid](const std::shared_ptr<const Value>& v) {
                    json::object e{{"listen", lid}, {"value", tree::ToJson(*v)}};
                    t.inbox_.push_back([socket, frame = json::serialize(e)](dbclient::ClientCore& core) {
                      core.OnSocketMessage(socket, frame);
                    });
                  });
    return {{"__sent", true}};
  }
  if (op == "unlisten") {
    auto* l = req.if_contains("listen");
    if (!l || !l->is_int64()) return Error("invalid_argument", "\"listen\" must be an integer");
    // An unknown id is answered with ok too, so repeating an unlisten does no harm.
    if (auto it = c.listens.find(l->get_int64()); it != c.listens.end()) {
      store_.Unlisten(it->second, &c, ListenerKey{&c, std::to_string(it->first)});
      c.listens.erase(it);
    }
    return {{"ok", true}};
  }
  if (op == "update" || op == "remove" || op == "ondisconnect" || op == "cancel_ondisconnect") return Write(c, req);
  return Error("unknown_op", "unknown op " + op);
}

json::object WireServer::Write(Connection& c, const json::object& req) {
  const std::string op = Str(req, "op");
  const std::string path = Str(req, "path");
  const std::string wid = Str(req, "wid");
  // Remembered per account rather than per connection, so a retry after a reconnect is recognized.
  auto& memory = wids_[c.uid];
  if (!wid.empty()) {
    if (auto it = memory.find(wid); it != memory.end()) {
      // Only the operation and the path are compared. If an id first used for an update comes back
      // with a remove at the same path, it is refused.
      if (it->second.first != op + " " + path) return Error("invalid_argument", "write id used for another write");
      return it->second.second;  // a replay: answered, not applied again
    }
  }
  // Wrapped in a lambda so that every outcome, errors included, passes through the bookkeeping
  // below and is replayed unchanged for the same write id.
  auto result = [&]() -> json::object {
    if (op == "cancel_ondisconnect") {
      // Without a path, all registrations of this connection are cancelled.
      const bool all = !req.contains("path");
      std::erase_if(c.registrations, [&](const auto& r) { return all || r.path == path; });
      return {{"ok", true}};
    }
    if (auto p = tree::ParsePath(path); !p.ok()) return Error("invalid_path", p.error);
    Value::Map values;
    if (auto* v = req.if_contains("value")) {
      auto converted = tree::FromJson(*v);
      if (!converted.ok() || !converted.value.is_map()) return Error("invalid_value", converted.status.message);
      values = converted.value.as_map();
    }
    const bool remove = op == "remove" || (op == "ondisconnect" && req.contains("remove"));
    std::string why;
    if (!Allowed(c.uid, remove ? 2 : 1, path, remove ? nullptr : &values, &why))
      return Error("permission_denied", why);
    if (op == "ondisconnect") {
      // The check comes before the insertion, so the 16th registration is accepted and the 17th
      // refused.
      if (c.registrations.size() >= 16) return Error("too_many_ondisconnect", "at most 16");
      c.registrations.push_back({remove, path, values});
      return {{"ok", true}};
    }
    // Each key is a path relative to the target and all must match. If the first of two matches
    // and the second doesn't, nothing is written and the answer is ok with applied false, not an
    // error.
    if (auto* conds = req.if_contains("if"); conds && conds->is_object()) {
      for (const auto& [rel, want] : conds->get_object()) {
        auto converted = tree::FromJson(want);
        if (!(Get(tree::ChildPath(path, std::string(rel))) == tree::Normalized(converted.value)))
          return {{"ok", true}, {"applied", false}};
      }
      Status st = store_.Update(path, values);
      if (!st.ok()) return Error(st.code.c_str(), st.message);
      ++applied_writes_;
      return {{"ok", true}, {"applied", true}};
    }
    Status st = remove ? store_.Remove(path) : store_.Update(path, values);
    if (!st.ok()) return Error(st.code.c_str(), st.message);
    // Replays, registrations and performed on-disconnect writes don't reach this counter.
    ++applied_writes_;
    return {{"ok", true}};
  }();
  // A write without an id is not remembered, so sending it again applies it again.
  if (!wid.empty()) memory[wid] = {op + " " + path, result};
  return result;
}

}  // namespace salvo::conformance
