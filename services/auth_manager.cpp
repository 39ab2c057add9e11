#include "services/auth_manager.h"

#include "game/build_settings.h"
#include "platform/kvstore.h"
#include "services/db_manager.h"
#include "services/game_state.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

// ---- AuthManager ----

void AuthManager::Describe(Describer& d) {
  d.Field("DB", DB);
  d.Field("user", user);
  d.Field("room", room);
}

void AuthManager::Start() {
  auth = &engine().auth();
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
}

void AuthManager::Bind() {
  if (!auth) auth = &engine().auth();
  if (!DB) DB = DBManager::Instance(engine());
  if (!user) user = UserData::Instance(engine());
  if (!room) room = RoomData::Instance(engine());
}

void AuthManager::Signup(const std::string& username, const std::string& email,
                         const std::string& password) {
  Bind();
  if (requestPending) return;  // a second tap while the first is on its way
  requestPending = true;
  auth->CreateUser(email, password, [this, username](const AuthResult& r) {
    // A failed or cancelled sign-up leaves the player on the sign-up screen,
    // free to try again.
    if (r.outcome != Outcome::Completed) {
      requestPending = false;
      return;
    }
    user->userId = r.user.uid;
    if (DB) DB->CreateUser(username);
  });
}

void AuthManager::Login(const std::string& email, const std::string& password) {
  Bind();
  if (requestPending) return;  // a second tap while the first is on its way
  requestPending = true;
  auth->SignIn(email, password, [this](const AuthResult& r) {
    if (r.outcome != Outcome::Completed) requestPending = false;
    if (r.outcome == Outcome::Faulted) return engine().LoadScreen("Signup");
    if (r.outcome != Outcome::Completed) return;
    user->userId = r.user.uid;
    if (!DB) return;
    // What an earlier run of this account left behind, then the user record.
    DB->FindTheRoomVeSil(user->userId);
    DB->VarsaAcceptedInvitesSil(user->userId);
    DB->FindTheInviteVeSil(user->userId);
    DB->GetUserInformation();
  });
}

void AuthManager::AutoLogin(const std::string& userId) {
  Bind();
  user->userId = userId;
  if (DB) DB->GetUserInformation();
  engine().LoadScreen("Lobby");
}

void AuthManager::DeleteUser() {
  Bind();
  if (!auth->DeleteCurrentUser()) engine().LogWarning("auth.CurrentUser.DeleteAsync()  Hatası..");
}

std::string MakeSignupEmail(Engine& engine, const std::string& domain) {
  static const char kLetters[] = {'a', 'b', 'c', 'd', 'e'};
  const char letter = kLetters[engine.RandomRange(0, 5)];
  const int number = engine.RandomRange(100000000, 999999999);
  return std::string(1, letter) + std::to_string(number) + "@" + domain;
}

// ---- Login ----

void Login::Describe(Describer& d) {
  d.Field("emailForm", emailForm);
  d.Field("passwordForm", passwordForm);
  d.Field("loginButtonForm", loginButtonForm);
  d.Field("auth", auth);
  d.Field("user", user);
  d.Method("DoLogin", [this] { DoLogin(); });
  d.Method("InfoyaGit", [this] { InfoyaGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void Login::Start() {
  auth = AuthManager::Instance(engine());
  user = UserData::Instance(engine());
  if (user) user->gameState = GameState::Login;
  if (auth) auth->requestPending = false;  // a fresh form
  if (loginButtonForm) loginButtonForm->OnPress([this] { DoLogin(); });
}

void Login::DoLogin() {
  if (!auth) return;
  auth->Login(emailForm ? emailForm->text() : std::string(),
              passwordForm ? passwordForm->text() : std::string());
}

void Login::InfoyaGit() { engine().LoadScreen("Info"); }

void Login::QuitFromApp() {
  engine().store().DeleteAll();
  engine().Quit();
}

// ---- Signup ----

void Signup::Describe(Describer& d) {
  d.Field("usernameForm", usernameForm);
  d.Field("signupButtonForm", signupButtonForm);
  d.Field("LogoutButtonForm", LogoutButtonForm);
  d.Field("BackButtonForm", BackButtonForm);
  d.Field("auth", auth);
  d.Field("user", user);
  d.Method("DoSignup", [this] { DoSignup(); });
  d.Method("GirisEkranaGit", [this] { GirisEkranaGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void Signup::Start() {
  auth = AuthManager::Instance(engine());
  user = UserData::Instance(engine());
  if (auth) auth->requestPending = false;  // a fresh form
}

void Signup::DoSignup() {
  if (!auth || !usernameForm) return;
  const std::string name = usernameForm->text();
  if (name.empty()) return;
  auth->Signup(name, MakeSignupEmail(engine(), settings::kEmailDomain), settings::kSignupPassword);
}

void Signup::GirisEkranaGit() { engine().LoadScreen("GirisSayfasiFilo"); }

void Signup::QuitFromApp() {
  engine().store().DeleteAll();
  engine().Quit();
}

}  // namespace salvo
