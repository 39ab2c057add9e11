#include "server/tree_service.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cassert>
#include <map>

#include <pthread.h>

#include "server/frame_handout.h"
#include "tree/access_rules.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::server {
namespace net = boost::asio;
namespace json = boost::json;

namespace {

const char* StoreCode(const std::string& c) {
  if (c == code::kInvalidPath) return code::kInvalidPath;
  if (c == code::kInvalidValue) return code::kInvalidValue;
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

// An event frame around a value's shared text.
OutFrame EventFrame(int64_t listen, std::shared_ptr<const std::string> text, std::size_t share) {
  static constexpr std::string_view kTail = "}";
  return {std::make_shared<const std::string>("{\"listen\":" + std::to_string(listen) + ",\"value\":"), std::move(text),
          kTail, share};
}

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

namespace {
// A connection's listener `id`, or end().
auto FindListen(std::vector<std::shared_ptr<ListenReport>>& listens, int64_t id) {
  auto it = std::lower_bound(listens.begin(), listens.end(), id,
                             [](const std::shared_ptr<ListenReport>& r, int64_t id) { return r->id < id; });
  return it != listens.end() && (*it)->id == id ? it : listens.end();
}
}  // namespace

TreeService::TreeService(net::io_context& ioc, DiskTree& disk, const Limits& limits, std::function<void()> on_fatal,
                         SharedTree* shared)
    : serial_(ioc),
      disk_(disk),
      shared_(shared),
      limits_(limits),
      on_fatal_(std::move(on_fatal)),
      ondisconnect_timer_(ioc) {
  store_.AddWatcher(&open_rooms_);
  // Named for profiles, which tell the server's threads apart by name.
  net::post(committer_, [] { pthread_setname_np(pthread_self(), "salvo-commit"); });
}

TreeService::~TreeService() {
  committer_.join();
  const auto lines = StageStamps::Describe(stamps_->Take());
  if (!lines.empty()) spdlog::info("tree: update stages since the start:");
  for (const auto& line : lines) spdlog::info("tree: {}", line);
}

void TreeService::LogStages() {
  StageStamps::Snapshot now = stamps_->Take();
  std::lock_guard lock(stages_mu_);
  const auto lines = StageStamps::Describe(now - stages_logged_);
  stages_logged_ = now;
  if (lines.empty()) return spdlog::info("tree: no updates since the last report of their stages");
  for (const auto& line : lines) spdlog::info("tree: {}", line);
}

void TreeService::CountStoredBytes(const Value::Map& root) {
  record_bytes_.clear();
  account_bytes_.clear();
  for (const auto& [top, records] : root) {
    if (!records.is_map()) continue;
    for (const auto& [id, record] : records.as_map()) {
      std::string path = top + "/" + id;
      int64_t bytes = static_cast<int64_t>(tree::LeafBytesOf(record, path.size()));
      std::string owner;
      if (top == "Users" || top == "AcceptedInvites") {
        owner = id;
      } else if (auto room = root.find("Rooms"); room != root.end() && room->second.is_map()) {
        auto r = room->second.as_map().find(id);
        if (r != room->second.as_map().end() && r->second.is_map())
          if (auto a = r->second.as_map().find("PlayerA"); a != r->second.as_map().end() && a->second.is_string())
            owner = a->second.as_string();
      }
      record_bytes_[path] = {owner, bytes};
      account_bytes_[owner] += bytes;
    }
  }
}

void TreeService::OnSnapshot() {
  Value::Map root;
  for (const char* top : {"AcceptedInvites", "Invites", "OrtakDB", "Rooms", "Users"})
    if (auto v = store_.Get(top); v && v->is_map()) root[top] = *v;
  CountStoredBytes(root);
  snapshot_in_ = true;
  SendReports();
}

void TreeService::OnRecord(const std::string& top, const std::string& id, const Value& value) {
  // The feed carries every server's writes: each record's bytes are booked
  // from what it now holds.
  std::string path = top + "/" + id;
  int64_t now = value.is_null() ? 0 : static_cast<int64_t>(tree::LeafBytesOf(value, path.size()));
  auto it = record_bytes_.find(path);
  int64_t before = it == record_bytes_.end() ? 0 : it->second.bytes;
  if (now != before) Charge(id, {{path, now - before}});
  // Reported now: an answer waiting for this revision leaves after them.
  SendReports();
}

bool TreeService::Load(std::string* error) {
  std::size_t leaves = 0;
  if (shared_) {
    // The feed's applies run on the strand: run its context here until the
    // first snapshot is in.
    net::io_context& ioc = serial_.home();
    if (!shared_->Start(store_, [this](std::function<void()> fn) {
          serial_.Post([this, fn = std::move(fn)] {
            fn();
            SendReports();
            Pump();
          });
        }, *this, error))
      return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!snapshot_in_ && std::chrono::steady_clock::now() < until) {
      ioc.run_one_for(std::chrono::milliseconds(50));
      if (ioc.stopped()) ioc.restart();
    }
    if (!snapshot_in_) {
      *error = "the shared store did not deliver the tree within 30 s";
      return false;
    }
  } else {
    Value::Map root;
    if (!disk_.Load([&](std::string_view path, Value v) {
          PlaceLeaf(root, path, std::move(v));
          ++leaves;
        }, error))
      return false;
    CountStoredBytes(root);
    Status st = store_.Reset(Value(std::move(root)));
    if (!st.ok()) {
      *error = "the stored tree is not valid: " + st.message;
      return false;
    }
  }
  std::size_t ids = 0;
  bool ids_ok = disk_.LoadWriteIds([&](WriteIdRow row) {
    json::error_code ec;
    json::value answer = json::parse(row.answer, ec);
    if (ec || !answer.is_object()) return;
    AccountIds& a = write_ids_[row.uid];
    a.order.push_back(row.wid);
    a.by_wid[row.wid] = {std::move(row.sig), std::move(answer.get_object()), row.at};
    ++ids;
  }, error);
  if (!ids_ok) return false;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto& [uid, a] : write_ids_) Forget(uid, a, now_ms);
  // A start counts as every connection gone: each stored on-disconnect
  // write is pending, its grace counted from now.
  auto due = std::chrono::steady_clock::now() + limits_.ondisconnect_grace;
  bool od_ok = disk_.LoadOnDisconnect([&](OnDisconnectRow row) {
    next_ondisconnect_ = std::max(next_ondisconnect_, row.id + 1);
    tree::ParsedPath p = tree::ParsePath(row.path);
    tree::ValueFromJson v = tree::FromJsonText(row.value);
    if (!p.ok() || !v.ok() || (!row.remove && !v.value.is_map() && !v.value.is_null())) {
      spdlog::warn("tree: dropping a malformed on-disconnect write {}", row.id);
      open_.meta.drop_ondisconnect.push_back(row.id);
      return;
    }
    OnDisconnectWrite w{row.id, std::move(row.uid), std::move(row.path), std::move(p.keys), row.remove, {}, {}};
    if (v.value.is_map()) w.values = std::move(v.value.as_map());
    pending_.push_back({std::move(w), due});
  }, error);
  if (!od_ok) return false;
  spdlog::info("tree: loaded {} leaves, {} write ids, {} on-disconnect writes", leaves, ids, pending_.size());
  serial_.Post([this] { ArmTimer(); });
  return true;
}

