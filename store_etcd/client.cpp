/*
 * Talks to an etcd cluster over asynchronous gRPC, with one completion queue and one thread that
 * runs each completion as a Tag. A typical call builds a protobuf request and passes it to
 * Impl::Retried, which asks the current endpoint, classifies a failure, and reports it or tries
 * again after a growing delay. Watches and keep-alives drive their own streams on the same queue.
 * Tags are counted under one mutex before they are queued, so that Close can cancel, wait for zero
 * and then shut the queue down. Callbacks usually run on the queue's thread, so they must not
 * block on this client or destroy it.
 */
#include "store_etcd/client.h"

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace salvo::etcd {

namespace pb = ::etcdserverpb;
using Clock = std::chrono::steady_clock;

const char* ErrorName(Error e) {
  switch (e) {
    case Error::None:
      return "ok";
    case Error::Unavailable:
      return "unavailable";
    case Error::Unknown:
      return "unknown outcome";
    case Error::NoSpace:
      return "no space";
    case Error::Compacted:
      return "compacted";
    case Error::Refused:
      return "refused";
    case Error::Canceled:
      return "canceled";
  }
  return "?";
}

// Gives the exclusive range end that covers the keys starting with `prefix`, by raising its last
// byte. A 0xff byte cannot be raised, so it is dropped and the byte before it raised instead: "ab"
// gives "ac", and "a" followed by 0xff gives "b".
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // The byte is compared unsigned: as a signed char 0xff would be -1, pass the test below and
    // wrap to 0.
    auto c = static_cast<unsigned char>(end.back());
    if (c < 0xff) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    end.pop_back();
  }
  // Reached for an empty prefix or one made of 0xff bytes only. etcd reads a range end of one zero
  // byte as no upper bound.
  return std::string(1, '\0');  // every key
}

Op Op::Put(std::string key, std::string value, int64_t lease) {
  Op op;
  op.kind = Kind::Put;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  return op;
}

Op Op::Delete(std::string key) {
  Op op;
  op.kind = Kind::Delete;
  op.key = std::move(key);
  return op;
}

Op Op::Get(std::string key, bool keys_only) {
  Op op;
  op.kind = Kind::Range;
  op.key = std::move(key);
  op.keys_only = keys_only;
  return op;
}

// All or nothing: the first item that is not host:port makes the result empty and puts that item
// in the error. The loop also runs with `start` at the very end of the text, so an empty list or a
// trailing comma yields an empty item, which is refused.
std::vector<std::string> ParseEndpoints(const std::string& list, std::string* error) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    // The last colon separates the port, so a host may contain colons itself, as in "[::1]:2379".
    size_t colon = item.rfind(':');
    // The order of these tests matters: stoi is reached only with one to five digits, so it can
    // neither throw nor overflow. The port must then be from 1 to 65535.
    bool port_ok = colon != std::string::npos && colon > 0 && colon + 1 < item.size() &&
                   item.size() - colon - 1 <= 5 &&
                   std::all_of(item.begin() + colon + 1, item.end(),
                               [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stoi(item.substr(colon + 1)) > 0 &&
                   std::stoi(item.substr(colon + 1)) < 65536;
    if (!port_ok) {
      if (error) *error = "not host:port: \"" + item + "\"";
      return {};
    }
    out.push_back(item);
    start = comma + 1;
  }
  if (error) error->clear();
  return out;
}

