/*
 * Keeps the diagnostics switch as a marker file whose presence means off, and deletes the queue
 * file under the same lock after the marker is written.
 */
#include "diag.hpp"

#include <filesystem>

#include "logbuf.hpp"
#include "util/files.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

struct DiagLock {
  std::mutex mu;
};

}  // namespace

std::mutex& diag_lock() { return process_wide<DiagLock>().mu; }

bool diag_enabled() {
  std::error_code ec;
  // The entry itself is examined, not its target, so a dangling link named "off" still switches
  // reporting off.
  auto st = fs::symlink_status(diag_dir() / "off", ec);
  if (ec) return true;
  return !fs::exists(st);
}

Result<json> diag_enabled_command(App&, const CommandArgs&) { return json(diag_enabled()); }

// File errors are ignored: the switch is best effort, like the reporting itself.
Result<json> set_diag_enabled_command(App&, const CommandArgs& args) {
  bool on = args.flag("on");
  {
    std::lock_guard lk(diag_lock());
    std::error_code ec;
    if (on) {
      fs::remove(diag_dir() / "off", ec);
    } else {
      (void)ensure_dir(diag_dir());
      (void)write_file_atomic(diag_dir() / "off", "1");
      fs::remove(diag_dir() / "queue.jsonl", ec);
    }
  }
  app_log("INFO", "diag", on ? "已开启失败诊断上报" : "已关闭失败诊断上报（并清空未发送的内容）");
  return json(nullptr);
}

}  // namespace velto