void TreeService::Submit(std::shared_ptr<Connection> conn, std::string uid, Request request) {
  if (stopping_) {
    // Refused at once, without waiting behind the writes queued before.
    return conn->Deliver(OutFrame::Whole(EncodeError(request.id, code::kUnavailable, "the server is stopping")), true);
  }
  serial_.Run([this, conn = std::move(conn), uid = std::move(uid), r = std::move(request),
               read = StageStamps::Clock::now()]() mutable {
    const auto run = StageStamps::Clock::now();
    const std::size_t changes = open_.changes.size();
    Apply(conn, uid, r);
    // An update: it changed the tree.
    if (open_.changes.size() > changes) open_.stamps.updates.push_back({read, run, StageStamps::Clock::now()});
    Pump();
  });
}

void TreeService::Authenticated(std::shared_ptr<Connection> conn, std::string uid, std::string answer) {
  serial_.Run([this, conn = std::move(conn), uid = std::move(uid), answer = std::move(answer)]() mutable {
    CancelPending(uid);
    if (shared_) shared_->Authenticated(uid);
    Answer(conn, nullptr, std::move(answer));
    Pump();
  });
}

void TreeService::Reply(std::shared_ptr<Connection> conn, std::string frame) {
  serial_.Run([this, conn = std::move(conn), frame = std::move(frame)]() mutable {
    Answer(conn, nullptr, std::move(frame));
    Pump();
  });
}

void TreeService::Disconnect(const Connection* conn) {
  serial_.Run([this, conn] {
    store_.UnlistenClient(conn);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    if (!it->second.ondisconnect.empty()) {
      auto due = std::chrono::steady_clock::now() + limits_.ondisconnect_grace;
      // Shared: a sign-in through another server after this cancels them.
      const int64_t since = shared_ ? shared_->Revision() : 0;
      for (auto& w : it->second.ondisconnect) {
        w.stored.since = since;
        pending_.push_back({std::move(w), due});
      }
      std::sort(pending_.begin(), pending_.end(),
                [](const Pending& a, const Pending& b) { return a.write.id < b.write.id; });
      ArmTimer();
    }
    conns_.erase(it);
  });
}

void TreeService::Drain(std::function<void()> done) {
  stopping_ = true;
  serial_.Post([this, done = std::move(done)]() mutable {
    drained_.push_back(std::move(done));
    Pump();
  });
}

const char* TreeService::StoreState() const {
  if (failed_) return code::kUnavailable;
  if (shared_ && std::string_view(shared_->State()) != "ok") return shared_->State();
  if (disk_.full()) return code::kStorageFull;
  return "ok";
}

std::future<std::pair<int64_t, int64_t>> TreeService::StoredBytes(std::string record, std::string uid) {
  auto promise = std::make_shared<std::promise<std::pair<int64_t, int64_t>>>();
  auto future = promise->get_future();
  serial_.Post([this, promise, record = std::move(record), uid = std::move(uid)] {
    auto r = record_bytes_.find(record);
    auto a = account_bytes_.find(uid);
    promise->set_value({r == record_bytes_.end() ? 0 : r->second.bytes, a == account_bytes_.end() ? 0 : a->second});
  });
  return future;
}

void TreeService::Answer(const std::shared_ptr<Connection>& conn, const json::value& id, std::string frame) {
  open_.outputs.push_back({conn, OutFrame::Whole(std::move(frame)), true, id});
}

void TreeService::Event(const std::weak_ptr<Connection>& to, std::string frame) {
  open_.outputs.push_back({to, OutFrame::Whole(std::move(frame)), false, nullptr});
}

tree::AccessDecision TreeService::Judge(const std::string& uid, tree::Operation op, const std::string& path,
                                        const std::vector<std::string>& keys, const Value::Map* values,
                                        std::vector<std::string>* reads) {
  const tree::TreeLookup lookup = [this, reads](std::string_view p) {
    if (reads) {
      auto first = p.find('/');
      auto second = first == std::string_view::npos ? first : p.find('/', first + 1);
      if (first != std::string_view::npos) reads->emplace_back(p.substr(0, second));
    }
    return store_.Get(p);
  };
  // A room's players are read where the tree keeps them.
  const tree::TextLookup text = [this, reads](std::span<const std::string_view> at) {
    if (reads && at.size() >= 2) reads->push_back(std::string(at[0]) + "/" + std::string(at[1]));
    return store_.Text(at);
  };
  return tree::CheckAccess({uid, op, path, values, keys.empty() ? nullptr : &keys}, lookup, text);
}