namespace {

// Run casts the queue's void pointer straight to Tag, so the pointer given to the queue must be
// the address of the Tag base. A type that has Tag as its single base meets that.
struct Tag {
  virtual ~Tag() = default;
  virtual void Proceed(bool ok) = 0;
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// What a failed call means. `retry_safe`: the request certainly did not take
// effect and the member or connection is at fault, so another endpoint may
// be asked.
struct Failure {
  Status status;
  bool retry_safe = false;  // not applied; try the next endpoint
  bool transient = false;   // a fault of the endpoint or the network
};

// Turns a gRPC status into the client's error plus two decisions: whether the endpoint is at fault
// and whether even a write may be sent again. A watch stream that ended with an OK status comes
// here too; it falls through to the default case and counts as transient, so the watch reconnects.
Failure Classify(const grpc::Status& s, const std::string& endpoint, bool stopping) {
  Failure f;
  const std::string& msg = s.error_message();
  f.status.message = endpoint + ": " + msg;
  // Closing is tested before the code, because calls canceled by Close would otherwise pass for
  // network faults and be retried.
  if (stopping) {
    f.status.error = Error::Canceled;
    f.status.message = "the etcd client is closing";
    return f;
  }
  switch (s.error_code()) {
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      if (Contains(msg, "space exceeded")) {
        f.status.error = Error::NoSpace;
      } else {  // "too many requests": refused before it was proposed
        f.status.error = Error::Unavailable;
        f.retry_safe = f.transient = true;
      }
      return f;
    case grpc::StatusCode::OUT_OF_RANGE:
      // A revision that etcd has dropped is Compacted; another one out of range, such as a
      // revision still in the future, is a refused request.
      f.status.error = Contains(msg, "compacted") ? Error::Compacted : Error::Refused;
      return f;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNIMPLEMENTED:
      // The member understood the request and turned it down, so neither flag is set and no other
      // endpoint is asked.
      f.status.error = Error::Refused;
      return f;
    default:
      break;
  }
  // Unavailable, deadline, reset connections...: the member or the network.
  f.transient = true;
  // These are refused before a request is proposed to Raft: the member has
  // no leader (we always ask it to require one), or no connection was made.
  f.retry_safe = Contains(msg, "no leader") || Contains(msg, "failed to connect") ||
                 Contains(msg, "Connection refused") || Contains(msg, "too many requests");
  // A refused connection gives Unavailable. A passed deadline gives Unknown, since the member may
  // have applied the request before its answer was lost.
  f.status.error = f.retry_safe ? Error::Unavailable : Error::Unknown;
  return f;
}

// Deadlines and alarms are given to gRPC as system_clock times, while the retry limit is measured
// on the steady clock.
std::chrono::system_clock::time_point After(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

KeyValue FromPb(const ::mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

RangeResult FromPb(const pb::RangeResponse& r) {
  RangeResult out;
  out.revision = r.header().revision();
  out.more = r.more();
  out.count = r.count();
  out.kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.kvs.push_back(FromPb(kv));
  return out;
}

void ToPb(const Op& op, pb::RequestOp* out) {
  switch (op.kind) {
    case Op::Kind::Put: {
      auto* put = out->mutable_request_put();
      put->set_key(op.key);
      put->set_value(op.value);
      put->set_lease(op.lease);
      break;
    }
    case Op::Kind::Delete:
      out->mutable_request_delete_range()->set_key(op.key);
      break;
    case Op::Kind::Range: {
      auto* range = out->mutable_request_range();
      range->set_key(op.key);
      range->set_keys_only(op.keys_only);
      break;
    }
  }
}

}  // namespace

// Holds what the calls and streams share. Options and endpoints do not change after the
// constructor, so they are read without the lock; the closing flag, the tag count and the two sets
// need `mu`.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Endpoint {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::KV::Stub> kv;
    std::unique_ptr<pb::Watch::Stub> watch;
    std::unique_ptr<pb::Lease::Stub> lease;
    std::unique_ptr<pb::Maintenance::Stub> maintenance;
  };

  ClientOptions options;
  std::vector<Endpoint> endpoints;
  // Atomic because calls read it on their callers' threads while the queue's thread moves it after
  // a failure.
  std::atomic<size_t> current{0};
  grpc::CompletionQueue cq;
  std::thread thread;

