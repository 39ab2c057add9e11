// The browser application: the engine with the game's components, the web
// backends, and the first screen of the build settings; frames come from the
// page's animation frames (emscripten_set_main_loop) on the real clock.
//
// The page calls in through the `salvo_on_*` functions below (the exported
// list is in web/CMakeLists.txt). The test build adds `salvo_test_*`: the
// engine's state as JSON and scripted random draws; the release build has
// neither, so no page address or console call can reveal the hidden fleet.
#include <emscripten.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/web/js_boundary.h"
#include "engine/web/web_assets.h"
#include "engine/web/web_game.h"
#include "game/build_settings.h"
#include "game/components.h"

namespace {

salvo::web::WebGame* g_game = nullptr;

void AnimationFrame() { g_game->AnimationFrame(emscripten_get_now() / 1000.0); }

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void salvo_on_resize(float css_width, float css_height) {
  if (g_game) g_game->Resize(css_width, css_height);
}
EMSCRIPTEN_KEEPALIVE void salvo_on_pointer(int kind, float x, float y) {
  if (g_game) g_game->Pointer(kind, x, y);
}
EMSCRIPTEN_KEEPALIVE void salvo_on_control_text(int id, const char* text) {
  if (g_game) g_game->ControlText(id, text);
}
EMSCRIPTEN_KEEPALIVE void salvo_on_control_value(int id, int value) {
  if (g_game) g_game->ControlValue(id, value);
}
EMSCRIPTEN_KEEPALIVE void salvo_on_key(int kind) {
  if (g_game) g_game->Key(kind);
}
EMSCRIPTEN_KEEPALIVE void salvo_on_picture(void) {
  if (g_game) g_game->PictureArrived();
}
EMSCRIPTEN_KEEPALIVE void salvo_on_socket(int socket, int kind, int code, const char* text) {
  if (!g_game) return;
  auto& c = g_game->client();
  switch (kind) {
    case 0: c.OnSocketOpen(socket); break;
    case 1: c.OnSocketMessage(socket, text); break;
    default: c.OnSocketClosed(socket, code); break;
  }
}
EMSCRIPTEN_KEEPALIVE void salvo_on_http(int request, int status, const char* body) {
  if (g_game) g_game->client().OnHttpDone(request, status, body);
}

#ifdef SALVO_WEB_TEST_BUILD
// The engine's state as JSON; the caller frees it.
EMSCRIPTEN_KEEPALIVE char* salvo_test_state(void) {
  std::string s = g_game ? g_game->StateJson() : "{}";
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = '\0';
  return out;
}
// Turns the phone cap on full-screen advertisements on (1) or off (0).
EMSCRIPTEN_KEEPALIVE void salvo_test_ad_cap(int on) {
  if (g_game) g_game->ads().set_cap(on ? salvo::HouseAds::PhoneCap() : salvo::HouseAds::Cap{});
}
// Lines up the next random draws, "3,7,1,...".
EMSCRIPTEN_KEEPALIVE void salvo_test_random(const char* csv) {
  if (!g_game || !g_game->random()) return;
  std::vector<int> values;
  std::stringstream in(csv);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) values.push_back(std::atoi(item.c_str()));
  g_game->random()->Queue(values);
}
#endif
}

int main() {
#ifdef SALVO_WEB_TEST_BUILD
  constexpr bool kTestBuild = true;
#else
  constexpr bool kTestBuild = false;
#endif
  g_game = new salvo::web::WebGame(salvo::RegisterGameComponents, salvo::web::EmbeddedAsset, kTestBuild);
  // The page lays out the canvas (the first screen's camera needs its aspect
  // ratio); the test build's page also queues the address's ?random=... draws
  // before the first screen draws its fleet.
  salvo_js_page_ready(kTestBuild ? 1 : 0);
  if (const salvo::Status started = g_game->Start(salvo::settings::kFirstScreen); !started.ok())
    g_game->engine().LogError(started.message);
  emscripten_set_main_loop(AnimationFrame, 0, false);
  return 0;
}
