/*
 * Builds a running server from its options, waits for a signal or a fatal error, and takes it down
 * again. Start opens the stores, then creates the I/O pool, the tree, the accounts and the shared
 * state, each handed some of the earlier ones, and opens the listener last. RunUntilSignal sleeps
 * until a signal handler or the fatal callback wakes it, then calls Stop. Stop drains the tree
 * while the pool still runs, and only then closes connections and threads; the destructor calls it
 * too and releases the parts in dependency order.
 */
#include "server/server.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "server/sqlite_account_store.h"
#include "server/accounts.h"
#include "server/disk_tree.h"
#ifdef SALVO_HAVE_ETCD
#include "server/etcd_account_store.h"
#include "server/etcd_sign_in_limiter.h"
#include "server/etcd_sign_up_limiter.h"
#include "server/etcd_tree.h"
#endif
#include "server/io_pool.h"
#include "server/listener.h"
#include "server/shared_state.h"
#include "server/tls_context.h"
#include "server/tree_service.h"

namespace salvo::server {
namespace net = boost::asio;
namespace fs = std::filesystem;

namespace {
// Shared by every Server in the process. Each waiter checks its own flags again on waking, so a
// wake meant for another does no harm.
std::mutex g_wake_mu;
std::condition_variable g_wake;
}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  // Returns at once if Start never finished or Stop has already run. The resets below also cope
  // with a half-built server, whose later members are still null.
  Stop();
  // Needed when Start failed after creating it, since Stop() then does nothing. After a normal
  // stop this is a second call.
  if (shared_) shared_->Stop();
  // The tree's strand belongs to the main context and goes first; handlers
  // still queued (holding sessions) go with the contexts.
  listener_.reset();
  // Atomic because the account store's deletion callback may load `state_` on another thread; from
  // here on it finds null and does nothing.
  std::atomic_store(&state_, std::shared_ptr<SharedState>());
  tree_.reset();
  pool_.reset();
  accounts_.reset();
}