  std::mutex mu;
  std::condition_variable drained;
  bool stopping = false;                // under mu
  size_t outstanding = 0;               // tags handed to the queue, under mu
  std::set<grpc::ClientContext*> live;  // under mu
  std::set<grpc::Alarm*> alarms;        // under mu

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    grpc::ChannelArguments args;
    // A range answer can be far larger than gRPC's default receive limit of 4 MB.
    args.SetMaxReceiveMessageSize(256 * 1024 * 1024);
    args.SetMaxSendMessageSize(16 * 1024 * 1024);
    // A ping goes out after 10 s of silence and must be answered within 3 s, so a dead connection
    // is noticed after about 13 s. Without this a quiet watch could wait on it much longer.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    for (const auto& address : options.endpoints) {
      Endpoint e;
      e.address = address;
      // Making a channel does not wait for a connection, so an unreachable address shows up only
      // when calls on it fail.
      e.channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
      e.kv = pb::KV::NewStub(e.channel);
      e.watch = pb::Watch::NewStub(e.channel);
      e.lease = pb::Lease::NewStub(e.channel);
      e.maintenance = pb::Maintenance::NewStub(e.channel);
      endpoints.push_back(std::move(e));
    }
    // The thread starts last, when the endpoints are complete.
    thread = std::thread([this] { Run(); });
  }

  // Proceed runs without `mu`, since tags take that lock themselves. One slow callback holds up
  // all other completions, timers included.
  void Run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
      static_cast<Tag*>(tag)->Proceed(ok);
      // The tag is uncounted only after Proceed, so follow-up tags are already counted and a chain
      // of steps never lets the count touch zero in the middle.
      std::lock_guard lock(mu);
      if (--outstanding == 0) drained.notify_all();
    }
  }

  // Ends everything in a fixed order: refuse new tags, cancel the live calls and alarms, wait
  // until no tag is pending, then shut the queue down, since nothing may be queued after that. It
  // must not run on the queue's thread: the tag being handled still counts, so the wait would
  // never end.
  void Close() {
    {
      std::unique_lock lock(mu);
      stopping = true;
      for (auto* ctx : live) ctx->TryCancel();
      for (auto* alarm : alarms) alarm->Cancel();
      drained.wait(lock, [this] { return outstanding == 0; });
    }
    cq.Shutdown();
    thread.join();
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Counts a tag about to be handed to the queue; false once closing.
  bool Register(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++outstanding;
    if (ctx) live.insert(ctx);
    return true;
  }
  // One more tag of an already registered context (streams).
  bool RegisterMore() {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++outstanding;
    return true;
  }
  // Must come before the context is destroyed, or Close would cancel through a dangling pointer.
  void Unregister(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu);
    live.erase(ctx);
  }

  size_t Current() const { return current.load() % endpoints.size(); }
  // The endpoint `ep` failed: move on from it unless someone already did.
  void Rotate(size_t ep) {
    // The swap succeeds only while `current` is still `ep`. If two calls fail on endpoint 0 of 3,
    // the first moves it to 1 and the second finds 1 and leaves it, so a healthy endpoint is not
    // skipped.
    size_t expected = ep;
    current.compare_exchange_strong(expected, (ep + 1) % endpoints.size());
  }

  // Runs `fn(true)` on the queue's thread after `delay`; `fn(false)` when the
  // client closes first (or at once, without the queue, if it already has).
  struct AlarmTag : Tag {
    Impl* impl;
    grpc::Alarm alarm;
    std::function<void(bool)> fn;
    void Proceed(bool ok) override {
      {
        // The alarm leaves the set before the tag is deleted, so Close cannot cancel a freed
        // alarm. A timer that fired just as closing began is reported as false too.
        std::lock_guard lock(impl->mu);
        impl->alarms.erase(&alarm);
        ok = ok && !impl->stopping;
      }
      fn(ok);
      delete this;
    }
  };
  void Later(std::chrono::milliseconds delay, std::function<void(bool)> fn) {
    auto* tag = new AlarmTag;
    tag->impl = this;
    tag->fn = std::move(fn);
    {
      // The check and the alarm's start share one lock: either Close finds the alarm in the set
      // and cancels it, or this code sees `stopping`.
      std::lock_guard lock(mu);
      if (!stopping) {
        ++outstanding;
        alarms.insert(&tag->alarm);
        tag->alarm.Set(&cq, After(delay), tag);
        return;
      }
    }
    // Runs on the caller's thread and outside the lock, so that `fn` may call back into the
    // client.
    tag->fn(false);
    delete tag;
  }

  template <class Resp>
  struct UnaryCall : Tag {
    Impl* impl;
    std::string endpoint;
    grpc::ClientContext ctx;
    Resp resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
    std::function<void(const grpc::Status&, Resp&)> done;
    // The flag is ignored because a unary Finish puts its outcome in `status`. The object owns
    // itself and dies here, after `done` has used the response.
    void Proceed(bool) override {
      impl->Unregister(&ctx);
      done(status, resp);
      delete this;
    }
  };

  // One attempt of a unary call on endpoint `ep`. `prepare(endpoint, ctx, cq)`
  // makes the reader.
  template <class Resp, class Prepare>
  void Unary(size_t ep, Prepare prepare, std::function<void(const grpc::Status&, Resp&)> done,
             std::chrono::milliseconds timeout) {
    // A ClientContext serves one call only, so each attempt gets a new object.
    auto* call = new UnaryCall<Resp>;
    call->impl = this;
    call->endpoint = endpoints[ep].address;
    call->done = std::move(done);
    call->ctx.set_deadline(After(timeout.count() > 0 ? timeout : options.request_timeout));
    // Asks etcd to fail the call at once when the member has no leader, which Classify treats as a
    // failure that may be retried.
    call->ctx.AddMetadata("hasleader", "true");
    // When the client is closing, `done` runs right here, before Unary returns and on the caller's
    // thread.
    if (!Register(&call->ctx)) {
      grpc::Status closing(grpc::StatusCode::CANCELLED, "closing");
      call->done(closing, call->resp);
      delete call;
      return;
    }
    call->reader = prepare(endpoints[ep], &call->ctx, &cq);
    call->reader->StartCall();
    call->reader->Finish(&call->resp, &call->status, call);
  }

  // A unary call retried on the next endpoints, with backoff, while
  // `retry(failure)` says so and `retry_for` has not passed. Each attempt
  // waits up to `timeout` (0: request_timeout).
  template <class Resp, class Prepare>
  void Retried(Prepare prepare, bool write, std::function<void(const Status&, Resp&)> done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    // Shared by all attempts of one call: the time limit is fixed when the first attempt starts,
    // and the backoff grows from one to the next.
    struct State {
      Clock::time_point give_up;
      std::chrono::milliseconds backoff;
    };
    auto state =
        std::make_shared<State>(State{Clock::now() + options.retry_for, options.backoff_min});
    auto attempt = std::make_shared<std::function<void()>>();
    // The function keeps only a weak pointer to itself, since a strong one would be a cycle that
    // is never freed. Each attempt locks it into `again` for its callback.
    std::weak_ptr<std::function<void()>> weak_attempt = attempt;
    *attempt = [this, prepare, write, done, state, weak_attempt, timeout] {
      size_t ep = Current();
      std::string address = endpoints[ep].address;
      auto again = weak_attempt.lock();
      Unary<Resp>(
          ep, prepare,
          [this, ep, address, write, done, state, again](const grpc::Status& s, Resp& resp) {
            if (s.ok()) return done(Status::Ok(), resp);
            Failure f = Classify(s, address, Stopping());
            // The endpoint is changed even when this call is not retried, so that later calls
            // start elsewhere.
            if (f.transient) Rotate(ep);
            // A read may be repeated after any transient fault. A write is repeated only when it
            // certainly was not applied; otherwise it ends as Unknown and the caller has to find
            // out.
            bool may_retry = write ? f.retry_safe : f.transient;
            if (f.status.error == Error::Canceled || !may_retry ||
                Clock::now() + state->backoff > state->give_up) {
              // Out of time. A read that failed with an unknown outcome changed nothing, so it is
              // reported as plain Unavailable.
              if (may_retry) f.status.error = Error::Unavailable;
              return done(f.status, resp);
            }
            // The delay in use is saved before doubling: from 25 ms the waits are 25, 50, 100 and
            // so on up to backoff_max. The check above gives up early when the next wait would
            // pass the limit.
            auto delay = state->backoff;
            state->backoff = std::min(state->backoff * 2, options.backoff_max);
            Later(delay, [again, done, f](bool ok) {
              if (!ok) {
                Resp none;
                return done(Status{Error::Canceled, "the etcd client is closing"}, none);
              }
              (*again)();
            });
          },
          timeout);
    };
    // The chain keeps itself alive through the callbacks that hold `again`.
    (*attempt)();
  }
};

