/*
 * Keeps the template VM in step with the image the service offers. import_template fetches the
 * manifest, verifies the image's signature and returns early when the template already matches.
 * Otherwise it checks disk space, obtains the file, replaces the old template and records the new
 * facts. The old template goes only once the new file is at hand, and state.json changes only
 * after a successful import, so an interrupted run is simply repeated. The downloaded file is
 * dealt with last, as a seed for later deltas or by removal.
 */
#include "vm/corvane/template.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "updates/image_delta/delta_download.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace fs = std::filesystem;

namespace velto {

namespace {

// Bytes divided by this give the binary GB used in the space check and the messages: 3221225472
// bytes are 3.
constexpr double kGiB = double(1ull << 30);

std::string whole_gb(double gb) { return fixed_decimals(gb, 0); }

bool template_current(const State& state, const Asset& image, bool template_exists) {
  // The digest decides, not the version text, so an image published again under the same version
  // with other contents is imported anew. A template missing from the hypervisor is never current,
  // whatever state.json says.
  return !state.image_sha256.empty() && state.template_ready && template_exists &&
         sha256_equal(state.image_sha256, image.sha256);
}

// The image file to import: one already at hand, else the download. `manifest_text`
// receives the chunk manifest the download brought. A use-local-image request made
// at any time since the image step began (see import_template) stops the download.
Task<Result<fs::path>> obtain_image(App& app, const Asset& image, const fs::path& dest,
                                    std::optional<std::string>& manifest_text) {
  if (auto ready = co_await ensure_image(app, image, dest)) co_return *ready;
  auto downloaded = co_await download_image_delta(app, dest, image, seed_dir());
  if (downloaded) {
    manifest_text = std::move(downloaded->manifest_text);
    co_return dest;
  }
  const fs::path folder = images_dir();
  // Two requests end the download with the same cancelled error: a plain cancel and the switch to
  // a hand-placed file. Any other error is real and gets the hint on placing the file by hand.
  if (!is_download_cancelled(downloaded.error()))
    co_return fail(std::move(downloaded.error()).wrap(manual_image_hint(image, folder)));
  if (!process_flags().use_local_image.load(std::memory_order_acquire))
    co_return fail(code_error("CANCELLED", page_text("be.img.cancelled", "已取消（下载进度已保存，下次会接着下载）")));
  app_log("INFO", "image", "用户改用手动放置的系统文件，下载已暂停（进度已保存）");
  // The folder is searched a second time because the user may have put the file there after the
  // first look.
  if (auto manual = co_await ensure_image(app, image, dest)) co_return *manual;
  co_return fail(
      page_text("be.img.no_local",
                "在 {dir} 里没有找到可用的系统文件。需要的是 {file}（{gb} GB），必须和服务端当前版本完全一致。"
                "下载进度已保存，重新安装会接着下载。",
                {{"dir", folder.string()},
                 {"file", manual_image_file(image)},
                 {"gb", fixed_decimals(double(image.size) / kGiB, 2)}}));
}

// Hands the downloaded image to the seed folder, then removes what is left of it.
Task<void> keep_seed_and_clean(const fs::path& image, const fs::path& dest, std::optional<std::string> manifest_text) {
  // Only a file this run downloaded to dest, with its chunk manifest, can become the seed. A
  // hand-placed image elsewhere is not used for it and stays where it is, as only dest is removed
  // below.
  if (image == dest && manifest_text) {
    auto kept = co_await on_blocking([&] { return update_seed(seed_dir(), dest, *manifest_text); });
    if (kept)
      app_log("INFO", "image", "已把这版镜像留作下次增量更新的种子");
    else
      app_log("WARN", "image", "没能留作种子，删除下载的文件：" + kept.error().full_text());
  }
  std::error_code ec;
  fs::remove(dest, ec);
}

// Imports the image as the template with this Mac's share of processors and memory.
Task<Status> import_image(const std::string& tool, const fs::path& file, const SystemInfo& info) {
  const std::string vm(kTemplateMachine);
  std::vector<Arg> args = {"import",   file.string(),
                           "--vsys",   "0",
                           "--vmname", vm,
                           "--cpus",   std::to_string(template_cpus(info.logical_cpus)),
                           "--memory", std::to_string(template_memory_mb(info.ram_gb))};
  // Without a folder of our own the option is left out and the tool picks its default location.
  if (auto base = vms_dir()) {
    args.emplace_back("--basefolder");
    args.emplace_back(base->string());
  }
  if (auto st = co_await run_manager_tool_for_effect(tool, std::move(args)); !st) co_return st;
  if (auto st = co_await run_manager_tool_for_effect(
          tool, {"modifyvm", vm, "--nic1", "nat", "--clipboard-mode", "bidirectional", "--draganddrop", "disabled"});
      !st)
    co_return st;
  // This option has a run of its own because its failure is only a warning; in the run above it
  // would end the whole import.
  if (auto st = co_await run_manager_tool_for_effect(tool, {"modifyvm", vm, "--nat-localhostreachable1", "on"}); !st)
    app_log("WARN", "image", "模板上没能打开 NAT 回环选项：" + st.error().full_text());
  co_return Status{};
}

}  // namespace

// 12 logical CPUs give 4, 7 give 3 (integer division) and 2 give 2.
std::uint32_t template_cpus(std::uint32_t logical_cpus) { return std::clamp<std::uint32_t>(logical_cpus / 2, 2, 4); }

std::uint32_t template_memory_mb(double ram_gb) {
  const double mb = std::trunc(ram_gb * 1024.0 * 0.25);
  // 16 GB give 4096, 4 GB are raised from 1024 to 2048, and 64 GB are cut from 16384 to 8192.
  // Clamping before the conversion keeps the value within the integer's range.
  return std::uint32_t(std::clamp(mb, 2048.0, 8192.0));
}

// For a 4 GiB image 12 are needed: 12 free is enough, 10 free with a 3 GiB seed (13 together)
// means dropping the seed, and 8 free with that seed (11) is too little. An image size of 0 counts
// as enough with a need of 0.
ImportSpace import_space(std::uint64_t image_size, double free_gb, std::uint64_t seed_size) {
  if (image_size == 0) return {};
  const double need = 3.0 * double(image_size) / kGiB;
  if (free_gb >= need) return {ImportSpace::Verdict::enough, need};
  if (seed_size != 0 && free_gb + double(seed_size) / kGiB >= need) return {ImportSpace::Verdict::drop_seed, need};
  return {ImportSpace::Verdict::short_of_space, need};
}

Task<Status> import_template(App& app, ApiSessionPtr session, std::string tool, SystemInfo info, State& state) {
  // The page offers the hand-placed file from the step's first report on: a request
  // left from an earlier run is forgotten before it, so none made after it is lost.
  process_flags().use_local_image.store(false, std::memory_order_release);
  emit_progress(app, "image", 0.0, "正在获取系统信息…");
  auto manifest = co_await fetch_manifest(*session);
  if (!manifest) co_return fail(std::move(manifest.error()));
  if (!manifest->image) co_return fail(no_image_error());
  const Asset image = *manifest->image;
  if (auto signed_ok = verify_release_signature("image", image); !signed_ok)
    co_return fail(std::move(signed_ok.error()));
  if (!image_arch(image.arch)) co_return fail(no_image_error());
  auto exists = co_await vm_exists(tool, std::string(kTemplateMachine));
  // A failed existence check counts as no template here, so the run goes on to import instead of
  // stopping.
  if (template_current(state, image, exists && *exists)) co_return Status{};
  if (state.template_ready)
    app_log("INFO", "image",
            "虚拟机系统有更新（版本 " + image.version + "，文件 " + take_chars(state.image_sha256, 8) + " → " +
                take_chars(image.sha256, 8) + "），重新导入模板");

  switch (auto space = import_space(image.size, info.disk_free_gb, seed_image_size()); space.verdict) {
    case ImportSpace::Verdict::enough:
      break;
    case ImportSpace::Verdict::drop_seed:
      app_log("INFO", "image", "磁盘空间紧张，删除增量更新用的旧镜像后整包下载");
      // The seed must go before obtain_image runs, since the download needs the space it takes up.
      clear_seed(seed_dir());
      break;
    case ImportSpace::Verdict::short_of_space:
      co_return fail(page_text("be.img.no_space", "磁盘空间不足：需要约 {need} GB，可用 {free} GB",
                               {{"need", whole_gb(space.need_gb)}, {"free", whole_gb(info.disk_free_gb)}}));
  }

  const fs::path dest = data_dir() / "cache" / ("velto-" + image.version + ".ova");
  co_await ensure_dir_async(images_dir());
  std::optional<std::string> manifest_text;
  auto file = co_await obtain_image(app, image, dest, manifest_text);
  if (!file) co_return fail(std::move(file.error()));

  emit_progress(app, "import", std::nullopt, "正在导入虚拟机系统（约需数分钟）…");
  // Runs only after the new file has been obtained, so a cancelled or failed download leaves the
  // old template in place. It has to go before the import, which uses the same machine name.
  if (exists && *exists) co_await unregister_vm(tool, std::string(kTemplateMachine));
  if (auto st = co_await import_image(tool, *file, info); !st) co_return st;
  // Only the template's own facts are written: the rest of the file may have changed
  // since the caller read it.
  auto saved = update_state([&](State& s) {
    s.template_ready = true;
    s.image_version = image.version;
    s.image_sha256 = image.sha256;
  });
  if (!saved) co_return fail(std::move(saved.error()));
  // The caller's copy follows only after the save has succeeded, so it does not claim a template
  // that state.json does not record.
  state.template_ready = true;
  state.image_version = image.version;
  state.image_sha256 = image.sha256;
  co_await keep_seed_and_clean(*file, dest, std::move(manifest_text));
  app_log("INFO", "image", "模板已就绪，系统版本 " + image.version);
  co_return Status{};
}

}  // namespace velto
