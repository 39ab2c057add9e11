// Counts of the account limits kept in etcd, shared by every frontend of a
// cluster: the sign-in limits (etcd_sign_in_limiter.h) and the sign-up limit
// (etcd_sign_up_limiter.h) are both made of them.
//
// Each count is one key under "<prefix without "/">-accounts/limits/"
// (beside the accounts, out of the tree's feed), "<table>/<hex>", where hex
// is a SHA-256 of what it counts (an address, an e-mail address...), never
// the text itself. It holds {"count", "first", "last"} (milliseconds of the
// wall clock: the frontends' clocks are compared, so keep them in step, as
// NTP does) and is put on a lease of its window when its window starts, so
// etcd drops it when the window ends. Every increment is a transaction
// guarded by the key's mod_revision: one that loses a race reads the new
// count (the failure branch returns it) and tries again after a short random
// wait, so events counted at once on several frontends are all counted, and
// a capped count never passes its cap.
//
// Every call waits for etcd at most `timeout`; false (or NoAnswer) when it
// did not answer, and the caller decides with counts of its own.
//
// Threads: safe from any thread; calls block, so they belong on a worker
// pool, never on an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace salvo::etcd {
class Client;
}  // namespace salvo::etcd

namespace salvo::server {

class EtcdLimitCounts {
 public:
  using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

  struct Count {
    bool found = false;
    int count = 0;
    WallTime first, last;
    int64_t mod_revision = 0;
    int64_t lease = 0;
    // Whether it counts in a window of `window` at `now`.
    bool live(std::chrono::seconds window, WallTime now) const {
      return found && count > 0 && now - first < window;
    }
  };

  enum class Added { Counted, Full, NoAnswer };

  // `prefix` is the tree's ("salvo/"): the counts go under "salvo-accounts/limits/".
  EtcdLimitCounts(std::vector<std::string> endpoints, const std::string& prefix,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~EtcdLimitCounts();

  // The key of the count of `what` in `table`.
  std::string KeyOf(const std::string& table, const std::string& what) const;
  // The counts of `keys`, read at one revision; false when etcd did not answer.
  bool Read(const std::vector<std::string>& keys, std::vector<Count>* out);
  // Counts one event of `key` in a window of `window`. With a `cap`, only
  // while the key's window holds fewer than `cap` events: otherwise nothing
  // is counted, the answer is Full and `window_start` (if given) is when
  // that window began.
  Added Add(const std::string& key, std::chrono::seconds window, int cap = 0, WallTime* window_start = nullptr);
  bool Erase(const std::string& key);

  // Notes whether etcd answered, for the log: each change between answering
  // and not is logged once, naming `what` was being done.
  void Reached(bool ok, const char* what);

  static WallTime Now();

 private:
  const std::string root_;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<etcd::Client> client_;
  std::atomic<bool> out_of_reach_{false};
};

}  // namespace salvo::server
