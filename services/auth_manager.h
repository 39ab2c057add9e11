// Accounts: `AuthManager` (single instance) over the e-mail-and-password
// accounts service, and the two screens that use it, `Login` and `Signup`.
//
// The player only types a user name: sign-up makes up the e-mail address
// (a letter a-e, nine digits, "@", the configured domain) and uses the one
// configured password of generated accounts (build settings). Nothing about
// the account is stored on the device. Both paths end in the lobby.
#pragma once

#include <string>

#include "platform/auth.h"
#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class DBManager;
class UserData;
class RoomData;

class AuthManager : public Singleton<AuthManager> {
  SALVO_COMPONENT(AuthManager)

 public:
  // A sign-up or log-in is on its way (or has succeeded and its screen is
  // about to change): the forms' buttons do nothing meanwhile. A fresh form
  // (its screen started) or a failure clears it.
  bool requestPending = false;

  Auth* auth = nullptr;
  DBManager* DB = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;

  void Describe(Describer& d) override;
  void Start() override;

  // Creates the account; on success the user record (DBManager.CreateUser).
  void Signup(const std::string& username, const std::string& email, const std::string& password);
  // Signs in; on failure loads "Signup"; on success clears what an earlier run
  // of the account left and reads the user record.
  void Login(const std::string& email, const std::string& password);
  void AutoLogin(const std::string& userId);
  // Asks for the signed-in account's deletion, without waiting.
  void DeleteUser();

 private:
  // Fills the references if the component has not started yet.
  void Bind();
};

// The generated e-mail address: a letter from "a" to "e", a number from
// 100000000 up to (not including) 999999999, "@", `domain`.
std::string MakeSignupEmail(Engine& engine, const std::string& domain);

class Login : public Component {
  SALVO_COMPONENT(Login)

 public:
  TextInput* emailForm = nullptr;
  TextInput* passwordForm = nullptr;
  Button* loginButtonForm = nullptr;
  AuthManager* auth = nullptr;
  UserData* user = nullptr;

  void Describe(Describer& d) override;
  void Start() override;

  void DoLogin();
  void InfoyaGit();
  void QuitFromApp();
};

class Signup : public Component {
  SALVO_COMPONENT(Signup)

 public:
  TextInput* usernameForm = nullptr;
  Button* signupButtonForm = nullptr;
  Button* LogoutButtonForm = nullptr;
  Button* BackButtonForm = nullptr;
  AuthManager* auth = nullptr;
  UserData* user = nullptr;

  void Describe(Describer& d) override;
  void Start() override;

  void DoSignup();
  void GirisEkranaGit();
  void QuitFromApp();
};

}  // namespace salvo
