// velto-dev subcommands of the downloader and the release manifest:
//   download URL DEST SHA256      runs download_file; prints each progress event as
//                                 {"event": "progress", "payload": ...}, then
//                                 {"result": "<sha256>"} or {"error": "<text>"}.
//                                 SIGINT or SIGTERM stops it the way the cancel flag does.
//   verify-release KIND MANIFEST  checks the signature of the KIND release in a
//                                 manifest file; prints {"result": null} or {"error": ...}.
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/headless.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

using ojson = nlohmann::ordered_json;

std::atomic<bool> g_stop{false};

void print_json(const ojson& j) {
  std::puts(j.dump(-1, ' ', false, ojson::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

int finish(const Status& st, ojson result) {
  if (!st) {
    print_json({{"error", st.error().page_text()}});
    return 1;
  }
  print_json({{"result", std::move(result)}});
  return 0;
}

int download_cmd(Args a) {
  if (a.size() != 3 && a.size() != 4) return usage_error("download URL DEST SHA256 [SIZE]");
  std::optional<std::uint64_t> size = a.size() == 4 ? parse_unsigned(a[3]) : std::uint64_t(0);
  if (!size) return usage_error("download URL DEST SHA256 [SIZE]");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  platform::HeadlessHost host([](std::string_view event, const nlohmann::json& payload) {
    std::puts(platform::event_json_text(event, payload).c_str());
    std::fflush(stdout);
  });
  App app(host);
  auto progress = [&app](std::uint64_t done, std::uint64_t total) { emit_update_progress(app, done, total); };
  auto r = block_on(download_file(a[0], a[1], a[2], size ? *size : 0, progress, [] { return g_stop.load(); }));
  if (!r) return finish(fail(r.error()), nullptr);
  return finish({}, *r);
}

int verify_release_cmd(Args a) {
  if (a.size() != 2) return usage_error("verify-release KIND MANIFEST");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  auto text = read_file(a[1], kOwnFileMaxBytes, Links::Follow);
  if (!text) return finish(fail(text.error()), nullptr);
  auto m = parse_manifest(*text);
  if (!m) return finish(fail(m.error()), nullptr);
  const std::optional<Asset>* asset = a[0] == "client"    ? &m->client
                                      : a[0] == "corvane" ? &m->corvane
                                      : a[0] == "image"   ? &m->image
                                                          : nullptr;
  if (!asset) return usage_error("verify-release client|corvane|image MANIFEST");
  if (!*asset) return finish(fail("发布清单里没有 " + a[0]), nullptr);
  return finish(verify_release_signature(a[0], **asset), nullptr);
}

DevRegistrar download_reg{{"download", "download URL DEST SHA256 [SIZE]", download_cmd}};
DevRegistrar verify_reg{{"verify-release", "verify-release client|corvane|image MANIFEST", verify_release_cmd}};

}  // namespace
}  // namespace velto::dev