namespace {

// A watch stream: connects, creates the watcher, reads until the stream
// ends, then reconnects from the next revision on the next endpoint. All of
// its state is touched on the client's thread only.
class WatchStream : public Watch, public std::enable_shared_from_this<WatchStream> {
 public:
  WatchStream(std::shared_ptr<Client::Impl> impl, WatchRequest request, WatchHandler* handler)
      : impl_(impl),
        request_(std::move(request)),
        handler_(handler),
        next_revision_(request_.start_revision),
        backoff_(impl->options.backoff_min) {}

  // Even a zero delay goes through the queue, so connecting happens on the client's thread and not
  // inside StartWatch.
  void Begin() {
    auto self = shared_from_this();
    if (auto impl = impl_.lock())
      impl->Later(std::chrono::milliseconds(0), [self](bool ok) {
        ok ? self->Connect() : self->End({Error::Canceled, "the etcd client is closing"});
      });
  }

  void RequestProgress() override {
    auto self = shared_from_this();
    if (auto impl = impl_.lock())
      impl->Later(std::chrono::milliseconds(0), [self](bool ok) {
        // The request is dropped silently between connections and before the server has confirmed
        // the watcher; it is not kept for later.
        if (!ok || !self->stream_ || self->ended_ || !self->created_) return;
        pb::WatchRequest r;
        r.mutable_progress_request();
        self->Send(std::move(r));
      });
  }

  // Returns before the stream has ended, so the handler can still be called until its final
  // OnEnded and must live until then.
  void Cancel() override {
    auto self = shared_from_this();
    if (auto impl = impl_.lock())
      impl->Later(std::chrono::milliseconds(0), [self](bool) {
        self->Stop({Error::Canceled, "the watch was canceled"});
      });
  }

 private:
  struct OpTag : Tag {
    WatchStream* owner = nullptr;
    void (WatchStream::*fn)(bool) = nullptr;
    std::shared_ptr<WatchStream> hold;  // keeps the stream alive while pending
    void Proceed(bool ok) override {
      // The reference is moved out first, because `fn` may issue the same tag again and set `hold`
      // anew. The local one keeps the stream alive until `fn` returns.
      auto keep = std::move(hold);
      (owner->*fn)(ok);
    }
  };

