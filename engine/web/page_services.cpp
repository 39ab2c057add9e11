/*
 * Puts the page's network, storage and clock behind C++ interfaces. The transport and the account
 * storage are thin adapters that forward to the boundary calls, and strings loaded from the page
 * pass through one helper that takes over their memory.
 */
#include "engine/web/page_services.h"

#include <emscripten.h>

#include <cstdlib>

#include "engine/web/js_boundary.h"

namespace salvo::web {

namespace {

// A string the page allocated, freed once copied.
std::string Take(char* text) {
  if (!text) return "";
  std::string out(text);
  // The caller owns what the page returns, so it is freed here, after the copy; `text` must not be
  // used afterwards.
  std::free(text);
  return out;
}

class SocketAndFetch : public webclient::Transport {
 public:
  int OpenSocket() override { return salvo_js_socket_open("/db"); }
  void Send(int socket, const std::string& text) override { salvo_js_socket_send(socket, text.c_str()); }
  void Close(int socket) override { salvo_js_socket_close(socket); }
  void Http(int request, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer) override {
    salvo_js_http(request, method.c_str(), path.c_str(), body.c_str(), bearer.c_str());
  }
};

class KeptAccount : public webclient::TokenStorage {
 public:
  std::string Load() override { return Take(salvo_js_account_load()); }
  void Save(const std::string& record) override { salvo_js_account_save(record.c_str()); }
};

}  // namespace

webclient::Transport& Transport() {
  // Built on the first call and shared by all callers, so the returned reference stays valid
  // between calls.
  static SocketAndFetch t;
  return t;
}

webclient::TokenStorage& AccountStorage() {
  static KeptAccount s;
  return s;
}

std::string LoadStore() { return Take(salvo_js_store_load()); }

// The browser's clock counts milliseconds: 1500 becomes 1.5 seconds, the unit FramePacer and
// QuitFlush work in.
double PageSeconds() { return emscripten_get_now() / 1000.0; }

}  // namespace salvo::web