namespace {
// What a write id was first used for: its op and path.
std::string Signature(const Request& r) { return std::string(OpName(r.op)) + " " + r.path; }

// The record a write id is kept as in the shared store, beside its write.
std::string IdRecord(const std::string& sig, const json::object& answer) {
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return json::serialize(json::object{{"sig", sig}, {"answer", answer}, {"at", now_ms}});
}

// What a write id's record in the shared store answers a replay with
// signature `sig`: the first answer (true: remember it), or the error that
// says why not.
std::pair<json::object, bool> ReplayOf(const std::string& stored, const std::string& sig);

bool Remembers(const json::object& result) {
  // Answers that say nothing about the write (it was not judged) are not
  // the write's outcome: a replay after them must be tried again.
  const json::value* e = result.if_contains("error");
  if (!e) return true;
  const json::string& c = e->at("code").as_string();
  return c != code::kUnavailable && c != code::kInternal && c != code::kStorageFull;
}
}  // namespace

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
  if (cs.busy) return cs.waiting.push_back(std::move(r));
  switch (r.op) {
    case Op::Get: return DoGet(cs, conn, r);
    case Op::Listen: return DoListen(cs, conn, r);
    case Op::Unlisten: return DoUnlisten(cs, conn, r);
    case Op::Auth: assert(false && "auth is answered by the session"); return;
    default: break;
  }
  std::string sig;
  if (!r.wid.empty()) {
    sig = Signature(r);
    AccountIds& ids = write_ids_[uid];
    if (auto it = ids.by_wid.find(r.wid); it != ids.by_wid.end()) {
      // Known: the first answer, not a second application. Should the first
      // still be committing, this answer leaves after it (answers leave in
      // order, each once its batch is on disk).
      if (it->second.sig != sig)
        return Answer(conn, r.id,
                      EncodeError(r.id, code::kInvalidArgument, "this wid was used for another write (" + it->second.sig + ")"));
      return Answer(conn, r.id, EncodeResult(r.id, it->second.result));
    }
  }
  if (disk_.full())
    return Answer(conn, r.id,
                  EncodeError(r.id, code::kStorageFull, "the server's disk is full: no writes until space is freed"));
  if (shared_) {
    cs.busy = true;
    if (r.op == Op::OnDisconnect || r.op == Op::CancelOnDisconnect)
      return OnDisconnectShared(cs, conn, uid, r, std::move(sig));
    return WriteShared(conn, conn.get(), uid, std::move(r), std::move(sig), 0, false);
  }
  Result result;
  if (r.op == Op::OnDisconnect) {
    result = DoOnDisconnect(cs, r);
  } else if (r.op == Op::CancelOnDisconnect) {
    result = DoCancelOnDisconnect(cs, r);
  } else {
    result = DoWrite(cs, r);
  }
  if (!r.wid.empty() && Remembers(result)) Remember(uid, r.wid, sig, result);
  Answer(conn, r.id, EncodeResult(r.id, result));
}

void TreeService::DoGet(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r) {
  tree::AccessDecision d = Judge(cs.uid, tree::Operation::Read, r.path, r.keys, nullptr);
  if (!d.allowed) return Answer(conn, r.id, EncodeError(r.id, code::kPermissionDenied, d.reason));
  if (r.where && open_rooms_.Serves(r.keys, *r.where))  // the lobby's listing, in O(open rooms)
    return Answer(conn, r.id, EncodeOk(r.id, {{"value", tree::ToJson(open_rooms_.Read(store_, r.where->fields))}}));
  auto v = store_.Get(r.path);
  if (!v) return Answer(conn, r.id, EncodeError(r.id, code::kInvalidPath, "not a valid path"));
  if (r.where) return Answer(conn, r.id, EncodeOk(r.id, {{"value", tree::ToJson(FilterChildren(*v, *r.where))}}));
  Answer(conn, r.id, EncodeOk(r.id, {{"value", tree::ToJson(*v)}}));
}

TreeService::Result TreeService::DoWrite(ConnState& cs, Request& r, SharedTree::Write* plan) {
  Result result{{"ok", true}};
  Status st;
  std::vector<std::string>* reads = plan ? &plan->reads : nullptr;
  if (r.op == Op::Remove) {
    tree::AccessDecision d = Judge(cs.uid, tree::Operation::Remove, r.path, r.keys, nullptr, reads);
    if (!d.allowed) return ResultError(code::kPermissionDenied, d.reason);
    if (plan) {
      st = PlanRecord(r.keys, nullptr, plan);
      return st.ok() ? result : ResultError(StoreCode(st.code), st.message);
    }
    std::vector<SizeChange> sizes;
    Measure(cs.uid, r.keys, nullptr, &sizes);  // a removal only gives back
    st = WriteRemove(r.keys);
    if (st.ok()) Charge(cs.uid, sizes);
  } else {
    // A push writes below the path, at a fresh key; others at the path itself.
    std::string pushed_path;
    std::vector<std::string> pushed_keys;
    if (r.op == Op::Push) {
      std::string key = keys_.Next();
      pushed_path = tree::ChildPath(r.path, key);
      pushed_keys = r.keys;
      pushed_keys.push_back(key);
      result["key"] = key;
    }
    const std::string& path = r.op == Op::Push ? pushed_path : r.path;
    const std::vector<std::string>& keys = r.op == Op::Push ? pushed_keys : r.keys;
    tree::AccessDecision d = Judge(cs.uid, tree::Operation::Write, path, keys, &r.value, reads);
    if (!d.allowed) return ResultError(code::kPermissionDenied, d.reason);
    if (r.has_if) {
      // Judged and applied in the one order of writes: nothing comes between.
      // (Shared: the records the conditions read guard the write.)
      if (reads)
        for (const Condition& c : r.conditions)
          if (c.keys.size() >= 2) reads->push_back(c.keys[0] + "/" + c.keys[1]);
      bool holds = std::all_of(r.conditions.begin(), r.conditions.end(),
                               [&](const Condition& c) { return store_.Holds(c.keys, c.value); });
      result["applied"] = holds;
      if (!holds) return result;
    }
    if (!r.value.empty()) {
      std::vector<SizeChange> sizes;
      if (auto refused = Measure(cs.uid, keys, &r.value, &sizes)) return *refused;
      if (plan) {
        st = PlanRecord(keys, &r.value, plan);
        return st.ok() ? result : ResultError(StoreCode(st.code), st.message);
      }
      st = WriteUpdate(keys, r.value);
      if (st.ok()) Charge(cs.uid, sizes);
    }
  }
  SendReports();
  if (!st.ok()) return ResultError(StoreCode(st.code), st.message);
  return result;
}

Status TreeService::WriteRemove(const std::vector<std::string>& keys) {
  // A removal below a plain value takes that value with it.
  std::size_t plain = store_.PlainDepth(keys);
  bool existed = plain > 0 || store_.Exists(keys);
  Status st = store_.Remove(keys);
  if (!st.ok() || !existed) return st;
  std::vector<std::string> at(keys.begin(), keys.begin() + (plain > 0 ? plain : keys.size()));
  open_.changes.push_back({tree::JoinPath(at), nullptr});
  return st;
}