// On failure the members built so far stay in place for the destructor to release.
bool Server::Start(std::string* error) {
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return false;
  }
  std::error_code fec;
  // A directory that already exists is not an error here.
  fs::create_directories(options_.data_dir, fec);
  if (fec) {
    *error = "cannot create " + options_.data_dir.string() + ": " + fec.message();
    return false;
  }
  std::string file = (options_.data_dir / "salvo.db").string();
  // Opened with either store. Without etcd the account store below opens the same file.
  disk_ = std::make_unique<DiskTree>();
  if (!disk_->Open(file, error)) return false;
  // Naming any etcd endpoint selects etcd for accounts, tree and limits alike. A build without it
  // refuses to start rather than fall back to local accounts.
  if (options_.etcd_endpoints.empty()) {
    auto accounts = std::make_unique<SqliteAccountStore>();
    if (!accounts->Open(file, error)) return false;
    account_store_ = std::move(accounts);
  } else {
#ifdef SALVO_HAVE_ETCD
    // Accounts shared by every frontend; a deletion through any of them ends
    // the account's connections here too.
    auto accounts = std::make_unique<EtcdAccountStore>(options_.etcd_endpoints, options_.store_prefix,
                                                       [this](const std::string& uid) {
                                                         // On the client's thread, while Start or ~Server may set state_.
                                                         if (auto s = std::atomic_load(&state_)) s->CloseAccount(uid);
                                                       });
    if (!accounts->Open(error)) return false;
    account_store_ = std::move(accounts);
#else
    *error = "this salvo-server was built without the etcd store";
    return false;
#endif
  }

  std::optional<fs::path> web_root;
  if (options_.web_dir) {
    web_root = fs::canonical(*options_.web_dir, fec);
    // The check of `fec` comes first: canonical fails on a path that does not exist, and this form
    // of is_directory can throw.
    if (fec || !fs::is_directory(*web_root)) {
      *error = "--web: " + options_.web_dir->string() + " is not a directory";
      return false;
    }
  }

  // Refuses exactly one of the two, so the test of tls_cert below is enough to dereference both.
  if (options_.tls_cert.has_value() != options_.tls_key.has_value()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (options_.tls_cert) {
    tls_ = std::make_unique<TlsContext>(*options_.tls_cert, *options_.tls_key);
    if (!tls_->Load(error)) return false;
  }
  std::vector<net::ip::address> proxies;
  for (const auto& p : options_.trusted_proxies) {
    boost::system::error_code aec;
    // Parses numeric addresses only; a host name is an error and is not looked up.
    proxies.push_back(net::ip::make_address(p, aec));
    if (aec) {
      *error = "--trusted-proxy: not an IP address: " + p;
      return false;
    }
  }

  // A commit's frames wake each thread that holds one of their connections:
  // a few threads, each carrying many connections, wake less often than one
  // per core, and the tree's work runs on them anyway.
  int threads = options_.io_threads > 0
                    ? options_.io_threads
                    : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, kDefaultIoThreads);
  // Without an explicit setting, one core gives 2 threads, and so does an unknown count, which
  // hardware_concurrency reports as 0. A setting above 0 is used as it is, past the upper bound
  // too.
  pool_ = std::make_unique<IoPool>(threads);
  // The server stops (RunUntilSignal returns).
  auto on_fatal = [this] {
    {
      // The flag changes under the waiter's mutex; otherwise the change and its notify could fall
      // between the waiter's check and its sleep, and be lost.
      std::lock_guard lock(g_wake_mu);
      fatal_ = true;
    }
    g_wake.notify_all();
  };
  if (!options_.etcd_endpoints.empty()) {
#ifdef SALVO_HAVE_ETCD
    EtcdTreeOptions eo;
    eo.endpoints = options_.etcd_endpoints;
    eo.prefix = options_.store_prefix;
    eo.frontend_id = options_.frontend_id;
    eo.max_txn_ops = options_.etcd_max_txn_ops;
    eo.lease_ttl = options_.frontend_lease;
    eo.leftover_ttl = options_.leftover_lease;
    // Others may be taking this frontend's work over: it stops.
    eo.on_lease_lost = on_fatal;
    // A fixed port names this server; one on any free port gets a name of its own.
    if (eo.frontend_id.empty()) {
      eo.frontend_id = options_.address + ":" + std::to_string(options_.port);
      if (options_.port == 0) {
        unsigned char rnd[6];
        randombytes_buf(rnd, sizeof rnd);
        // Two hex digits a byte, high half first: 0x3f appends "3f". Six bytes add twelve digits
        // after the port.
        for (unsigned char c : rnd) eo.frontend_id += "0123456789abcdef"[c >> 4], eo.frontend_id += "0123456789abcdef"[c & 15];
      }
    }
    // Checked before `eo` is moved into the tree.
    if (std::string e = EtcdTree::OptionsError(eo); !e.empty()) {
      *error = "--store etcd: " + e;
      return false;
    }
    shared_ = std::make_unique<EtcdTree>(std::move(eo));
#else
    *error = "this salvo-server was built without the etcd store";
    return false;
#endif
  }
  tree_ = std::make_unique<TreeService>(pool_->main(), *disk_, options_.limits, on_fatal, shared_.get());
  // Runs before the pool's threads start, so a failed load ends Start with no I/O thread running.
  if (!tree_->Load(error)) return false;
  // Sign-in and sign-up counts live where the accounts do: with several
  // frontends, in etcd.
  std::unique_ptr<SignInLimiter> limiter;
  // Both limiters stay null without etcd; with it they share one EtcdLimitCounts.
  std::unique_ptr<SignUpLimiter> signups;
#ifdef SALVO_HAVE_ETCD
  if (!options_.etcd_endpoints.empty()) {
    auto counts = std::make_shared<EtcdLimitCounts>(options_.etcd_endpoints, options_.store_prefix);
    limiter = std::make_unique<EtcdSignInLimiter>(counts, options_.limits);
    signups = std::make_unique<EtcdSignUpLimiter>(counts, options_.limits);
  }
