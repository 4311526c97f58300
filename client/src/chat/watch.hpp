// The state watch: one `watch` of the agent per VM on a channel of the VM's chat
// session, whose lines (the states of the VM's sessions, at the start and on each
// change) reach the page as "chat-states". The agent ends a watch a while after the
// VM's last live session; the page asks again whenever it starts or sends something.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Starts the VM's watch unless one runs or is being started; answers once it runs.
Task<Result<json>> chat_watch_command(App& app, const CommandArgs& args);

// Splits the watch's output into "chat-states" payloads: a line that is not JSON is
// skipped, one longer than 64 MiB is dropped with one call of `warn`.
class ChatStatesReader {
 public:
  void feed(std::string_view bytes, const std::string& vm, const std::function<void(const json&)>& emit,
            const std::function<void()>& warn);

 private:
  std::string buf_;
  bool overlong_ = false;
};

}  // namespace velto