Status TreeService::WriteUpdate(const std::vector<std::string>& keys, const Value::Map& values) {
  // Under (or at) a plain value the write replaces that value: the node that
  // held it is written whole (it holds no more than this write now).
  std::size_t plain = store_.PlainDepth(keys);
  Status st = store_.Update(keys, values);
  if (!st.ok()) return st;
  if (plain > 0) {
    std::string at = tree::JoinPath(std::vector<std::string>(keys.begin(), keys.begin() + plain));
    auto now = store_.Get(at);
    open_.changes.push_back({at, now && !now->is_null() ? now : nullptr});
    return st;
  }
  // Each key written replaces that child whole: the child is now the
  // written value as the store keeps it.
  const std::string path = tree::JoinPath(keys);
  for (const auto& [k, v] : values) {
    std::shared_ptr<const Value> now;
    if (tree::IsNormalized(v)) {
      // Recorded from the written value itself: nothing to drop from it.
      if (!v.is_null()) now = std::make_shared<const Value>(v);
    } else if (Value kept = tree::Normalized(v); !kept.is_null()) {
      now = std::make_shared<const Value>(std::move(kept));
    }
    open_.changes.push_back({tree::ChildPath(path, k), std::move(now)});
  }
  return st;
}

TreeService::Result TreeService::DoOnDisconnect(ConnState& cs, Request& r) {
  if (cs.ondisconnect.size() >= limits_.max_ondisconnect_per_connection)
    return ResultError(code::kTooManyOnDisconnect, "at most " + std::to_string(limits_.max_ondisconnect_per_connection) +
                                                       " on-disconnect writes per connection");
  tree::AccessDecision d = Judge(cs.uid, r.remove ? tree::Operation::Remove : tree::Operation::Write, r.path, r.keys,
                                 r.remove ? nullptr : &r.value);
  if (!d.allowed) return ResultError(code::kPermissionDenied, d.reason);
  OnDisconnectWrite w{next_ondisconnect_++, cs.uid, r.path, r.keys, r.remove, r.value, {}};
  // Shared: stored in the shared store by the caller instead.
  if (!shared_)
    open_.meta.put_ondisconnect.push_back(
        {w.id, w.uid, w.path, w.remove, w.remove ? std::string("{}") : tree::ToJsonText(Value(w.values))});
  cs.ondisconnect.push_back(std::move(w));
  return {{"ok", true}};
}

TreeService::Result TreeService::DoCancelOnDisconnect(ConnState& cs, Request& r, std::vector<std::string>* stored) {
  std::erase_if(cs.ondisconnect, [&](const OnDisconnectWrite& w) {
    if (r.has_path && w.path != r.path) return false;
    if (!shared_) open_.meta.drop_ondisconnect.push_back(w.id);
    if (stored && !w.stored.key.empty()) stored->push_back(w.stored.key);
    return true;
  });
  return {{"ok", true}};
}

void TreeService::OnDisconnectShared(ConnState& cs, const std::shared_ptr<Connection>& conn, const std::string& uid,
                                     Request& r, std::string sig, bool id_checked) {
  if (!r.wid.empty() && !id_checked) {
    // Unknown here, but another server may have registered it (a replay
    // after a failover): the store's copy decides, as for a write.
    ++shared_in_flight_;
    std::string wid = r.wid;
    return shared_->LookUpWriteId(uid, wid, [this, weak = std::weak_ptr<Connection>(conn), key = conn.get(), uid,
                                             r = std::move(r), sig](std::optional<std::string> stored) mutable {
      --shared_in_flight_;
      if (stored && stored->empty()) {
        // Not taken: registered (or cancelled) here, while the connection lasts.
        auto c = weak.lock();
        auto it = conns_.find(key);
        if (c && it != conns_.end() && it->second.conn.lock() == c)
          return OnDisconnectShared(it->second, c, uid, r, std::move(sig), true);
        return FinishShared(weak, key, uid, r.wid, r.id, sig,
                            ResultError(code::kUnavailable, "the connection has ended"), false);
      }
      if (!stored)
        return FinishShared(weak, key, uid, r.wid, r.id, sig,
                            ResultError(code::kUnavailable, "the store could not tell whether this wid was applied"),
                            false);
      auto [answer, remember] = ReplayOf(*stored, sig);
      FinishShared(weak, key, uid, r.wid, r.id, sig, std::move(answer), remember);
    });
  }
  // Answered once the shared store holds the change.
  ++shared_in_flight_;
  auto done = [this, conn = std::weak_ptr<Connection>(conn), key = conn.get(), uid, wid = r.wid, id = r.id,
               sig](Result result) {
    --shared_in_flight_;
    FinishShared(conn, key, uid, wid, id, sig, std::move(result), true);
  };
  const Result ok{{"ok", true}};
  if (r.op == Op::CancelOnDisconnect) {
    std::vector<OnDisconnectWrite> before = cs.ondisconnect;
    std::vector<std::string> keys;
    DoCancelOnDisconnect(cs, r, &keys);
    // With a wid, the id goes into the store with the cancellation, as a
    // registration's does: a replay through another server finds it.
    return shared_->CancelOnDisconnect(
        std::move(keys), uid, r.wid, r.wid.empty() ? std::string() : IdRecord(sig, ok),
        [this, done, key = conn.get(), before = std::move(before), uid, wid = r.wid,
         ok](SharedTree::Stored stored) mutable {
          if (stored == SharedTree::Stored::Yes) return done(ok);
          // Still registered, here as in the store: a retry cancels them.
          if (auto it = conns_.find(key); it != conns_.end()) it->second.ondisconnect = std::move(before);
          if (stored == SharedTree::Stored::IdTaken)
            return done(ResultError(code::kUnavailable, "this wid was taken through another server meanwhile; try again"));
          // The outcome may be unknown: the id must not stay behind to
          // answer a retry that cancels nothing here.
          if (!wid.empty()) shared_->ForgetWriteId(uid, wid);
          done(ResultError(code::kUnavailable, "the store did not take the cancellation; try again"));
        });
  }
  Result result = DoOnDisconnect(cs, r);
  if (result.contains("error")) return done(std::move(result));
  OnDisconnectWrite& w = cs.ondisconnect.back();
  w.stored.uid = w.uid;
  w.stored.path = w.path;
  w.stored.remove = w.remove;
  w.stored.value = w.remove ? std::string("{}") : tree::ToJsonText(Value(w.values));
  shared_->StoreOnDisconnect(
      w.id, w.stored, r.wid, r.wid.empty() ? std::string() : IdRecord(sig, ok),
      [this, done, key = conn.get(), number = w.id, stored_as = w.stored.key, uid, wid = r.wid,
       ok](SharedTree::Stored stored) {
        if (stored == SharedTree::Stored::Yes) return done(ok);
        if (auto it = conns_.find(key); it != conns_.end())
          std::erase_if(it->second.ondisconnect, [&](const OnDisconnectWrite& w) { return w.id == number; });
        if (stored == SharedTree::Stored::IdTaken)
          return done(ResultError(code::kUnavailable, "this wid was taken through another server meanwhile; try again"));
        // The outcome may be unknown: neither the registration nor its id
        // may stay behind in the store.
        shared_->DropOnDisconnect({stored_as}, {});
        if (!wid.empty()) shared_->ForgetWriteId(uid, wid);
        done(ResultError(code::kUnavailable, "the store did not take the on-disconnect write; try again"));
      });
}

