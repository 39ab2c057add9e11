#include "server/tree_service.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <cassert>

#include "tree/access_rules.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::server {
namespace net = boost::asio;
namespace json = boost::json;

namespace {

const char* StoreCode(const std::string& c) {
  if (c == "invalid-path") return code::kInvalidPath;
  if (c == "invalid-value") return code::kInvalidValue;
  return code::kInternal;
}

// Builds the nested map of the tree from its leaf rows.
void PlaceLeaf(Value::Map& root, std::string_view path, Value v) {
  Value::Map* node = &root;
  while (true) {
    auto slash = path.find('/');
    std::string key(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      (*node)[key] = std::move(v);
      return;
    }
    Value& child = (*node)[key];
    if (!child.is_map()) child = Value(Value::Map{});
    node = &child.as_map();
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// A listener's registration as the service sees it. Its first report is
// held until the listen's answer is out; `ended` stops reports after a
// revocation.
struct ListenReport {
  std::weak_ptr<Connection> to;
  const Connection* key = nullptr;
  int64_t id = 0;
  std::string uid, path;
  bool answered = false;
  bool ended = false;
  std::shared_ptr<const Value> first;
};

TreeService::TreeService(net::io_context& ioc, DiskTree& disk, const Limits& limits, std::function<void()> on_fatal)
    : strand_(net::make_strand(ioc)), disk_(disk), limits_(limits), on_fatal_(std::move(on_fatal)) {}

TreeService::~TreeService() { committer_.join(); }

bool TreeService::Load(std::string* error) {
  Value::Map root;
  std::size_t leaves = 0;
  if (!disk_.Load([&](std::string_view path, Value v) {
        PlaceLeaf(root, path, std::move(v));
        ++leaves;
      }, error))
    return false;
  tree::StoreStatus st = store_.Reset(Value(std::move(root)));
  if (!st.ok()) {
    *error = "the stored tree is not valid: " + st.message;
    return false;
  }
  spdlog::info("tree: loaded {} leaves", leaves);
  return true;
}

void TreeService::Submit(std::shared_ptr<Connection> conn, std::string uid, Request request) {
  net::post(strand_, [this, conn = std::move(conn), uid = std::move(uid), r = std::move(request)]() mutable {
    Apply(conn, uid, r);
    Pump();
  });
}

void TreeService::Reply(std::shared_ptr<Connection> conn, std::string frame) {
  net::post(strand_, [this, conn = std::move(conn), frame = std::move(frame)]() mutable {
    Answer(conn, nullptr, std::move(frame));
    Pump();
  });
}

void TreeService::Disconnect(const Connection* conn) {
  net::post(strand_, [this, conn] {
    store_.UnlistenClient(conn);
    conns_.erase(conn);
  });
}

void TreeService::Drain(std::function<void()> done) {
  net::post(strand_, [this, done = std::move(done)]() mutable {
    stopping_ = true;
    drained_.push_back(std::move(done));
    Pump();
  });
}

void TreeService::Answer(const std::shared_ptr<Connection>& conn, const json::value& id, std::string frame) {
  open_.outputs.push_back({conn, std::make_shared<const std::string>(std::move(frame)), true, id});
}

void TreeService::Event(const std::weak_ptr<Connection>& to, std::string frame) {
  open_.outputs.push_back({to, std::make_shared<const std::string>(std::move(frame)), false, nullptr});
}

bool TreeService::Allowed(const std::shared_ptr<Connection>& conn, const Request& r, tree::Operation op,
                          const std::string& path, const Value::Map* values) {
  const ConnState& cs = conns_.at(conn.get());
  tree::AccessRequest ar{cs.uid, op, path, values};
  tree::AccessDecision d = tree::CheckAccess(ar, [this](std::string_view p) { return store_.Get(p); });
  if (d.allowed) return true;
  Answer(conn, r.id, EncodeError(r.id, code::kPermissionDenied, d.reason));
  return false;
}

void TreeService::Apply(const std::shared_ptr<Connection>& conn, const std::string& uid, Request& r) {
  if (failed_ || stopping_) {
    Answer(conn, r.id, EncodeError(r.id, code::kUnavailable, "the server is stopping"));
    return;
  }
  ConnState& cs = conns_[conn.get()];
  if (cs.conn.expired()) {
    cs.conn = conn;
    cs.uid = uid;
  }
  switch (r.op) {
    case Op::Get: return DoGet(cs, conn, r);
    case Op::Update:
    case Op::Remove:
    case Op::Push: return DoWrite(cs, conn, r);
    case Op::Listen: return DoListen(cs, conn, r);
    case Op::Unlisten: return DoUnlisten(cs, conn, r);
    case Op::Auth: break;
  }
  assert(false && "auth is answered by the session");
}

void TreeService::DoGet(ConnState&, const std::shared_ptr<Connection>& conn, Request& r) {
  if (!Allowed(conn, r, tree::Operation::Read, r.path, nullptr)) return;
  auto v = store_.Get(r.path);
  if (!v) return Answer(conn, r.id, EncodeError(r.id, code::kInvalidPath, "not a valid path"));
  Answer(conn, r.id, EncodeOk(r.id, {{"value", tree::ToJson(*v)}}));
}

void TreeService::DoWrite(ConnState&, const std::shared_ptr<Connection>& conn, Request& r) {
  json::object result;
  tree::StoreStatus st;
  if (r.op == Op::Remove) {
    if (!Allowed(conn, r, tree::Operation::Remove, r.path, nullptr)) return;
    auto before = store_.Get(r.path);
    st = store_.Remove(r.path);
    if (st.ok() && before && !before->is_null()) open_.changes.push_back({r.path, nullptr});
  } else {
    std::string path = r.path;
    std::vector<std::string> keys = r.keys;
    if (r.op == Op::Push) {
      std::string key = keys_.Next();
      path = tree::ChildPath(r.path, key);
      keys.push_back(key);
      result["key"] = key;
    }
    if (!Allowed(conn, r, tree::Operation::Write, path, &r.value)) return;
    if (!r.value.empty()) {
      st = store_.Update(path, r.value);
      if (st.ok()) RecordUpdate(keys, r.value);
    }
  }
  SendReports();
  if (!st.ok()) return Answer(conn, r.id, EncodeError(r.id, StoreCode(st.code), st.message));
  Answer(conn, r.id, EncodeOk(r.id, std::move(result)));
}

void TreeService::RecordUpdate(const std::vector<std::string>& keys, const Value::Map& values) {
  std::string path = tree::JoinPath(keys);
  auto now = store_.Get(path);
  assert(now);
  if (now->is_null()) {
    // Nothing is left here (nor under it): drop what the disk had.
    open_.changes.push_back({path, nullptr});
    return;
  }
  if (!now->is_map()) return;  // a plain value that only nulls were written under: unchanged
  const Value::Map& m = now->as_map();
  for (const auto& [k, unused] : values) {
    auto it = m.find(k);
    open_.changes.push_back(
        {tree::ChildPath(path, k), it == m.end() ? nullptr : std::make_shared<const Value>(it->second)});
  }
}

void TreeService::DoListen(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r) {
  if (cs.listens.size() >= limits_.max_listeners_per_connection) {
    return Answer(conn, r.id,
                  EncodeError(r.id, code::kTooManyListeners,
                              "at most " + std::to_string(limits_.max_listeners_per_connection) +
                                  " listeners per connection"));
  }
  if (!Allowed(conn, r, tree::Operation::Listen, r.path, nullptr)) return;
  auto report = std::make_shared<ListenReport>();
  report->to = conn;
  report->key = conn.get();
  report->id = cs.next_listen++;
  report->uid = cs.uid;
  report->path = r.path;
  tree::StoreStatus st = store_.Listen(r.path, report->key, ListenerKey{report->key, std::to_string(report->id)},
                                       [this, report](const std::shared_ptr<const Value>& v) {
                                         if (!report->answered) {
                                           report->first = v;
                                         } else if (!report->ended) {
                                           // The store may not be called from here;
                                           // the read right is looked at after the write.
                                           reported_.push_back({report, v});
                                         }
                                       });
  if (!st.ok()) return Answer(conn, r.id, EncodeError(r.id, StoreCode(st.code), st.message));
  cs.listens[report->id] = report;
  Answer(conn, r.id, EncodeOk(r.id, {{"listen", report->id}}));
  report->answered = true;
  Event(report->to, EncodeEvent(report->id, report->first ? *report->first : Value()));
  report->first.reset();
}

void TreeService::DoUnlisten(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r) {
  if (auto it = cs.listens.find(r.listen); it != cs.listens.end()) {
    it->second->ended = true;
    store_.Unlisten(it->second->path, conn.get(), ListenerKey{conn.get(), std::to_string(r.listen)});
    cs.listens.erase(it);
  }
  Answer(conn, r.id, EncodeOk(r.id));
}

void TreeService::SendReports() {
  auto lookup = [this](std::string_view p) { return store_.Get(p); };
  std::vector<Reported> reports;
  reports.swap(reported_);
  for (auto& [report, value] : reports) {
    if (report->ended) continue;
    tree::AccessDecision d =
        tree::CheckAccess(tree::AccessRequest{report->uid, tree::Operation::Listen, report->path, nullptr}, lookup);
    if (d.allowed) {
      Event(report->to, EncodeEvent(report->id, *value));
      continue;
    }
    report->ended = true;
    Event(report->to, EncodeEventError(report->id, code::kPermissionDenied,
                                       "read access to " + report->path + " is gone: " + d.reason));
    store_.Unlisten(report->path, report->key, ListenerKey{report->key, std::to_string(report->id)});
    if (auto it = conns_.find(report->key); it != conns_.end()) it->second.listens.erase(report->id);
  }
}

// Starts a commit of the open batch when none is in flight, or releases the
// open batch at once when it holds nothing to commit.
void TreeService::Pump() {
  if (committing_) return;
  if (open_.changes.empty()) {
    Release(open_.outputs);
    open_.outputs.clear();
    if (stopping_ && !drained_.empty()) {
      auto done = std::move(drained_);
      drained_.clear();
      for (auto& d : done) d();
    }
    return;
  }
  committing_ = true;
  in_flight_ = std::move(open_);
  open_ = Batch{};
  net::post(committer_, [this] {
    std::string error;
    bool ok = disk_.Commit(in_flight_.changes, &error);
    net::post(strand_, [this, ok, error = std::move(error)]() mutable { OnCommitted(ok, std::move(error)); });
  });
}

void TreeService::Release(std::vector<Output>& outputs) {
  for (auto& o : outputs)
    if (auto c = o.to.lock()) c->Deliver(std::move(o.frame), o.answer);
}

void TreeService::OnCommitted(bool ok, std::string error) {
  committing_ = false;
  if (ok) {
    Release(in_flight_.outputs);
    in_flight_ = Batch{};
    Pump();
    return;
  }
  spdlog::critical("tree: commit failed, stopping: {}", error);
  failed_ = true;
  // Nothing of the failed batch, nor of what came after it, is on disk:
  // answer every request "unavailable" and report nothing.
  for (Batch* b : {&in_flight_, &open_}) {
    for (auto& o : b->outputs) {
      if (!o.answer) continue;
      if (auto c = o.to.lock())
        c->Deliver(std::make_shared<const std::string>(
                       EncodeError(o.id, code::kUnavailable, "the store failed; the write may not be on disk")),
                   true);
    }
    *b = Batch{};
  }
  for (auto& [key, cs] : conns_)
    if (auto c = cs.conn.lock()) c->CloseWith(1011, "store failed");
  if (on_fatal_) on_fatal_();
}

}  // namespace salvo::server
