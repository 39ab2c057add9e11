// The server's limits, all on by default (docs/protocol.md lists them; every
// one can be set with `salvo-server --limit NAME=VALUE`).
#pragma once

#include <chrono>
#include <cstddef>

namespace salvo::server {

struct Limits {
  std::size_t max_frame_bytes = 262144;
  std::size_t max_listeners_per_connection = 256;
  std::size_t max_unanswered_per_connection = 64;
  std::size_t max_queued_bytes_per_connection = 16u << 20;
  // Outgoing data queued on all connections together (shared event values
  // counted once). Past it, a connection that has fallen behind by
  // `behind_bytes` is closed (1008) when more is queued for it.
  std::size_t max_queued_bytes_total = 256u << 20;
  std::size_t behind_bytes = 256u << 10;
  std::size_t max_connections = 4096;
  // WebSocket connections of one client address, and of one account (counted
  // when the connection authenticates).
  std::size_t max_connections_per_address = 256;
  std::size_t max_connections_per_account = 8;
  // TCP connections still speaking HTTP (not upgraded): idle or slow ones hold
  // a socket each until their timeout, so they are bounded on their own, in
  // total and per client address.
  std::size_t max_http_connections = 1024;
  std::size_t max_http_connections_per_address = 64;
  int max_misuse = 10;  // bad requests before a connection is closed (1008)
  std::chrono::seconds auth_timeout{30};
  std::chrono::seconds ws_idle_timeout{300};
  // To receive a request's headers (and the TLS handshake before the first
  // one), also the most an idle kept-alive connection waits for its next one.
  std::chrono::seconds http_header_timeout{10};
  std::chrono::seconds http_timeout{30};  // to read the body once the headers are in
  // To send one answer: a large file (the program is most of a megabyte) to a
  // phone on a slow network takes longer than reading a request may.
  std::chrono::seconds http_send_timeout{180};
  std::size_t max_http_body = 16384;
  std::size_t max_http_header = 8192;

  // Accounts.
  int max_signups_per_peer = 30;  // per signup_window
  std::chrono::seconds signup_window{600};
  // Sign-in attempts from one address, whatever their outcome, and successful
  // sign-ins of one account, per signin_window.
  int max_signins_per_address = 60;
  int max_signins_per_account = 10;
  std::chrono::seconds signin_window{600};
  // Failed sign-ins that cost nothing, per (e-mail, address) and per address,
  // over failure_window; after them each attempt waits 2^(excess) seconds
  // after the last failure, at most failure_max_delay.
  int free_failures_per_email_address = 5;
  int free_failures_per_address = 20;
  std::chrono::seconds failure_window{900};
  std::chrono::seconds failure_max_delay{300};
  // Password-hashing jobs (sign-up, sign-in, delete) running or queued, in
  // total and for one address.
  int max_hashing_queued = 64;
  int max_hashing_per_address = 4;
  std::size_t max_tokens_per_account = 10;  // live tokens; the oldest go first
  // Memory the counters of the account limits may take, all tables together.
  std::size_t limiter_memory_bytes = 16u << 20;
  // On-disconnect writes: how long a connection must be gone (its account
  // not back) before they are performed, and how many one connection holds.
  std::chrono::milliseconds ondisconnect_grace{30000};
  std::size_t max_ondisconnect_per_connection = 16;
  // Write ids remembered per account: every one of the last
  // `min_write_ids` and every one younger than `write_id_age`, but never
  // more than `max_write_ids`.
  std::size_t min_write_ids = 1024;
  std::chrono::seconds write_id_age{600};
  std::size_t max_write_ids = 8192;
  // Stored data (leaves' paths and values, see TreeStore::LeafBytes): per
  // record (Users/<u>, Rooms/<r>, ...) and per account (the records it owns:
  // its own Users and AcceptedInvites entries, the rooms it hosts with their
  // OrtakDB and Invites records).
  std::size_t max_record_bytes = 1u << 20;
  std::size_t max_account_bytes = 8u << 20;
};

}  // namespace salvo::server
