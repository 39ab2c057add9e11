// Waiting for one asynchronous call of the etcd client, for the blocking
// callers of the accounts service (its worker pool).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "store_etcd/client.h"

namespace salvo::server {

// Starts a call with `start(done)` and waits for its answer, at most
// `limit`; a late answer is dropped. Unavailable when none came in time.
template <class Result, class Start>
etcd::Status Await(Start start, std::chrono::milliseconds limit, Result* out) {
  auto p = std::make_shared<std::promise<std::pair<etcd::Status, Result>>>();
  auto f = p->get_future();
  start([p](const etcd::Status& s, Result& r) { p->set_value({s, std::move(r)}); });
  if (f.wait_for(limit) != std::future_status::ready)
    return {etcd::Error::Unavailable, "etcd did not answer within " + std::to_string(limit.count()) + " ms"};
  auto [s, r] = f.get();
  *out = std::move(r);
  return s;
}

// "what: ErrorName: etcd's words", for the log and errors.
inline std::string Describe(const char* what, const etcd::Status& s) {
  return std::string(what) + ": " + etcd::ErrorName(s.error) + ": " + s.message;
}

}  // namespace salvo::server