  // Counts and arms a tag just before its operation starts. A false return means that no
  // completion will come, so the caller must carry on as if the operation had failed. Each tag
  // serves one pending operation at a time.
  bool Issue(OpTag& tag, void (WatchStream::*fn)(bool)) {
    auto impl = impl_.lock();
    if (!impl || !impl->RegisterMore()) return false;
    tag.owner = this;
    tag.fn = fn;
    tag.hold = shared_from_this();
    return true;
  }

  // Starts one connection with a new context and clears the state of the previous one. `ended_` is
  // tested because a cancel may have come during the reconnect delay.
  void Connect() {
    auto impl = impl_.lock();
    if (!impl || ended_) return End({Error::Canceled, "the watch was canceled"});
    ep_ = impl->Current();
    ctx_ = std::make_unique<grpc::ClientContext>();
    ctx_->AddMetadata("hasleader", "true");
    created_ = false;
    read_failed_ = false;
    finishing_ = false;
    writes_.clear();
    if (!impl->Register(ctx_.get())) return End({Error::Canceled, "the etcd client is closing"});
    // Register counted one tag: the start.
    start_.owner = this;
    start_.fn = &WatchStream::OnStarted;
    start_.hold = shared_from_this();
    stream_ = impl->endpoints[ep_].watch->PrepareAsyncWatch(ctx_.get(), &impl->cq);
    stream_->StartCall(&start_);
  }

  void OnStarted(bool ok) {
    // A stream that could not start takes the path of a failed read, which collects the status
    // with Finish.
    if (!ok) return OnReadDone(false);
    pb::WatchRequest r;
    auto* c = r.mutable_create_request();
    c->set_key(request_.key);
    c->set_range_end(request_.range_end);
    c->set_start_revision(next_revision_);
    c->set_progress_notify(request_.progress_notify);
    Send(std::move(r));
    // The first read is issued without waiting for the write; gRPC allows one read and one write
    // to be pending together.
    ReadNext();
  }

  void ReadNext() {
    if (!Issue(read_, &WatchStream::OnReadDone)) return OnReadDone(false);
    stream_->Read(&response_, &read_);
  }

  // gRPC allows only one pending write, so the front of the queue is the one in flight and the
  // rest wait for OnWriteDone.
  void Send(pb::WatchRequest r) {
    writes_.push_back(std::move(r));
    if (writes_.size() == 1) WriteFront();
  }
  void WriteFront() {
    if (!Issue(write_, &WatchStream::OnWriteDone)) {
      writes_.clear();
      return;
    }
    stream_->Write(writes_.front(), &write_);
  }
  void OnWriteDone(bool ok) {
    // The request stays in the queue until its write completes, which is how OnReadDone can tell
    // that a write is still pending.
    if (!writes_.empty()) writes_.pop_front();
    if (!ok) writes_.clear();
    if (!writes_.empty() && !read_failed_) return WriteFront();
    writes_.clear();
    // The read failed while this write was pending and left the finishing to it.
    if (read_failed_) FinishStream();
  }

  void OnReadDone(bool ok) {
    if (!ok) {
      read_failed_ = true;
      // The stream is finished only when no write is pending, since OnFinished destroys it.
      // Otherwise OnWriteDone takes over.
      if (writes_.empty()) FinishStream();
      return;
    }
    Handle(response_);
    if (!ended_)
      ReadNext();
    else if (ctx_)
      ctx_->TryCancel(), ReadNext();  // drain the stream to its end
  }

  // The order of the tests matters. A compaction answer can also be marked canceled, so it is
  // tested first and reaches OnCompacted with the revision to restart from, not OnEnded as a
  // refusal.
  void Handle(const pb::WatchResponse& r) {
    if (ended_) return;
    if (r.compact_revision() > 0) {
      ended_ = true;
      reported_end_ = true;
      handler_->OnCompacted(r.compact_revision());
      return;
    }
    if (r.canceled()) {
      ended_ = true;
      reported_end_ = true;
      handler_->OnEnded(
          {Error::Refused, impl_address() + ": watch canceled: " + r.cancel_reason()});
      return;
    }
    if (r.created()) {
      created_ = true;
      // The backoff starts over only once the server has confirmed the watcher, so an endpoint
      // that accepts connections and then drops them still meets growing delays.
      backoff_ = impl_options_backoff_min();
      return;
    }
    if (r.events_size() > 0) {
      std::vector<WatchEvent> events;
      events.reserve(r.events_size());
      for (const auto& e : r.events()) {
        WatchEvent out;
        out.type =
            e.type() == ::mvccpb::Event::DELETE ? WatchEvent::Type::Delete : WatchEvent::Type::Put;
        out.kv = FromPb(e.kv());
        events.push_back(std::move(out));
      }
      // A reconnect resumes just after the last event received: after events at revisions 7, 7 and
      // 9 it asks from 10, so none of them is delivered twice. It is set before the handler runs.
      next_revision_ = events.back().kv.mod_revision + 1;
      handler_->OnEvents(events);
      return;
    }
    // A progress report (see OnProgress: it moves no resume point).
    handler_->OnProgress(r.header().revision());
  }

