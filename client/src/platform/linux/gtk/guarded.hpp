// GTK calls the shell back through C frames, which no exception may cross: every
// callback body runs inside guarded(), which logs an escaping exception as an
// internal error and swallows it. Any thread.
#pragma once

#include <exception>

#include "util/runtime.hpp"

namespace velto::platform {

template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    report_panic(where, std::current_exception());
  }
}

}  // namespace velto::platform
