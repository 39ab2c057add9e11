/*
 * Takes a player from a sign-up, a log-in or a kept account to the lobby and reports on screen how
 * that went. AuthManager sends the request to the accounts service; its callback puts the user id
 * into the shared UserData and hands over to DBManager, which handles the user record and loads
 * the lobby. The id has to be there first, because DBManager builds the record's path from it.
 * Login and Signup pass on what was typed and, through a NoticeLine, copy AuthManager's current
 * notice into their error text on each update.
 */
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

// Signup, Login, ResumeOrLogIn, AutoLogin and DeleteUser begin with this, so none of them depends
// on Start having run. A reference that is already set is kept.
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
  // Set before the service is called: if the answer came within the call, setting it afterwards
  // would undo the callback's clearing and leave the buttons dead.
  requestPending = true;
  // The escaped bytes are the UTF-8 ellipsis. NoticeLine::Show recognises a progress note by it,
  // so a new progress note needs it too.
  Notify("Signing up\xE2\x80\xA6");
  auth->CreateUser(email, password, [this, username](const AuthResult& r) {
    // A failed or cancelled sign-up leaves the player on the sign-up screen,
    // told why; pressing sign-up again tries again.
    if (r.outcome != Outcome::Completed) requestPending = false;
    if (r.outcome == Outcome::Faulted) return Notify(PlainAuthProblem(r.status.message, false));
    if (r.outcome != Outcome::Completed) return Notify("");
    // An empty notice wipes the progress note. requestPending stays true on success, so a tap
    // before the lobby loads starts no second account.
    Notify("");
    user->userId = r.user.uid;
    if (DB) DB->CreateUser(username);
  });
}

void AuthManager::Login(const std::string& email, const std::string& password) {
  Bind();
  if (requestPending) return;  // a second tap while the first is on its way
  requestPending = true;
  Notify("Logging in\xE2\x80\xA6");
  auth->SignIn(email, password, [this](const AuthResult& r) {
    if (r.outcome != Outcome::Completed) requestPending = false;
    if (r.outcome == Outcome::Faulted) {
      // The sign-up screen says why, and that a name is all a new account needs.
      Notify(PlainAuthProblem(r.status.message, true));
      return engine().LoadScreen("Signup");
    }
    if (r.outcome != Outcome::Completed) return Notify("");
    Notify("");
    user->userId = r.user.uid;
    if (!DB) return;
    // What an earlier run of this account left behind, then the user record.
    DB->FindTheRoomVeSil(user->userId);
    DB->VarsaAcceptedInvitesSil(user->userId);
    DB->FindTheInviteVeSil(user->userId);
    DB->GetUserInformation();
  });
}

void AuthManager::ResumeOrLogIn() {
  Bind();
  auth->RestoreKeptUser([this](const AuthResult& r) {
    if (r.outcome != Outcome::Completed) {
      // These messages are compared whole. "no kept account" is the ordinary case of nobody to
      // resume and leads to the log-in screen without a notice; a cancelled attempt does the same.
      if (r.outcome == Outcome::Faulted && r.status.message == "session expired")
        Notify("Your account has expired. Choose a name to play again.");
      else if (r.outcome == Outcome::Faulted && r.status.message != "no kept account")
        Notify(PlainAuthProblem(r.status.message, true));
      return engine().LoadScreen("Login");
    }
    // The clean-ups take the id from the result, because user->userId is not set until AutoLogin
    // below.
    if (DB) {
      // As after a log-in: what an earlier run of the account left behind.
      DB->FindTheRoomVeSil(r.user.uid);
      DB->VarsaAcceptedInvitesSil(r.user.uid);
      DB->FindTheInviteVeSil(r.user.uid);
    }
    AutoLogin(r.user.uid);
  });
}

// Does not wait for the user record, so the lobby can open before the name and score have been
// filled in.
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

void AuthManager::Notify(std::string text) {
  notice_ = std::move(text);
  ++notice_count_;
}

// Looks for lower-case fragments in a fixed order and the first match wins: a log-in message with
// both "network" and "password" is told as a connection problem.
std::string PlainAuthProblem(const std::string& message, bool signing_in) {
  auto has = [&](const char* part) { return message.find(part) != std::string::npos; };
  if (has("too many")) {
    // The wait, when the service gave it ("... 12 seconds ...").
    const auto digit = message.find_first_of("0123456789");
    if (digit != std::string::npos) {
      // In "wait 12 seconds" the first digit is at 5 and the next non-digit at 7, so substr(5, 2)
      // gives "12". If the digits end the message, the length becomes huge and substr stops at the
      // end.
      const std::string seconds = message.substr(digit, message.find_first_not_of("0123456789", digit) - digit);
      return "Too many attempts. Wait " + seconds + " seconds, then try again.";
    }
    return "Too many attempts. Wait a few minutes, then try again.";
  }
  if (has("cannot be reached") || has("unavailable") || has("busy") || has("timed out") || has("network"))
    return "The server cannot be reached. Check your connection, then try again.";
  // Left out for sign-up, where the player typed neither an e-mail address nor a password.
  if (signing_in && (has("wrong") || has("password") || has("no user") || has("e-mail") || has("email")))
    return "Wrong e-mail or password. New here? Just choose a name to play.";
  return std::string(signing_in ? "Could not log in" : "Could not sign up") + (message.empty() ? "" : ": " + message) +
         ". Please try again.";
}