  void FinishStream() {
    // The read and write paths both lead here, but a stream may be finished only once.
    if (finishing_) return;
    finishing_ = true;
    if (!Issue(finish_, &WatchStream::OnFinished)) return OnFinished(false);
    stream_->Finish(&status_, &finish_);
  }

  // Runs when no operation is pending any more. The context is unregistered before it is freed,
  // and the stream is freed before the context it uses.
  void OnFinished(bool) {
    auto impl = impl_.lock();
    if (impl) impl->Unregister(ctx_.get());
    stream_.reset();
    ctx_.reset();
    if (!impl || ended_ || impl->Stopping())
      return End({Error::Canceled, "the watch was canceled"});
    Failure f = Classify(status_, impl->endpoints[ep_].address, false);
    // A lasting refusal ends the watch; a transient fault goes on to reconnect.
    if (!f.transient && f.status.error != Error::None) return End(f.status);
    // The member went away or lost its leader: resume elsewhere.
    impl->Rotate(ep_);
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, impl->options.backoff_max);
    auto self = shared_from_this();
    impl->Later(delay, [self](bool ok) {
      ok ? self->Connect() : self->End({Error::Canceled, "the etcd client is closing"});
    });
  }

  // With a connection open the end is reported later, from OnFinished, when the stream has
  // drained; without one there is nothing to wait for. The first reason given is kept.
  void Stop(Status why) {
    if (ended_) return;
    ended_ = true;
    stop_reason_ = why;
    if (ctx_)
      ctx_->TryCancel();  // the read fails, then OnFinished ends it
    else
      End(why);  // between connections
  }

  // The single way to OnEnded, and it passes at most once. Handle sets `reported_end_` when it has
  // told the handler itself, so the drained stream adds no second report. A stored stop reason
  // goes before `why`.
  void End(Status why) {
    ended_ = true;
    if (reported_end_) return;
    reported_end_ = true;
    handler_->OnEnded(stop_reason_.ok() ? why : stop_reason_);
  }

  std::string impl_address() {
    auto impl = impl_.lock();
    return impl ? impl->endpoints[ep_].address : std::string();
  }
  std::chrono::milliseconds impl_options_backoff_min() {
    auto impl = impl_.lock();
    return impl ? impl->options.backoff_min : std::chrono::milliseconds(25);
  }

  // Held weakly, so a watch that its user keeps does not keep the client's internals alive.
  std::weak_ptr<Client::Impl> impl_;
  WatchRequest request_;
  WatchHandler* handler_;
  int64_t next_revision_;
  std::chrono::milliseconds backoff_;
  size_t ep_ = 0;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  pb::WatchResponse response_;
  grpc::Status status_;
  std::deque<pb::WatchRequest> writes_;
  OpTag start_, read_, write_, finish_;
  bool created_ = false;
  bool read_failed_ = false;
  bool finishing_ = false;
  bool ended_ = false;
  bool reported_end_ = false;
  Status stop_reason_;
};

// One keep-alive on its own short stream: write, read, close.
class KeepAliveOnce : public Tag {
 public:
  // Owns itself: each path ends with one call of `done` and then `delete this`, so it must be made
  // with new and not touched after Begin.
  KeepAliveOnce(Client::Impl* impl, size_t ep, int64_t id,
                std::function<void(const Status&, int64_t)> done)
      : impl_(impl), ep_(ep), done_(std::move(done)) {
    request_.set_id(id);
  }
  // The deadline covers the whole exchange, not each step.
  void Begin() {
    ctx_.set_deadline(After(impl_->options.request_timeout));
    if (!impl_->Register(&ctx_)) {
      done_({Error::Canceled, "the etcd client is closing"}, 0);
      delete this;
      return;
    }
    stream_ = impl_->endpoints[ep_].lease->PrepareAsyncLeaseKeepAlive(&ctx_, &impl_->cq);
    stream_->StartCall(this);
  }
  // The object is the tag of each step, and only one is pending at a time. In the good case
  // `step_` goes 1 write, 2 read, 3 half-close, 4 finish, 5 report. A failure before step 3 jumps
  // to 3, so the stream is still closed and its status collected.
  void Proceed(bool ok) override {
    if (!ok && step_ < 3)
      step_ = 3;  // broken: collect the status
    else
      ++step_;
    switch (step_) {
      case 1:
        return More([&] { stream_->Write(request_, this); });
      case 2:
        return More([&] { stream_->Read(&response_, this); });
      case 3:
        // Step 3 is reached with `ok` set only after a successful read, so this marks that an
        // answer arrived. Later failures of the closing steps do not matter then.
        if (ok) got_ = true;
        return More([&] { stream_->WritesDone(this); });
      case 4:
        return More([&] { stream_->Finish(&status_, this); });
      default:
        break;
    }
    impl_->Unregister(&ctx_);
    if (got_)
      done_(Status::Ok(), response_.ttl());
    else
      done_(Classify(status_, impl_->endpoints[ep_].address, impl_->Stopping()).status, 0);
    delete this;
  }