void TreeService::OnTakenOver(std::vector<SharedTree::OnDisconnectEntry> entries) {
  // Pending from now, as after a start.
  auto due = std::chrono::steady_clock::now() + limits_.ondisconnect_grace;
  for (auto& e : entries) {
    tree::ParsedPath p = tree::ParsePath(e.path);
    tree::ValueFromJson v = tree::FromJsonText(e.value);
    if (!p.ok() || !v.ok() || (!v.value.is_map() && !v.value.is_null())) {
      spdlog::warn("tree: dropping a malformed on-disconnect write {}", e.key);
      shared_->DropOnDisconnect({e.key}, {});
      continue;
    }
    OnDisconnectWrite w{next_ondisconnect_++, e.uid, e.path, std::move(p.keys), e.remove, {}, std::move(e)};
    if (v.value.is_map()) w.values = std::move(v.value.as_map());
    pending_.push_back({std::move(w), due});
  }
  ArmTimer();
}

void TreeService::CancelPending(const std::string& uid) {
  std::vector<std::string> stored;
  std::erase_if(pending_, [&](const Pending& p) {
    if (p.write.uid != uid) return false;
    if (p.write.stored.key.empty())
      open_.meta.drop_ondisconnect.push_back(p.write.id);
    else
      stored.push_back(p.write.stored.key);
    return true;
  });
  if (!stored.empty()) shared_->DropOnDisconnect(std::move(stored), {});
}

void TreeService::ArmTimer() {
  if (pending_.empty() || failed_ || stopping_) return;
  auto first = std::min_element(pending_.begin(), pending_.end(),
                                [](const Pending& a, const Pending& b) { return a.due < b.due; });
  ondisconnect_timer_.expires_at(first->due);
  ondisconnect_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) serial_.Run([this] { PerformDue(); });
  });
}

void TreeService::PerformDue() {
  if (failed_ || stopping_) return;
  auto now = std::chrono::steady_clock::now();
  if (disk_.full()) {
    // Performed once writes can be stored again.
    for (Pending& p : pending_) p.due = std::max(p.due, now + std::chrono::seconds(1));
    return ArmTimer();
  }
  std::vector<Pending> due;
  // Those kept in the shared store: one chain per account, in registration order.
  std::map<std::string, std::shared_ptr<std::deque<Pending>>> chains;
  std::erase_if(pending_, [&](Pending& p) {
    if (p.due > now) return false;
    if (!p.write.stored.key.empty()) {
      auto& chain = chains[p.write.uid];
      if (!chain) chain = std::make_shared<std::deque<Pending>>();
      chain->push_back(std::move(p));
    } else {
      due.push_back(std::move(p));
    }
    return true;
  });
  for (auto& [uid, chain] : chains) PerformStored(chain);
  for (const Pending& p : due) {
    if (shared_) {
      // The same rules and bounds as a write of that account's.
      WriteShared({}, nullptr, p.write.uid, PerformRequest(p.write), "", 0, false);
    } else {
      Perform(p.write);
    }
    open_.meta.drop_ondisconnect.push_back(p.write.id);
  }
  Pump();
  ArmTimer();
}

Request TreeService::PerformRequest(const OnDisconnectWrite& w) {
  Request r;
  r.op = w.remove ? Op::Remove : Op::Update;
  r.path = w.path;
  r.keys = w.keys;
  r.value = w.values;
  return r;
}

void TreeService::PerformStored(std::shared_ptr<std::deque<Pending>> chain) {
  // Stopping: what is left stays in the store, for another server.
  if (chain->empty() || failed_ || stopping_) return Pump();
  auto later = [this, chain] {
    // The store could not be asked or did not take the write: the rest of
    // the chain is tried again in a second.
    auto at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (Pending& p : *chain) pending_.push_back({std::move(p.write), at});
    ArmTimer();
    Pump();
  };
  ++shared_in_flight_;
  shared_->CancelledSince(chain->front().write.stored, [this, chain, later](std::optional<bool> cancelled) {
    --shared_in_flight_;
    if (!cancelled) return later();
    const OnDisconnectWrite& w = chain->front().write;
    if (*cancelled) {
      shared_->DropOnDisconnect({w.stored.key}, {});
      chain->pop_front();
      return PerformStored(chain);
    }
    // The same rules and bounds as a write of that account's; its write id
    // keeps a second performance (by another server that took it over
    // again) from applying it twice.
    Request r = PerformRequest(w);
    r.wid = SharedTree::PerformWriteId(w.stored);
    std::string sig = Signature(r);
    WriteShared({}, nullptr, w.uid, std::move(r), std::move(sig), 0, false, [this, chain, later](const Result& result) {
      const OnDisconnectWrite& w = chain->front().write;
      if (const json::value* e = result.if_contains("error")) {
        const json::string& c = e->at("code").as_string();
        if (c == code::kUnavailable || c == code::kStorageFull) return later();
        spdlog::info("tree: an on-disconnect write of {} at {} is dropped: {}", w.uid, w.path, json::serialize(*e));
      }
      shared_->DropOnDisconnect({w.stored.key}, {});
      chain->pop_front();
      PerformStored(chain);
    });
  });
}

