// Everything the C++ side of the web client asks of the browser. The other
// half lives in one file, web/salvo_boundary.js (an emscripten JS library);
// the functions the browser calls back are the `salvo_on_*` exports of
// web_main.cpp, listed in web/CMakeLists.txt.
//
// Coordinates are CSS pixels of the game canvas, origin top-left; the page
// scales them by the device pixel ratio. Colours are 0..1 channels.
// Strings are UTF-8, copied by the callee before it returns.
#pragma once

extern "C" {

// ---- Drawing (one frame between begin and end) ----
void salvo_js_frame_begin(float r, float g, float b);
// Names picture `id` (pictures/<name>.svg); the page loads it and asks for a
// redraw once it has arrived.
void salvo_js_picture(int id, const char* name);
// The picture is likely to be drawn at this size: the page prepares its
// pixels while it is idle, so the frame that first shows it only copies them.
void salvo_js_picture_hint(int id, float w, float h);
// A text likely to be drawn at this font size in a box this wide: the page
// lays it out and draws it once, out of sight, while it is idle, so its lines
// and glyphs are ready.
void salvo_js_text_hint(const char* text, float size, float width);
// Draws picture `id` stretched into the rectangle, tinted (multiplied) by
// r, g, b, with opacity a.
void salvo_js_draw_picture(int id, float x, float y, float w, float h, float r, float g, float b, float a);
void salvo_js_fill_rect(float x, float y, float w, float h, float radius, float r, float g, float b, float a);
void salvo_js_stroke_rect(float x, float y, float w, float h, float radius, float line, float r, float g, float b,
                          float a);
// Text wrapped to the rectangle's width and centred on its height.
// align: 0 left, 1 centre, 2 right.
void salvo_js_draw_text(const char* text, float x, float y, float w, float h, float size, int align, float r,
                        float g, float b, float a);
void salvo_js_frame_end(void);

// ---- Form controls laid over the canvas ----
// kind 0: a single-line text input; kind 1: a drop-down. `input_type` (text
// inputs): 0 text, 1 password, 2 e-mail address, 3 a person's name, so a phone
// shows the right keyboard and a password manager knows the fields. `options`
// is a JSON array of strings (drop-downs). Controls not named between begin
// and end are removed.
void salvo_js_controls_begin(void);
void salvo_js_control(int id, int kind, float x, float y, float w, float h, float size, const char* text,
                      const char* placeholder, int input_type, const char* options, int value, int enabled);
void salvo_js_controls_end(void);
// The keyboard's focus moves to form control `id`, or (0) to the canvas.
void salvo_js_focus(int id);

// ---- What the page tells besides the canvas ----
// The pointer over the canvas is (1) or is not (0) over a control it can press.
void salvo_js_cursor(int pointer);
// The screen's state in words, for screen readers (an aria-live region).
void salvo_js_live(const char* text);

// ---- Sound and touch ----
void salvo_js_play(const char* clip);
// A short vibration of the phone (navigator.vibrate), where the browser has one.
void salvo_js_vibrate(int milliseconds);

// ---- The key-value store (localStorage) ----
// The stored JSON object as text ("" when there is none); the caller frees it.
char* salvo_js_store_load(void);
void salvo_js_store_save(const char* json);

// ---- The kept account (localStorage, apart from the preferences) ----
// The record kept ("" when there is none); the caller frees it.
char* salvo_js_account_load(void);
// Keeps the record; "" forgets it.
void salvo_js_account_save(const char* record);

// ---- Network: WebSocket and HTTP to the page's own origin ----
// Opens ws(s)://<page host><path>; events come back through salvo_on_socket.
int salvo_js_socket_open(const char* path);
void salvo_js_socket_send(int socket, const char* text);
void salvo_js_socket_close(int socket);
// An HTTP request to the page's origin; the answer comes back through
// salvo_on_http (status 0 when the request could not be made).
void salvo_js_http(int request, const char* method, const char* path, const char* body, const char* bearer);

// ---- The page ----
// The program is up: the page lays out the canvas and reports its size
// (salvo_on_resize) before it returns; with `test_build` it also hands over
// the scripted draws of its address.
void salvo_js_page_ready(int test_build);
// The application has ended: the page shows its closed screen.
void salvo_js_closed(void);
void salvo_js_log(int level, const char* text);
}
