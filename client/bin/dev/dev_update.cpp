// velto-dev subcommands of the client's self-update:
//   update apply DMG VERSION MODE  hands DMG (the release VERSION, taken as it is
//                                  now) to the updater in MODE (0 Foreground,
//                                  1 Background, 2 OnExit, 3 Interactive), as the
//                                  client does, and exits so that the script goes on.
//                                  Run it from inside a bundle: that bundle is replaced.
//   update check [ROUNDS]          runs the background check ROUNDS times (default 1)
//                                  with the update loop's pause between them.
// Both print every page event as a JSON line, then {"result": ...} or {"error": ...}.
#include <cstdlib>
#include <functional>
#include <optional>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "network/hostcore/registry.hpp"
#include "platform/headless.hpp"
#include "updates/autoupdate/check.hpp"
#include "updates/autoupdate/installer.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage = "update apply DMG VERSION MODE | update check [ROUNDS]";

using Work = std::function<Task<Result<json>>(App&)>;

Task<void> run_work(App& app, platform::HeadlessHost& host, Work work, std::optional<Result<json>>& outcome) {
  auto r = co_await work(app);
  host.post([&outcome, &host, r = std::move(r)]() mutable {
    outcome.emplace(std::move(r));
    host.stop();
  });
}

// Runs `work` on the runtime while this thread plays the main thread, then prints
// the outcome and ends the process (an install's script waits for that).
int run_with_host(Work work) {
  platform::HeadlessHost host(
      [](std::string_view event, const json& payload) { print_line(platform::event_json_text(event, payload)); });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());
  std::optional<Result<json>> outcome;
  spawn_task("velto-dev update", run_work(*app, host, std::move(work), outcome));
  // An install ends the run through the application's exit as well.
  while (!outcome && !host.exit_code()) host.run();
  block_on(stop_all_cores(app->state.cores));
  set_log_sink(nullptr);
  if (!outcome)
    print_line("{\"result\":null}");
  else if (*outcome)
    print_line(platform::to_json_text(json{{"result", **outcome}}));
  else
    print_line(platform::to_json_text(json{{"error", outcome->error().page_text()}}));
  std::fflush(nullptr);
  std::_Exit(outcome && !*outcome ? 1 : 0);
}

Task<Result<json>> apply(App& app, std::filesystem::path dmg, std::string version, UpdateMode mode) {
  auto digest = co_await sha256_file(dmg);
  if (!digest) co_return fail(std::move(digest.error()));
  auto st = co_await apply_update(app, std::move(dmg), std::move(version), mode, *digest);
  if (!st) co_return fail(std::move(st.error()));
  co_return json(nullptr);
}

Task<Result<json>> check(App& app, std::uint64_t rounds) {
  for (std::uint64_t i = 0; i < rounds; ++i) {
    if (i > 0) co_await sleep_for(600s);
    co_await auto_update_check(app);
  }
  co_return json(ser_update_state(update_state_snapshot()));
}

int update_cmd(Args a) {
  if (a.size() == 4 && a[0] == "apply") {
    auto number = parse_unsigned(a[3]);
    auto mode = number ? update_mode_from_number(*number) : std::nullopt;
    if (!mode) return usage_error(kUsage);
    return run_with_host([dmg = std::filesystem::absolute(a[1]), version = a[2], mode = *mode](App& app) {
      return apply(app, dmg, version, mode);
    });
  }
  if ((a.size() == 1 || a.size() == 2) && a[0] == "check") {
    auto rounds = a.size() == 2 ? parse_unsigned(a[1]) : std::uint64_t(1);
    if (!rounds) return usage_error(kUsage);
    return run_with_host([rounds = *rounds](App& app) { return check(app, rounds); });
  }
  return usage_error(kUsage);
}

DevRegistrar reg{{"update", std::string(kUsage), update_cmd}};

}  // namespace
}  // namespace velto::dev
