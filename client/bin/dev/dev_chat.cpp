// velto-dev chat: the chat bridge without a window.
//
//   chat agent ID [--limit SECS] [--stdin] SUBCOMMAND [ARGS...]
//       runs one chat agent sub-command in the VM (connecting and deploying the agent
//       first), with this program's standard input as the agent's when --stdin is
//       given, within SECS seconds (30 by default); prints the output (exit 0) or
//       {"error": "TEXT"} (exit 1). --parallel N runs N copies of the call at once in
//       this one process (as concurrent chat commands do), printing each outcome, and
//       exits 1 when any failed.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "chat/agent.hpp"
#include "dev_command.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage =
    "chat agent ID [--limit SECS] [--stdin] [--parallel N] SUBCOMMAND [ARGS...]   run one chat agent sub-command in "
    "the VM";

bool parse_count(const std::string& v, auto& out) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

// Prints one outcome; false for an error.
bool print_outcome(const Result<std::string>& out) {
  if (!out) {
    print_line(nlohmann::json{{"error", out.error().full_text()}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace));
    return false;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return true;
}

int agent(Args args) {
  if (args.size() < 3 || args[0] != "agent") return usage_error(kUsage);
  AgentCall call;
  call.vm = args[1];
  std::size_t i = 2;
  unsigned copies = 1;
  for (; i < args.size(); ++i) {
    if (args[i] == "--limit" && i + 1 < args.size()) {
      if (!parse_count(args[++i], call.secs)) return usage_error(kUsage);
    } else if (args[i] == "--parallel" && i + 1 < args.size()) {
      if (!parse_count(args[++i], copies) || copies == 0 || copies > 64) return usage_error(kUsage);
    } else if (args[i] == "--stdin") {
      call.stdin_bytes = std::string(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage_error(kUsage);
  call.args.assign(args.begin() + std::ptrdiff_t(i), args.end());
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());
  std::vector<Result<std::string>> outcomes(copies, fail("not run"));
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < copies; ++c)
    threads.emplace_back([&outcomes, call, c] { outcomes[c] = block_on(run_chat_agent(call)); });
  for (auto& t : threads) t.join();
  bool ok = true;
  for (const auto& out : outcomes) ok = print_outcome(out) && ok;
  return ok ? 0 : 1;
}

const DevRegistrar kChat{{"chat", std::string(kUsage), agent}};

}  // namespace
}  // namespace velto::dev