void TreeService::Perform(const OnDisconnectWrite& w) {
  // The rules are looked at again: what was allowed then may not be now.
  tree::AccessDecision d =
      Judge(w.uid, w.remove ? tree::Operation::Remove : tree::Operation::Write, w.path, w.keys,
            w.remove ? nullptr : &w.values);
  if (!d.allowed) {
    spdlog::info("tree: an on-disconnect write of {} at {} is dropped: {}", w.uid, w.path, d.reason);
    return;
  }
  std::vector<SizeChange> sizes;
  if (auto refused = Measure(w.uid, w.keys, w.remove ? nullptr : &w.values, &sizes)) {
    spdlog::info("tree: an on-disconnect write of {} at {} is dropped: {}", w.uid, w.path,
                 json::serialize((*refused)["error"]));
    return;
  }
  Status st = w.remove ? WriteRemove(w.keys) : (w.values.empty() ? Status::Ok() : WriteUpdate(w.keys, w.values));
  if (st.ok()) Charge(w.uid, sizes);
  SendReports();
  if (!st.ok()) spdlog::warn("tree: an on-disconnect write of {} at {} failed: {}", w.uid, w.path, st.message);
}

std::string TreeService::OwnerOf(const std::string& top, const std::string& id, const std::string& writer) const {
  if (auto it = record_bytes_.find(top + "/" + id); it != record_bytes_.end()) return it->second.owner;
  if (top == "Users" || top == "AcceptedInvites") return id;
  auto host = store_.Get("Rooms/" + id + "/PlayerA");
  if (host && host->is_string() && !host->as_string().empty()) return host->as_string();
  return writer;
}

std::optional<TreeService::Result> TreeService::Measure(const std::string& uid, const std::vector<std::string>& keys,
                                                        const Value::Map* values, std::vector<SizeChange>* out) {
  if (keys.empty()) return std::nullopt;
  auto grows = [&](const std::string& top, const std::string& id, int64_t delta) -> std::optional<Result> {
    if (delta == 0) return std::nullopt;  // nothing to book (most writes replace a value of the same size)
    std::string record = top + "/" + id;
    out->push_back({record, delta});
    if (delta < 0) return std::nullopt;
    auto it = record_bytes_.find(record);
    int64_t now = it == record_bytes_.end() ? 0 : it->second.bytes;
    if (now + delta > static_cast<int64_t>(limits_.max_record_bytes))
      return ResultError(code::kRecordTooLarge, record + " would hold more than " +
                                                    std::to_string(limits_.max_record_bytes) + " bytes");
    std::string owner = OwnerOf(top, id, uid);
    if (account_bytes_[owner] + delta > static_cast<int64_t>(limits_.max_account_bytes))
      return ResultError(code::kQuotaExceeded, "the account's records would hold more than " +
                                                   std::to_string(limits_.max_account_bytes) + " bytes");
    return std::nullopt;
  };
  if (keys.size() == 1) {
    // An update of a top-level node writes whole records, one per key.
    if (!values) return std::nullopt;
    for (const auto& [id, v] : *values) {
      std::vector<std::string> record = {keys[0], id};
      int64_t before = static_cast<int64_t>(store_.LeafBytes(record));
      int64_t after = static_cast<int64_t>(tree::LeafBytesOf(v, keys[0].size() + 1 + id.size()));
      if (auto e = grows(keys[0], id, after - before)) return e;
    }
    return std::nullopt;
  }
  // A leaf's cost depends only on its own path and value: what the write
  // replaces (the children it writes, or a plain value at or above it) goes,
  // what it writes comes.
  std::size_t plain = store_.PlainDepth(keys);
  int64_t before = 0, after = 0;
  if (plain > 0) before = static_cast<int64_t>(store_.LeafBytes({keys.begin(), keys.begin() + plain}));
  std::size_t path_bytes = keys.size() - 1;  // the path's slashes, then its keys
  for (const auto& k : keys) path_bytes += k.size();
  if (!values) {
    if (plain == 0) before = static_cast<int64_t>(store_.LeafBytes(keys));
  } else {
    std::vector<std::string> child = keys;
    child.emplace_back();
    for (const auto& [k, v] : *values) {
      child.back() = k;
      if (plain == 0) before += static_cast<int64_t>(store_.LeafBytes(child));
      after += static_cast<int64_t>(tree::LeafBytesOf(v, path_bytes + 1 + k.size()));
    }
  }
  return grows(keys[0], keys[1], after - before);
}

void TreeService::Charge(const std::string& uid, const std::vector<SizeChange>& changes) {
  for (const SizeChange& c : changes) {
    if (c.delta == 0) continue;
    auto slash = c.record.find('/');
    auto it = record_bytes_.find(c.record);
    if (it == record_bytes_.end())
      it = record_bytes_.emplace(c.record, RecordSize{OwnerOf(c.record.substr(0, slash), c.record.substr(slash + 1), uid), 0})
               .first;
    it->second.bytes += c.delta;
    account_bytes_[it->second.owner] += c.delta;
    if (it->second.bytes <= 0) {
      if (account_bytes_[it->second.owner] <= 0) account_bytes_.erase(it->second.owner);
      record_bytes_.erase(it);
    }
  }
}

void TreeService::Remember(const std::string& uid, const std::string& wid, const std::string& sig,
                           const Result& result) {
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  AccountIds& ids = write_ids_[uid];
  ids.by_wid[wid] = {sig, result, now_ms};
  ids.order.push_back(wid);
  open_.meta.put_wids.push_back({uid, wid, sig, json::serialize(result), now_ms});
  Forget(uid, ids, now_ms);
}

void TreeService::Forget(const std::string& uid, AccountIds& ids, int64_t now_ms) {
  const int64_t age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.write_id_age).count();
  while (!ids.order.empty()) {
    bool over_cap = ids.order.size() > limits_.max_write_ids;
    bool old = ids.order.size() > limits_.min_write_ids && now_ms - ids.by_wid[ids.order.front()].at > age_ms;
    if (!over_cap && !old) break;
    open_.meta.drop_wids.emplace_back(uid, ids.order.front());
    if (shared_) shared_->ForgetWriteId(uid, ids.order.front());
    ids.by_wid.erase(ids.order.front());
    ids.order.pop_front();
  }
}

