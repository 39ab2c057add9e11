// Coroutine support for routines, hidden behind one name.
//
// g++ 12 ships <coroutine>; emscripten 3.1.6's libc++ 14 has only
// <experimental/coroutine>. Everything else in the game says `co::`.
#pragma once

#if __has_include(<coroutine>) && !defined(__EMSCRIPTEN__)
#include <coroutine>
namespace salvo::co {
using std::coroutine_handle;
using std::suspend_always;
using std::suspend_never;
}  // namespace salvo::co
#else
#include <experimental/coroutine>
namespace salvo::co {
using std::experimental::coroutine_handle;
using std::experimental::suspend_always;
using std::experimental::suspend_never;
}  // namespace salvo::co
#endif
