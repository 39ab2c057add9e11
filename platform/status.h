// One result type for the engine, the database interface and the tree: ok,
// or an error with one of the wire protocol's codes (docs/protocol.md:
// "invalid_path", "invalid_value", "permission_denied", "unavailable", ...)
// and a message for people. A default Status is ok.
#pragma once

#include <string>
#include <utility>

namespace salvo {

struct Status {
  std::string code;     // "" when ok
  std::string message;  // for people; "" when ok

  bool ok() const { return code.empty(); }
  static Status Ok() { return {}; }
  static Status Error(std::string code, std::string message) {
    return Status{std::move(code), std::move(message)};
  }
  // "code: message", or "ok".
  std::string ToString() const { return ok() ? "ok" : message.empty() ? code : code + ": " + message; }

  friend bool operator==(const Status&, const Status&) = default;
};

// The protocol's codes used outside salvo-server itself: those the tree
// gives, those of the accounts service, and the general ones the engine's
// own results use (a malformed design is an invalid argument, a missing
// one is not found).
namespace status_code {
inline constexpr const char* kInvalidPath = "invalid_path";
inline constexpr const char* kInvalidValue = "invalid_value";
inline constexpr const char* kInvalidArgument = "invalid_argument";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kInvalidEmail = "invalid_email";
inline constexpr const char* kInvalidPassword = "invalid_password";
inline constexpr const char* kEmailTaken = "email_taken";
inline constexpr const char* kWrongCredentials = "wrong_credentials";
inline constexpr const char* kInvalidToken = "invalid_token";
}  // namespace status_code

}  // namespace salvo
