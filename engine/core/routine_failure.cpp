// The end of a routine that an exception left. The engine and the rules are
// built without exceptions, so none of theirs gets here; one thrown by code
// built with them (a library, a test) is named in the log and on standard
// error, and the program ends: there is no caller to hand it to.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/engine.h"

namespace salvo {

namespace {
std::string WhatEnded() {
#if defined(__cpp_exceptions)
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
#endif
  return "unknown exception";
}
}  // namespace

void Routine::promise_type::unhandled_exception() {
  std::string line = "a routine ended with an exception: " + WhatEnded();
  if (engine) engine->LogError(line);
  std::fprintf(stderr, "salvo: %s\n", line.c_str());
  std::abort();
}

}  // namespace salvo
