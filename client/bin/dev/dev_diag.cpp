// velto-dev diag: drives the diagnostics queue before its producers exist.
//   diag record KIND CODE ['<event fields json>']
//                         records new_diag_event(KIND, CODE) with the given fields laid
//                         over it (as the queue line holds them); prints {"result": null},
//                         or {"error": ...} when the fields do not make an event.
//   diag daily ok|fail|drops|up
//                         counts once with record_daily and prints its answer, true or false.
//   diag upload           one upload_diag_queue with the current session; prints
//                         {"result": null}, or {"error": ...} without a session.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/headless.hpp"
#include "service/api/core.hpp"
#include "service/diag.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage = "diag record KIND CODE ['<fields json>'] | daily ok|fail|drops|up | upload";

void print_json(const json& j) {
  std::puts(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

int print_error(std::string text) {
  print_json({{"error", std::move(text)}});
  return 1;
}

int record(Args a) {
  json fields = json::object();
  if (a.size() == 3) {
    fields = parse_json_lenient(a[2]);
    if (!fields.is_object()) return print_error("字段不是 JSON 对象");
  }
  json line = diag_event_json(new_diag_event(a[0], a[1]));
  line.update(fields);
  auto event = parse_diag_event(line.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!event) return print_error("字段和诊断事件的格式不符");
  record_diag_event(std::move(*event));
  print_json({{"result", nullptr}});
  return 0;
}

int daily(const std::string& which) {
  static const std::pair<std::string_view, DailyCount> kCounts[] = {
      {"ok", DailyCount::ok}, {"fail", DailyCount::fail}, {"drops", DailyCount::drops}, {"up", DailyCount::up}};
  for (const auto& [name, count] : kCounts) {
    if (which != name) continue;
    std::puts(record_daily(count) ? "true" : "false");
    return 0;
  }
  return usage_error(kUsage);
}

int upload() {
  platform::HeadlessHost host([](std::string_view, const json&) {});
  App app(host);
  return block_on([&]() -> Task<int> {
    auto session = co_await api_session(app.state.session);
    if (!session) co_return print_error(session.error().page_text());
    co_await upload_diag_queue(*session);
    print_json({{"result", nullptr}});
    co_return 0;
  }());
}

int diag_cmd(Args a) {
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  if ((a.size() == 3 || a.size() == 4) && a[0] == "record") return record(a.subspan(1));
  if (a.size() == 2 && a[0] == "daily") return daily(a[1]);
  if (a.size() == 1 && a[0] == "upload") return upload();
  return usage_error(kUsage);
}

DevRegistrar diag_reg{{"diag", std::string(kUsage), diag_cmd}};

}  // namespace
}  // namespace velto::dev