#endif
  // Looks up `state_` when called, not now: the shared state is built next and needs the accounts
  // first.
  accounts_ = std::make_unique<Accounts>(*account_store_, options_.hash_threads, [this](const std::string& uid) {
    if (auto s = state_) s->CloseAccount(uid);
  }, options_.limits, std::move(limiter), std::move(signups));
  std::atomic_store(&state_, std::make_shared<SharedState>(options_.limits, *tree_, *accounts_, web_root, tls_.get(),
                                                           std::move(proxies)));

  boost::system::error_code ec;
  auto address = net::ip::make_address(options_.address, ec);
  if (ec) {
    *error = "not an IP address: " + options_.address;
    return false;
  }
  listener_ = std::make_shared<Listener>(*pool_, state_);
  // The last step that can fail; the pool's threads start only after it.
  if (!listener_->Open({address, options_.port}, error)) return false;
  listener_->Run();
  pool_->Run();
  // Stop does nothing until this is set.
  started_ = true;
  spdlog::info("salvo-server: listening on {}:{} ({}), data in {}{}, {} I/O threads", options_.address, port(),
               tls_ ? "HTTPS" : "HTTP", options_.data_dir.string(), shared_ ? ", the tree in etcd" : "", threads);
  return true;
}

// Asks the listener, as options_.port may be 0 for any free port. Gives 0 before there is a
// listener.
unsigned short Server::port() const { return listener_ ? listener_->port() : 0; }

// Loads into the same TlsContext that the shared state was given, so no pointer to it changes.
bool Server::ReloadTls(std::string* error) {
  if (!tls_) {
    *error = "TLS is not on";
    return false;
  }
  return tls_->Load(error);
}

// Needs a Start that succeeded, as it uses the pool and the tree. Returns 1 after a fatal error
// and 0 after a signal.
int Server::RunUntilSignal() {
  std::atomic<bool> signalled{false};
  net::signal_set signals(pool_->main(), SIGINT, SIGTERM);
  net::signal_set hangups(pool_->main(), SIGHUP);
  // A wait on a signal set completes once, so the handler calls this function again to hear the
  // next SIGHUP. It is a std::function so that the lambda can name itself.
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](const boost::system::error_code& ec, int) {
      // An error means the wait was cancelled; returning without waiting again ends the chain.
      if (ec) return;
      std::string error;
      if (!tls_)
        spdlog::info("salvo-server: SIGHUP: no TLS certificate to reload");
      else if (ReloadTls(&error))
        spdlog::info("salvo-server: SIGHUP: reloaded the TLS certificate and key");
      else
        spdlog::error("salvo-server: SIGHUP: {}; the certificate in use stays", error);
      await_hangup();
    });
  };
  await_hangup();
  // SIGUSR1: where the updates' time went since the last SIGUSR1 (the bench's window).
  net::signal_set reports(pool_->main(), SIGUSR1);
  std::function<void()> await_report = [&] {
    reports.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      tree_->LogStages();
      await_report();
    });
  };
  await_report();
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    spdlog::info("salvo-server: signal {}, stopping", sig);
    {
      std::lock_guard lock(g_wake_mu);
      signalled = true;
    }
    g_wake.notify_all();
  });
  {
    std::unique_lock lock(g_wake_mu);
    // If the fatal flag was set before this point, the predicate holds at once and nothing sleeps.
    g_wake.wait(lock, [&] { return signalled.load() || fatal_.load(); });
  }
  boost::system::error_code ec;
  signals.cancel(ec);
  hangups.cancel(ec);
  reports.cancel(ec);
  Stop();
  return fatal_ ? 1 : 0;
}

void Server::Stop() {
  // Lets the destructor call Stop again after RunUntilSignal has done so.
  if (!started_ || stopped_) return;
  stopped_ = true;
  listener_->Stop();
  // Every write taken so far gets committed and answered before anything
  // closes.
  std::promise<void> drained;
  // The pool must still be running here, since the tree's work runs on its threads.
  tree_->Drain([&] { drained.set_value(); });
  if (drained.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    spdlog::error("salvo-server: the store did not drain in time");
  // 1001 is the WebSocket close code for an endpoint that is going away.
  state_->CloseAll(1001, "server stopping");
  // Gives the connections up to three seconds to close, looking every 10 ms, then goes on with
  // whatever is left. The pool stops only afterwards, because closing needs its threads.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (state_->connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  accounts_->Stop();
  pool_->Stop();
  if (shared_) shared_->Stop();
  spdlog::info("salvo-server: stopped");
}

}  // namespace salvo::server