 private:
  // Counts the next step and starts it. The object may be deleted in here, so callers return at
  // once.
  template <class F>
  void More(F f) {
    if (!impl_->RegisterMore()) {
      // Closing: the queue drains without us; report now.
      impl_->Unregister(&ctx_);
      done_({Error::Canceled, "the etcd client is closing"}, 0);
      delete this;
      return;
    }
    f();
  }

  Client::Impl* impl_;
  size_t ep_;
  std::function<void(const Status&, int64_t)> done_;
  grpc::ClientContext ctx_;
  pb::LeaseKeepAliveRequest request_;
  pb::LeaseKeepAliveResponse response_;
  grpc::Status status_;
  std::unique_ptr<
      grpc::ClientAsyncReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>>
      stream_;
  int step_ = 0;
  bool got_ = false;
};

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Blocks until the pending callbacks have run. That is why callbacks can hold plain pointers to
// Impl, and why a client must not be destroyed from one of them.
Client::~Client() { impl_->Close(); }

const ClientOptions& Client::options() const { return impl_->options; }

// `done` gets an empty result when the status is an error. The request is copied into the callback
// that starts a call, so each retry sends the same one.
void Client::Range(RangeRequest request,
                   std::function<void(const salvo::etcd::Status&, RangeResult&)> done) {
  pb::RangeRequest r;
  r.set_key(request.key);
  r.set_range_end(request.range_end);
  r.set_revision(request.revision);
  r.set_limit(request.limit);
  r.set_keys_only(request.keys_only);
  r.set_serializable(request.serializable);
  impl_->Retried<pb::RangeResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.kv->PrepareAsyncRange(ctx, r, cq);
      },
      false,
      [done](const salvo::etcd::Status& s, pb::RangeResponse& resp) {
        RangeResult out;
        if (s.ok()) out = FromPb(resp);
        done(s, out);
      });
}

// Sent as a write: after a fault that leaves the outcome open it is not repeated but ends as
// Unknown, since a second run could meet its own changes in the compares.
void Client::Txn(TxnRequest request,
                 std::function<void(const salvo::etcd::Status&, TxnResult&)> done) {
  pb::TxnRequest r;
  for (const auto& c : request.compares) {
    auto* out = r.add_compare();
    out->set_key(c.key);
    out->set_result(pb::Compare::EQUAL);
    switch (c.target) {
      case Compare::Target::ModRevision:
        out->set_target(pb::Compare::MOD);
        out->set_mod_revision(c.number);
        break;
      case Compare::Target::Version:
        out->set_target(pb::Compare::VERSION);
        out->set_version(c.number);
        break;
      case Compare::Target::Value:
        out->set_target(pb::Compare::VALUE);
        out->set_value(c.value);
        break;
    }
  }
  for (const auto& op : request.success) ToPb(op, r.add_success());
  for (const auto& op : request.failure) ToPb(op, r.add_failure());
  impl_->Retried<pb::TxnResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.kv->PrepareAsyncTxn(ctx, r, cq);
      },
      true,
      [done](const salvo::etcd::Status& s, pb::TxnResponse& resp) {
        TxnResult out;
        if (s.ok()) {
          out.revision = resp.header().revision();
          out.succeeded = resp.succeeded();
          // Puts and deletes get an empty entry, so ranges[i] belongs to operation i of the branch
          // that ran.
          for (const auto& op : resp.responses())
            out.ranges.push_back(op.has_response_range() ? FromPb(op.response_range())
                                                         : RangeResult{});
        }
        done(s, out);
      },
      request.timeout);
}

// Repeated like a read, since compacting to the same revision again changes nothing. `physical`
// makes etcd answer only once the old data has really been removed.
void Client::Compact(int64_t revision, std::function<void(const salvo::etcd::Status&)> done) {
  pb::CompactionRequest r;
  r.set_revision(revision);
  r.set_physical(true);
  impl_->Retried<pb::CompactionResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.kv->PrepareAsyncCompact(ctx, r, cq);
      },
      false,
      [done](const salvo::etcd::Status& s, pb::CompactionResponse&) {
        // Compacting to a revision already compacted (a retry) is done.
        done(s.error == Error::Compacted ? Status::Ok() : s);
      });
}

