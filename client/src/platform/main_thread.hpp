// Questions for the shell's main thread, where windows live, asked from a task.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/shell.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto::platform {

// Runs `ask` on the main thread and hands back its answer once it has run.
template <class F>
Task<std::invoke_result_t<F&>> ask_main_thread(Host& host, F ask) {
  struct Answer {
    Notify done;
    std::optional<std::invoke_result_t<F&>> value;
  };
  auto answer = std::make_shared<Answer>();
  host.post([answer, ask = std::move(ask)]() mutable {
    answer->value = ask();
    answer->done.notify();
  });
  co_await answer->done.wait();
  co_return std::move(*answer->value);
}

}  // namespace velto::platform
