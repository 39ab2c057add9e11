// Routines: "wait N seconds, then act" and "wait until a condition holds" are
// written as coroutines returning `Routine`:
//
//   Routine BekleAc(float zaman) { co_await WaitSeconds{zaman}; GameOver(); }
//   ...
//   StartRoutine(BekleAc(2));
//
// A started routine runs at once up to its first wait, is resumed by the frame
// loop when the wait is over, and is destroyed with the component that started
// it (and so with its screen).
#pragma once

#include <functional>

#include "platform/coroutine.h"

namespace salvo {

class Engine;

struct WaitSeconds {
  float seconds;
};
// Tested once per frame, from the next frame on.
struct WaitUntil {
  std::function<bool()> condition;
};
// Resumes in the next frame.
struct NextFrame {};

class Routine {
 public:
  struct promise_type {
    Engine* engine = nullptr;
    double wake_time = 0;               // when waiting for a time
    std::function<bool()> condition;    // when waiting for a condition
    bool waiting_frame = false;         // when waiting for the next frame
    Routine get_return_object() {
      return Routine(co::coroutine_handle<promise_type>::from_promise(*this));
    }
    co::suspend_always initial_suspend() noexcept { return {}; }
    co::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    // Logs what ended the routine and ends the program.
    [[noreturn]] void unhandled_exception();

    struct Awaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(co::coroutine_handle<>) const noexcept {}
      void await_resume() const noexcept {}
    };
    Awaiter await_transform(WaitSeconds w);
    Awaiter await_transform(WaitUntil w);
    Awaiter await_transform(NextFrame);
  };
  using Handle = co::coroutine_handle<promise_type>;

  Routine() = default;
  explicit Routine(Handle h) : handle_(h) {}
  Routine(Routine&& o) noexcept : handle_(o.handle_) { o.handle_ = {}; }
  Routine& operator=(Routine&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = o.handle_;
      o.handle_ = {};
    }
    return *this;
  }
  ~Routine() { reset(); }
  Handle handle() const { return handle_; }
  bool done() const { return !handle_ || handle_.done(); }
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }

 private:
  Handle handle_;
};

}  // namespace salvo
