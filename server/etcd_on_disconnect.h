// On-disconnect writes kept in etcd, so that a live frontend performs those
// of one that died.
//
// Keys, beside the tree (BASE is the store prefix without its "/"):
//
//   BASE-ondisconnect/<run>/<number>  one registration: {"uid", "path",
//                                      "remove", "value"}; no lease
//   BASE-signed-in/<uid>              the run that last signed the account in;
//                                      on that run's leftover lease
//   BASE-takeover/<run>               the live run that took over a vanished
//                                      run's registrations; on the taker's
//                                      liveness lease
//
// where <run> is "<frontend>/<lease>" (FrontendLease). A registration is
// written when it is registered (answered once etcd has it) and deleted when
// it is cancelled or performed.
//
// Cancelling by a sign-in, across frontends: a sign-in writes the account's
// `signed-in` key. When the grace of a pending registration ends, the
// frontend performing it reads that key: if another run signed the account
// in after the registration became pending (the key's mod_revision is above
// the registration's `since`), the write is cancelled. `since` is the
// revision the frontend's feed had reached when the connection ended; for
// the registrations of a vanished run, the last revision at which that run
// still proved alive (the rewrite of its entry, FrontendLease).
//
// Taking over: every `poll` the frontend lists the runs' entries and
// liveness keys. A run with an entry and no liveness key has vanished; the
// first live frontend whose guarded Txn creates its `takeover` key (only
// while there is none, only while the vanished run's liveness key is still
// absent and its entry unchanged) reads its registrations and hands them to
// the tree service, pending from then. Once the run has no registration
// left, the taker deletes its entry and the takeover key. Should the taker die
// meanwhile, its takeover key goes with its lease and another live frontend
// takes the run over again; the registrations are performed with write ids
// derived from their keys, so nothing is applied twice.
//
// Threads: every method from any thread; `done` callbacks and hand-overs go
// through `run_on`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/shared_tree.h"

namespace salvo::etcd {
class Client;
}

namespace salvo::server {

struct EtcdOnDisconnectOptions {
  std::string base;       // the store prefix without its "/"
  std::string run;        // this frontend's run, "<frontend>/<lease>"
  int64_t live_lease = 0;
  int64_t leftover_lease = 0;
  std::string live_prefix, entry_prefix;  // FrontendLease's
  std::chrono::milliseconds poll{1000};
};

class EtcdOnDisconnect {
 public:
  using Entry = SharedTree::OnDisconnectEntry;
  EtcdOnDisconnect(etcd::Client& client, EtcdOnDisconnectOptions options, SharedTree::Executor run_on,
                   std::function<void(std::vector<Entry>)> taken_over);
  ~EtcdOnDisconnect();
  EtcdOnDisconnect(const EtcdOnDisconnect&) = delete;
  EtcdOnDisconnect& operator=(const EtcdOnDisconnect&) = delete;

  // Starts looking for vanished runs.
  void Start();
  // Stops; no callback runs afterwards.
  void Stop();

  // A registration, with the request's write id at `id_key` (holding
  // `id_value`, on the leftover lease) unless that is empty: stored only
  // while the id is absent.
  void Store(int64_t number, Entry& entry, const std::string& id_key, const std::string& id_value,
             std::function<void(SharedTree::Stored)> done);
  void Drop(std::vector<std::string> keys, std::function<void(bool)> done);
  // A cancellation: drops `keys`, and with an `id_key` puts the request's
  // write id in the Txn that drops the last of them, only while the id is
  // absent. The keys before those go first, so an id stored means every key
  // is gone.
  void Cancel(std::vector<std::string> keys, const std::string& id_key, const std::string& id_value,
              std::function<void(SharedTree::Stored)> done);
  void Authenticated(const std::string& uid);
  void CancelledSince(const Entry& entry, std::function<void(std::optional<bool>)> done);

  // A registration's stored value, and back (false: not one).
  static std::string Encode(const Entry& entry);
  static bool Decode(const std::string& text, Entry* entry);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace salvo::server
