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
  // The way on once the database is ready: an account kept on this device by
  // an earlier run goes on to the lobby (the log-in clean-ups, then
  // AutoLogin); without one, the "Login" screen.
  void ResumeOrLogIn();
  // Asks for the signed-in account's deletion, without waiting.
  void DeleteUser();

  // What the player is told about the way in: the last failure in plain
  // words (or a note such as "Signing up…"), for the log-in and sign-up
  // screens to show beside their fields. `notice_count` grows with every new
  // notice, so a screen sees a repeated one too.
  const std::string& notice() const { return notice_; }
  int notice_count() const { return notice_count_; }
  void Notify(std::string text);

 private:
  std::string notice_;
  int notice_count_ = 0;
  // Fills the references if the component has not started yet.
  void Bind();
};

// The plain words for a failed sign-up or log-in, from the accounts service's
// message.
std::string PlainAuthProblem(const std::string& message, bool signing_in);

// The generated e-mail address: a letter from "a" to "e", a number from
// 100000000 up to (not including) 999999999, "@", `domain`.
std::string MakeSignupEmail(Engine& engine, const std::string& domain);

// Shows the accounts service's notices in a text of the screen.
class NoticeLine {
 public:
  void Show(AuthManager* auth, Text* line, bool fresh_only);

 private:
  int shown_ = -1;
};

class Login : public Component {
  SALVO_COMPONENT(Login)

 public:
  TextInput* emailForm = nullptr;
  TextInput* passwordForm = nullptr;
  Button* loginButtonForm = nullptr;
  AuthManager* auth = nullptr;
  UserData* user = nullptr;
  Text* errorText = nullptr;  // beside the fields: what went wrong

  void Describe(Describer& d) override;
  void Start() override;
  void Update() override;

  void DoLogin();
  void InfoyaGit();
  void QuitFromApp();
  // The way in for a player without an account: the sign-up screen.
  void NewPlayer();

 private:
  NoticeLine notices_;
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
  Text* errorText = nullptr;  // beside the name: what went wrong

  void Describe(Describer& d) override;
  void Start() override;
  void Update() override;

  void DoSignup();
  void GirisEkranaGit();
  void QuitFromApp();

 private:
  void Ask();  // DoSignup's work; the notice it leaves shows at once
  NoticeLine notices_;
  bool told_unreachable_ = false;
};

}  // namespace salvo