void TreeService::DoListen(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r) {
  if (cs.listens.size() >= limits_.max_listeners_per_connection) {
    return Answer(conn, r.id,
                  EncodeError(r.id, code::kTooManyListeners,
                              "at most " + std::to_string(limits_.max_listeners_per_connection) +
                                  " listeners per connection"));
  }
  if (tree::AccessDecision d = Judge(cs.uid, tree::Operation::Listen, r.path, r.keys, nullptr); !d.allowed)
    return Answer(conn, r.id, EncodeError(r.id, code::kPermissionDenied, d.reason));
  auto report = std::make_shared<ListenReport>();
  report->to = conn;
  report->key = conn.get();
  report->id = cs.next_listen++;
  report->uid = cs.uid;
  report->path = r.path;
  Status st = store_.Listen(r.path, report->key, ListenerKey{report->key, std::to_string(report->id)},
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
  cs.listens.push_back(report);
  Answer(conn, r.id, EncodeOk(r.id, {{"listen", report->id}}));
  report->answered = true;
  std::shared_ptr<const Value> first = report->first ? report->first : std::make_shared<const Value>();
  // Compared by value: the store builds every value it reports afresh.
  if (!first_value_ || !(*first == *first_value_)) {
    first_value_ = first;
    first_text_ = std::make_shared<const std::string>(tree::ToJsonText(*first));
  }
  open_.outputs.push_back({report->to, EventFrame(report->id, first_text_, 0), false, nullptr});
  report->first.reset();
}

void TreeService::DoUnlisten(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r) {
  if (auto it = FindListen(cs.listens, r.listen); it != cs.listens.end()) {
    (*it)->ended = true;
    store_.Unlisten((*it)->path, conn.get(), ListenerKey{conn.get(), std::to_string(r.listen)});
    cs.listens.erase(it);
  }
  Answer(conn, r.id, EncodeOk(r.id));
}

void TreeService::SendReports() {
  if (reported_.empty()) return;
  auto lookup = [this](std::string_view p) { return store_.Get(p); };
  // Taken whole, and given back emptied with its room kept: a write reports
  // to a few listeners, and each write would grow a fresh vector.
  std::vector<Reported> reports;
  reports.swap(reported_);
  // Listeners of one node get the same Value: its text is made once and
  // shared by all their frames. A call has a few nodes to tell of.
  struct Shared {
    const Value* value;
    std::shared_ptr<const std::string> text;
    std::size_t frames = 0;
  };
  std::vector<Shared> texts;
  std::vector<std::pair<std::size_t, std::size_t>> events;  // index into outputs, into texts
  for (auto& [report, value] : reports) {
    if (report->ended) continue;
    // (The path was checked when the listener was registered.)
    tree::AccessDecision d = tree::CheckAccess(
        tree::AccessRequest{report->uid, tree::Operation::Listen, report->path, nullptr, nullptr, true}, lookup);
    if (d.allowed) {
      auto sh = std::find_if(texts.begin(), texts.end(), [&](const Shared& t) { return t.value == value.get(); });
      if (sh == texts.end())
        sh = texts.insert(texts.end(), {value.get(), std::make_shared<const std::string>(tree::ToJsonText(*value))});
      ++sh->frames;
      events.emplace_back(open_.outputs.size(), sh - texts.begin());
      open_.outputs.push_back({report->to, EventFrame(report->id, sh->text, 0), false, nullptr});
      continue;
    }
    report->ended = true;
    Event(report->to, EncodeEventError(report->id, code::kPermissionDenied,
                                       "read access to " + report->path + " is gone: " + d.reason));
    store_.Unlisten(report->path, report->key, ListenerKey{report->key, std::to_string(report->id)});
    if (auto it = conns_.find(report->key); it != conns_.end()) {
      auto& listens = it->second.listens;
      if (auto l = FindListen(listens, report->id); l != listens.end()) listens.erase(l);
    }
  }
  for (auto& [index, text] : events) {
    const Shared& sh = texts[text];
    open_.outputs[index].frame.body_share = (sh.text->size() + sh.frames - 1) / sh.frames;
  }
  reports.clear();
  // Reports made meanwhile (none: the store is not called above) stay first.
  if (reported_.empty()) reported_.swap(reports);
}

Status TreeService::PlanRecord(const std::vector<std::string>& keys, const Value::Map* values,
                               SharedTree::Write* plan) {
  // The rules refuse writes at the root and at whole top-level nodes, so a
  // write that got here touches one record.
  if (keys.size() < 2) return {status_code::kInvalidPath, "a write touches one record (Top/id or below it)"};
  if (values) {
    if (Status bad = tree::ValueError(*values, keys.size()); !bad.ok()) return bad;
    if (values->empty()) return Status::Ok();
  }
  std::string record = keys[0] + "/" + keys[1];
  std::vector<std::string> below(keys.begin() + 2, keys.end());
  // On top of this server's own write of the record still on its way, unless
  // the rules or conditions read the record itself (they saw the store's copy).
  std::shared_ptr<const Value> held;
  if (plan->may_build_on_pending && std::find(plan->reads.begin(), plan->reads.end(), record) == plan->reads.end())
    held = shared_->PendingValue(keys[0], keys[1]);
  plan->on_pending = held != nullptr;
  Value now, after;
  auto compute = [&](const std::shared_ptr<const Value>& base) {
    now = base ? *base : Value();
    after = values ? tree::ValueAfterUpdate(now, below, *values) : tree::ValueAfterRemove(now, below);
    if (!tree::IsNormalized(after)) after = tree::Normalized(after);  // a walk, not a copy, when it already is
  };
  compute(held ? held : store_.Get(record));
  if (after == now && plan->on_pending) {
    // It changes nothing only if the pending write commits: judged on the store's copy instead.
    plan->on_pending = false;
    compute(store_.Get(record));
  }
  if (after == now) return Status::Ok();  // nothing to commit; `top` stays ""
  plan->top = keys[0];
  plan->id = keys[1];
  plan->value = std::make_shared<const Value>(std::move(after));
  plan->revision = shared_->RevisionOf(plan->top, plan->id);
  return Status::Ok();
}

namespace {
std::pair<json::object, bool> ReplayOf(const std::string& stored, const std::string& sig) {
  json::error_code ec;
  json::value first = json::parse(stored, ec);
  const json::object* o = ec ? nullptr : first.if_object();
  const json::value* first_sig = o ? o->if_contains("sig") : nullptr;
  const json::value* answer = o ? o->if_contains("answer") : nullptr;
  if (!first_sig || !first_sig->is_string() || !answer || !answer->is_object())
    return {ResultError(code::kInternal, "the stored answer of this wid is unreadable"), false};
  if (first_sig->as_string() != sig)
    return {ResultError(code::kInvalidArgument,
                        "this wid was used for another write (" + std::string(first_sig->as_string()) + ")"),
            false};
  return {answer->as_object(), true};
}
}  // namespace

void TreeService::FinishShared(const std::weak_ptr<Connection>& conn, const Connection* key, const std::string& uid,
                               const std::string& wid, const json::value& id, const std::string& sig, Result result,
                               bool remember) {
  auto c = conn.lock();
  if (remember && !wid.empty() && Remembers(result)) Remember(uid, wid, sig, result);
  if (!c) return Pump();
  Answer(c, id, EncodeResult(id, result));
  auto it = conns_.find(key);
  if (it == conns_.end() || it->second.conn.lock() != c) return Pump();
  it->second.busy = false;
  // The requests that waited behind this write, until one is a write again.
  while (!it->second.busy && !it->second.waiting.empty()) {
    Request next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    Apply(c, uid, next);
    it = conns_.find(key);
    if (it == conns_.end()) break;
  }
  Pump();
}

void TreeService::WriteShared(std::weak_ptr<Connection> conn, const Connection* key, std::string uid, Request r,
                              std::string sig, int attempt, bool id_checked, Then then) {
  // Judged and computed against the replica as it is now; a conflict means
  // another server's write came first: judged again once the replica holds it.
  constexpr int kMaxAttempts = 200;
  auto finish = [this, conn, key, uid, wid = r.wid, id = r.id, sig, then](Result result, bool remember) {
    if (then) then(result);
    FinishShared(conn, key, uid, wid, id, sig, std::move(result), remember);
  };
  if (failed_ || stopping_) return finish(ResultError(code::kUnavailable, "the server is stopping"), false);
  if (!r.wid.empty() && !id_checked) {
    // Unknown here, but another server may have taken it (a replay after a
    // failover, or one racing the first): the store's copy decides.
    ++shared_in_flight_;
    std::string wid = r.wid;
    return shared_->LookUpWriteId(uid, wid, [this, conn, key, uid, r = std::move(r), sig, attempt, then, finish](
                                                std::optional<std::string> stored) mutable {
      --shared_in_flight_;
      if (!stored)
        return finish(ResultError(code::kUnavailable, "the store could not tell whether this wid was applied"), false);
      if (stored->empty())
        return WriteShared(conn, key, std::move(uid), std::move(r), std::move(sig), attempt, true, then);
      auto [answer, remember] = ReplayOf(*stored, sig);
      finish(std::move(answer), remember);
    });
  }
  ConnState scratch;
  scratch.uid = uid;
  Request attempt_of = r;
  SharedTree::Write plan;
  plan.may_build_on_pending = attempt == 0;
  Result result = DoWrite(scratch, attempt_of, &plan);
  const bool stores_id = !r.wid.empty() && Remembers(result);
  if (result.contains("error")) plan.top.clear();
  if (plan.top.empty() && !stores_id) return finish(std::move(result), true);
  if (stores_id) {
    // The id and its answer go with the write (alone, when it changes
    // nothing), so no other server applies it again.
    plan.uid = uid;
    plan.wid = r.wid;
    plan.answer = IdRecord(sig, result);
  }
  ++shared_in_flight_;
  shared_->Commit(std::move(plan), [this, conn, key, uid, r = std::move(r), sig, attempt, result, then, finish](
                                       const SharedTree::Outcome& o) mutable {
    --shared_in_flight_;
    if (o.kind == SharedTree::Outcome::Kind::Committed) return finish(std::move(result), true);
    // A conflict may be this wid's own, taken meanwhile through another
    // server: the next attempt looks it up again.
    if (o.kind == SharedTree::Outcome::Kind::Conflict && attempt + 1 < kMaxAttempts)
      return WriteShared(conn, key, std::move(uid), std::move(r), std::move(sig), attempt + 1, false, then);
    if (o.kind == SharedTree::Outcome::Kind::Conflict)
      return finish(ResultError(code::kUnavailable, "the record kept changing under the write; try again"), false);
    finish(ResultError(o.code, o.message), false);
  });
}

// Starts a commit of the open batch when none is in flight, or releases the
// open batch at once when it holds nothing to commit.
void TreeService::Pump() {
  if (committing_) return;
  if (disk_.full()) {
    // Writes are refused; what else wants storing waits for space.
    assert(open_.changes.empty());
    deferred_meta_.Append(std::move(open_.meta));
  } else if (!deferred_meta_.empty()) {
    deferred_meta_.Append(std::move(open_.meta));
    open_.meta = std::move(deferred_meta_);
    deferred_meta_ = DiskMeta{};
  }
  if (open_.changes.empty() && open_.meta.empty()) {
    Release(open_.outputs);
    open_.outputs.clear();
    if (stopping_ && !drained_.empty() && shared_in_flight_ == 0) {
      auto done = std::move(drained_);
      drained_.clear();
      for (auto& d : done) d();
    }
    return;
  }
  committing_ = true;
  in_flight_ = std::move(open_);
  open_ = Batch{};
  in_flight_.stamps.before = last_commit_;
  in_flight_.stamps.posted = StageStamps::Clock::now();
  net::post(committer_, [this] {
    StageStamps::InCommit stamps(stamps_, std::move(in_flight_.stamps));
    std::string error;
    bool ok = disk_.Commit(in_flight_.changes, in_flight_.meta, &error);
    if (ok) {
      stamps.Synced();
      // Handed out here, not on the strand: a finished commit's frames do
      // not wait behind the requests queued there meanwhile. The strand
      // releases nothing more before OnCommitted, which comes after these
      // hand-offs, so each connection still gets its frames in order.
      Release(in_flight_.outputs);
      last_commit_ = stamps.Released();
      in_flight_ = Batch{};
    }
    // Taken up here when the tree is idle, so no other thread wakes for it;
    // requests queued meanwhile go to the strand's home, not to the
    // committer, whose next commit waits for this.
    serial_.Run([this, ok, error = std::move(error)]() mutable { OnCommitted(ok, std::move(error)); }, 0);
  });
}

void TreeService::Release(std::vector<Output>& outputs) {
  // Each connection's thread takes its frames up itself, in the order made.
  for (auto& o : outputs)
    if (auto c = o.to.lock()) handout_.Add(std::move(c), std::move(o.frame), o.answer);
  handout_.Send();
}

void TreeService::OnCommitted(bool ok, std::string error) {
  committing_ = false;
  if (ok) {
    // The committer has handed out the batch's frames.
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
        c->Deliver(OutFrame::Whole(EncodeError(o.id, code::kUnavailable, "the store failed; the write may not be on disk")),
                   true);
    }
    *b = Batch{};
  }
  for (auto& [key, cs] : conns_)
    if (auto c = cs.conn.lock()) c->CloseWith(1011, "store failed");
  if (on_fatal_) on_fatal_();
}

}  // namespace salvo::server