// `shown_` is the count of the last notice handled. It starts at -1 and the count at 0, so a new
// screen's first call passes the equality test. Without a line nothing is marked, and the notice
// can still be shown later.
void NoticeLine::Show(AuthManager* auth, Text* line, bool fresh_only) {
  if (!auth || !line || auth->notice_count() == shown_) return;
  // A screen that starts shows a failure carried over from the screen before
  // it (a failed log-in), never a stale progress note.
  if (shown_ < 0 && fresh_only && auth->notice().find("\xE2\x80\xA6") != std::string::npos) {
    // Marked as handled without being written, so the next Update does not bring the stale note
    // back.
    shown_ = auth->notice_count();
    return;
  }
  shown_ = auth->notice_count();
  line->set_text(auth->notice());
}

std::string MakeSignupEmail(Engine& engine, const std::string& domain) {
  static const char kLetters[] = {'a', 'b', 'c', 'd', 'e'};
  // The upper bound is excluded, so the index is 0 to 4. Index 2 with number 123456789 gives
  // "c123456789@" and the domain.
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
  d.Field("errorText", errorText);
  d.Method("DoLogin", [this] { DoLogin(); });
  d.Method("InfoyaGit", [this] { InfoyaGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
  d.Method("NewPlayer", [this] { NewPlayer(); });
}

void Login::Start() {
  auth = AuthManager::Instance(engine());
  user = UserData::Instance(engine());
  if (user) user->gameState = GameState::Login;
  if (auth) auth->requestPending = false;  // a fresh form
  if (loginButtonForm) loginButtonForm->OnPress([this] { DoLogin(); });
  notices_.Show(auth, errorText, true);
}

void Login::Update() { notices_.Show(auth, errorText, false); }

void Login::NewPlayer() { engine().LoadScreen("Signup"); }

void Login::DoLogin() {
  if (!auth) return;
  auth->Login(emailForm ? emailForm->text() : std::string(),
              passwordForm ? passwordForm->text() : std::string());
  notices_.Show(auth, errorText, false);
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
  d.Field("errorText", errorText);
  d.Method("DoSignup", [this] { DoSignup(); });
  d.Method("GirisEkranaGit", [this] { GirisEkranaGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void Signup::Start() {
  auth = AuthManager::Instance(engine());
  user = UserData::Instance(engine());
  if (auth) auth->requestPending = false;  // a fresh form
  notices_.Show(auth, errorText, true);
}

namespace {
const char kUnreachable[] = "The server cannot be reached. Check your connection, then press SIGN UP to try again.";
}

void Signup::Update() {
  // The database's start-up check failed: nothing else would say so.
  DBManager* db = auth ? auth->DB : nullptr;
  // The flag turns a lasting failed state into one notice instead of a new one at each update.
  if (db && db->startup() == DBManager::Startup::Failed && !told_unreachable_) {
    told_unreachable_ = true;
    auth->Notify(kUnreachable);
  }
  notices_.Show(auth, errorText, false);
}

void Signup::DoSignup() {
  if (!auth || !usernameForm) return;
  Ask();
  notices_.Show(auth, errorText, false);
}

// DoSignup has already checked `auth` and `usernameForm`; both are used here without a test.
void Signup::Ask() {
  const std::string name = usernameForm->text();
  if (name.empty()) return auth->Notify("Type a name first: it is how other players see you.");
  // The start-up check failed: ask again (it leads on as on a first entry);
  // an account made now would have no database to write its record to.
  if (DBManager* db = auth->DB; db && db->startup() == DBManager::Startup::Failed) {
    // Cleared so that a second failed check is told again.
    told_unreachable_ = false;
    auth->Notify("Connecting\xE2\x80\xA6");
    return db->Initialization();
  }
  auth->Signup(name, MakeSignupEmail(engine(), settings::kEmailDomain), settings::kSignupPassword);
}

void Signup::GirisEkranaGit() { engine().LoadScreen("GirisSayfasiFilo"); }

void Signup::QuitFromApp() {
  engine().store().DeleteAll();
  engine().Quit();
}

}  // namespace salvo