// No id is sent, so etcd chooses one. Id and ttl are 0 on failure, and the granted ttl may differ
// from the one asked for, so callers should use the returned value.
void Client::LeaseGrant(int64_t ttl_seconds,
                        std::function<void(const salvo::etcd::Status&, int64_t, int64_t)> done) {
  pb::LeaseGrantRequest r;
  r.set_ttl(ttl_seconds);
  impl_->Retried<pb::LeaseGrantResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.lease->PrepareAsyncLeaseGrant(ctx, r, cq);
      },
      false,
      [done](const salvo::etcd::Status& s, pb::LeaseGrantResponse& resp) {
        // The response has an error field of its own, so an OK call can still carry a refusal.
        if (s.ok() && !resp.error().empty()) return done({Error::Refused, resp.error()}, 0, 0);
        done(s, s.ok() ? resp.id() : 0, s.ok() ? resp.ttl() : 0);
      });
}

// One attempt on the current endpoint, with neither retry nor rotation; repeating it is up to the
// caller.
void Client::LeaseKeepAliveOnce(int64_t id,
                                std::function<void(const salvo::etcd::Status&, int64_t)> done) {
  (new KeepAliveOnce(impl_.get(), impl_->Current(), id, std::move(done)))->Begin();
}

void Client::LeaseRevoke(int64_t id, std::function<void(const salvo::etcd::Status&)> done) {
  pb::LeaseRevokeRequest r;
  r.set_id(id);
  impl_->Retried<pb::LeaseRevokeResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.lease->PrepareAsyncLeaseRevoke(ctx, r, cq);
      },
      false,
      [done](const salvo::etcd::Status& s, pb::LeaseRevokeResponse&) {
        // Revoking a lease that is gone (a retry, or it expired) leaves it gone.
        done(s.error == Error::Refused && s.message.find("not found") != std::string::npos
                 ? Status::Ok()
                 : s);
      });
}

// No member id is set, which etcd takes as all members. The names passed on are those of the
// protobuf enum, such as NOSPACE; on failure the list is empty.
void Client::Alarm(AlarmAction action, bool nospace,
                   std::function<void(const salvo::etcd::Status&, std::vector<std::string>)> done) {
  pb::AlarmRequest r;
  r.set_action(action == AlarmAction::Get        ? pb::AlarmRequest::GET
               : action == AlarmAction::Activate ? pb::AlarmRequest::ACTIVATE
                                                 : pb::AlarmRequest::DEACTIVATE);
  r.set_alarm(nospace ? pb::NOSPACE : pb::NONE);
  impl_->Retried<pb::AlarmResponse>(
      [r](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.maintenance->PrepareAsyncAlarm(ctx, r, cq);
      },
      false,
      [done](const salvo::etcd::Status& s, pb::AlarmResponse& resp) {
        std::vector<std::string> raised;
        for (const auto& a : resp.alarms()) raised.push_back(pb::AlarmType_Name(a.alarm()));
        done(s, raised);
      });
}

// Asks exactly the endpoint given, with no retry, because an answer from another member would be
// about the wrong one. An index out of range is refused on the caller's thread.
void Client::GetMemberStatus(size_t endpoint,
                             std::function<void(const salvo::etcd::Status&, MemberStatus&)> done) {
  if (endpoint >= impl_->endpoints.size()) {
    MemberStatus none;
    return done({Error::Refused, "no such endpoint"}, none);
  }
  std::string address = impl_->endpoints[endpoint].address;
  Impl* impl = impl_.get();
  impl_->Unary<pb::StatusResponse>(
      endpoint,
      [](Impl::Endpoint& e, grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return e.maintenance->PrepareAsyncStatus(ctx, pb::StatusRequest(), cq);
      },
      [done, address, impl](const grpc::Status& s, pb::StatusResponse& resp) {
        MemberStatus out;
        if (!s.ok()) return done(Classify(s, address, impl->Stopping()).status, out);
        out.member_id = resp.header().member_id();
        out.leader = resp.leader();
        out.raft_term = resp.raftterm();
        out.revision = resp.header().revision();
        out.version = resp.version();
        done(Status::Ok(), out);
      },
      std::chrono::milliseconds(0));
}

void Client::RunAfter(std::chrono::milliseconds delay, std::function<void(bool)> fn) {
  impl_->Later(delay, std::move(fn));
}

// The handler is kept as a plain pointer and must outlive its final call, OnEnded or OnCompacted.
// Dropping the returned pointer does not stop the watch, because pending operations hold the
// stream; Cancel does.
std::shared_ptr<Watch> Client::StartWatch(WatchRequest request, WatchHandler* handler) {
  auto w = std::make_shared<WatchStream>(impl_, std::move(request), handler);
  w->Begin();
  return w;
}

}  // namespace salvo::etcd
