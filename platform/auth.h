// The e-mail-and-password authentication service: create an account, sign in,
// the signed-in account and its user id, delete the signed-in account.
//
// The last account created or signed in is the signed-in one. Completions run
// on the game's frame loop, one at a time, never inline inside the call. A
// signed-in account is what the database uses to identify the player (its
// token goes with every request).
//
// Staying signed in: the backend keeps the signed-in account's token in the
// device's storage (the browser's localStorage, a file natively, a device
// name in the in-process database) from a successful CreateUser or SignIn
// until DeleteCurrentUser succeeds or the server refuses the token. A later
// run on the same device resumes it with RestoreKeptUser, without asking for
// the password.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/database.h"
#include "platform/status.h"

namespace salvo {

struct AuthUser {
  std::string uid;
  std::string email;
};

struct AuthResult {
  Outcome outcome = Outcome::Incomplete;
  AuthUser user;  // when Completed
  // When Faulted: the protocol's code ("invalid_email", "invalid_password",
  // "email_taken", "wrong_credentials", "invalid_token", "unavailable" when
  // the server could not be asked, ...) and the message the player is shown.
  Status status;
};

using AuthDone = std::function<void(const AuthResult&)>;

class Auth {
 public:
  virtual ~Auth() = default;
  virtual void CreateUser(const std::string& email, const std::string& password, AuthDone done) = 0;
  virtual void SignIn(const std::string& email, const std::string& password, AuthDone done) = 0;
  // Resumes the account kept on this device by an earlier run. Completed with
  // the account once the server accepted the token (it is then the
  // signed-in account); Faulted with message "no kept account" (nothing
  // kept) or "session expired" (the kept token was refused and is
  // forgotten), both "invalid_token", or the reason the server could not be
  // asked (the token is kept; the caller may retry).
  virtual void RestoreKeptUser(AuthDone done) = 0;
  virtual std::optional<AuthUser> CurrentUser() const = 0;
  // Asks for the signed-in account to be deleted. Returns false, and asks for
  // nothing, when no request can be made (no account is signed in).
  virtual bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) = 0;

  // Stops the service for good: from this call on no completion, report or
  // change of it reaches the dispatcher it was built on, not even one already
  // queued, and later calls do nothing. The engine stops every service before
  // it tears down, so a service that outlives it never touches it.
  virtual void Stop() = 0;
};

}  // namespace salvo
