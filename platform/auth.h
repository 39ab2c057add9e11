// The e-mail-and-password authentication service: create an account, sign in,
// the signed-in account and its user id, delete the signed-in account.
//
// The last account created or signed in is the signed-in one. Completions run
// on the game's frame loop, one at a time. A signed-in account is what the
// database uses to identify the player (its token goes with every request).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/database.h"

namespace salvo {

struct AuthUser {
  std::string uid;
  std::string email;
};

struct AuthResult {
  Outcome outcome = Outcome::Incomplete;
  AuthUser user;         // when Completed
  std::string message;   // when Faulted: what went wrong
};

using AuthDone = std::function<void(const AuthResult&)>;

class Auth {
 public:
  virtual ~Auth() = default;
  virtual void CreateUser(const std::string& email, const std::string& password, AuthDone done) = 0;
  virtual void SignIn(const std::string& email, const std::string& password, AuthDone done) = 0;
  virtual std::optional<AuthUser> CurrentUser() const = 0;
  // Asks for the signed-in account to be deleted. Returns false, and asks for
  // nothing, when no request can be made (no account is signed in).
  virtual bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) = 0;
};

}  // namespace salvo
