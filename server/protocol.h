// Decoding requests and encoding answers and events of the /db WebSocket
// protocol (docs/protocol.md, versions 1 and 2).
//
// DecodeRequest takes untrusted frames: every failure is a value with an
// error code and message, never an exception or an assert. It checks paths
// with tree/path.h and values with tree/value_json.h.
//
// Thread-safe (pure functions).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"
#include "platform/status.h"

namespace salvo::server {

// The newest version this server speaks; it speaks every one from 1 up.
inline constexpr int kProtocolVersion = 2;

enum class Op { Auth, Get, Update, Remove, Push, Listen, Unlisten, OnDisconnect, CancelOnDisconnect };
const char* OpName(Op op);

// Limits of version 2's fields.
inline constexpr std::size_t kMaxWriteIdBytes = 64;
inline constexpr std::size_t kMaxConditions = 16;
inline constexpr std::size_t kMaxFields = 32;

// One condition of a conditional update: the node at `keys` (the full path,
// already checked) must hold `value` (normalized; null: absent).
struct Condition {
  std::vector<std::string> keys;
  Value value;
};

struct Request {
  Op op = Op::Get;
  boost::json::value id;          // an int64 or a string, echoed back
  std::string path;               // as sent; valid for get/update/remove/push/listen
  std::vector<std::string> keys;  // the path's keys
  std::string token;              // auth
  bool has_value = false;         // update always; push when given
  Value::Map value;               // update, push
  int64_t listen = 0;             // unlisten
  int protocol = 1;               // auth: the version asked for
  // Version 2 only (left empty on a version-1 connection):
  std::string wid;                    // a write's id; "" when none was given
  bool has_if = false;                // update: conditional
  std::vector<Condition> conditions;  // update with "if"
  bool remove = false;                // ondisconnect: a removal rather than an update
  bool has_path = false;              // cancel_ondisconnect: only the registrations at `path`
  std::optional<ChildFilter> where;   // get with "where" (and "fields"): the children that pass
};

// Error codes of the protocol: those the clients and the tree share
// (platform/status.h), and the server's own.
namespace code {
using namespace ::salvo::status_code;
inline constexpr const char* kBadRequest = "bad_request";
inline constexpr const char* kUnknownOp = "unknown_op";
inline constexpr const char* kUnsupportedProtocol = "unsupported_protocol";
inline constexpr const char* kUnauthenticated = "unauthenticated";
inline constexpr const char* kAlreadyAuthenticated = "already_authenticated";
inline constexpr const char* kPermissionDenied = "permission_denied";
inline constexpr const char* kTooManyListeners = "too_many_listeners";
inline constexpr const char* kTooManyOnDisconnect = "too_many_ondisconnect";
inline constexpr const char* kRecordTooLarge = "record_too_large";
inline constexpr const char* kQuotaExceeded = "quota_exceeded";
inline constexpr const char* kStorageFull = "storage_full";
inline constexpr const char* kInternal = "internal";
}  // namespace code

struct ProtocolError {
  const char* code = code::kInternal;
  std::string message;
};

struct Decoded {
  std::optional<Request> request;  // set on success
  boost::json::value id;           // on failure: the request's id if it was usable, else null
  ProtocolError error;
};

// `protocol` is the version the connection authenticated with (1 before
// auth): version 1 ignores the version-2 fields and knows no version-2 op.
Decoded DecodeRequest(std::string_view frame, int protocol = 1);

// Whether an error counts as the client sending garbage (towards the
// disconnect limit) rather than an ordinary refusal.
bool IsMisuse(const char* code);

std::string EncodeOk(const boost::json::value& id, boost::json::object fields = {});
// An answer from its result fields ("ok", "error", ...), under `id`.
std::string EncodeResult(const boost::json::value& id, const boost::json::object& result);
boost::json::object ResultError(const char* code, std::string_view message);
std::string EncodeError(const boost::json::value& id, const char* code, std::string_view message);
std::string EncodeEvent(int64_t listen, const Value& value);
std::string EncodeEventError(int64_t listen, const char* code, std::string_view message);

// How many keys deep a written map reaches below the node it is written at
// (a map of plain values is 1).
std::size_t WriteDepth(const Value::Map& m);

}  // namespace salvo::server
