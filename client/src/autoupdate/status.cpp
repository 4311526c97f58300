#include "autoupdate/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "lib/app.hpp"
#include "platform/ui_assets.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"

namespace velto {

std::atomic<bool> g_update_installing{false};

namespace {

std::mutex g_state_mu;
std::optional<ClientUpdateState> g_state;

}  // namespace

ClientUpdateState update_state_snapshot() {
  std::lock_guard lk(g_state_mu);
  return g_state.value_or(ClientUpdateState{});
}

nlohmann::ordered_json ser_update_state(const ClientUpdateState& s) {
  return {{"phase", s.phase},   {"version", s.version},           {"pct", s.pct},
          {"blocked", s.blocked}, {"err", s.err},                 {"just_updated", s.just_updated},
          {"last_failed", s.last_failed}};
}

UpdateStatusFile read_update_status() {
  auto text = read_file(data_dir() / "update-status.json");
  if (!text) return {};
  auto j = parse_json_unique_keys(*text);
  if (!j || !j->is_object()) return {};
  UpdateStatusFile out;
  if (auto it = j->find("pending"); it != j->end() && !it->is_null()) {
    const auto& p = *it;
    if (!p.is_array() || p.size() != 3 || !p[0].is_string() || !p[1].is_string() || !p[2].is_boolean()) return {};
    out.pending = PendingUpdate{p[0].get<std::string>(), p[1].get<std::string>(), p[2].get<bool>()};
  }
  if (auto it = j->find("silent_failed"); it != j->end()) {
    if (!it->is_string()) return {};
    out.silent_failed = it->get<std::string>();
  }
  return out;
}

fs::path update_dmg_path(std::string_view version) {
  return data_dir() / "cache" / ("VELTO-update-" + std::string(version) + ".dmg");
}

bool can_replace_app() {
  auto res = platform::resource_dir();
  if (!res) return false;
  // Resources -> Contents -> VELTO.app -> the folder the bundle sits in.
  auto probe = res->parent_path().parent_path().parent_path() / ".velto-write-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Status apply_update(const fs::path&, std::string_view, int) {
  return fail("UPDATE_UNAVAILABLE|客户端自动更新尚未提供（not available yet）");
}

Result<json> client_update_status_command(App&, const CommandArgs&) {
  return json(ser_update_state(update_state_snapshot()));
}

Result<json> use_local_image_command(App&, const CommandArgs&) {
  g_use_local_image.store(true, std::memory_order_release);
  return json(nullptr);
}

}  // namespace velto
