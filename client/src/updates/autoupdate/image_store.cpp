/*
 * Locates the VM image's files under the data folder and decides whether a copy already on disk
 * can replace a download. A candidate is filtered by file type and size first and hashed only
 * afterwards, so a SHA-256 match has the last word. Hand-placed files are tried before an earlier
 * download. The seed helpers treat image and chunk manifest as one unit that counts only when both
 * agree. The rest answers the status command and reads a controller name out of the manager tool's
 * output.
 */
#include "updates/autoupdate/image_store.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "service/api/core.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/image_delta/chunks.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kSeedImage = "image.ova";
constexpr std::string_view kSeedManifest = "image.chunks.json";

}  // namespace

fs::path images_dir() { return data_dir() / "images"; }
fs::path seed_dir() { return data_dir() / "cache" / "seed"; }

// The comparison is between path texts, so another spelling of the default folder counts as a
// custom one and yields a path.
std::optional<fs::path> vms_dir() {
  auto data = data_dir();
  if (data == default_data_dir()) return std::nullopt;
  return data / "vms";
}

std::optional<Seed> load_seed(const fs::path& folder) {
  auto text = read_file(folder / kSeedManifest, kMaxChunkManifestBody);
  if (!text) return std::nullopt;
  auto manifest = parse_chunk_manifest(*text);
  if (!manifest) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(folder / kSeedImage, ec);
  // A size that differs from the manifest's means the pair does not belong together or the image
  // is incomplete. Only the size is compared here; the image's content is not hashed.
  if (ec || size != manifest->size) return std::nullopt;
  return Seed{folder / kSeedImage, std::move(*manifest)};
}

std::uint64_t seed_image_size() {
  auto seed = load_seed(seed_dir());
  return seed ? seed->manifest.size : 0;
}

// The manifest goes first: if the removal stops halfway, load_seed finds no manifest and reports
// no seed, whatever is left of the image.
void clear_seed(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kSeedManifest, ec);
  fs::remove(folder / kSeedImage, ec);
}

std::string version_core(std::string_view version) {
  auto v = trim_space(version);
  // Without a "+", find returns npos and substr keeps the whole text. "1.4.0 +77" becomes "1.4.0".
  return std::string(trim_space(v.substr(0, v.find('+'))));
}

std::string normalize_arch(std::string_view arch) {
  auto a = ascii_lower(trim_space(arch));
  if (a == "arm64" || a == "aarch64") return "arm64";
  if (a == "amd64" || a == "x64" || a == "x86_64") return "x86_64";
  return a;
}

bool image_arch(std::string_view arch) {
  return trim_space(arch).empty() || normalize_arch(arch) == normalize_arch("aarch64");
}

std::string manual_image_file(const Asset& image) {
  std::string_view url = image.url;
  // Query and fragment are cut before the last "/" is sought, because either may contain a slash:
  // "img/a.ova?k=x/y" gives "a.ova". With no slash at all, npos + 1 wraps to 0 and the whole text
  // is the name.
  url = url.substr(0, url.find_first_of("?#"));
  auto name = url.substr(url.rfind('/') + 1);
  if (name.size() >= 4 && name.ends_with(".ova")) return std::string(name);
  return "velto-" + version_core(image.version) + ".ova";
}

PageText manual_image_hint(const Asset& image, const fs::path& folder) {
  return page_text("be.img.manual_hint", "也可以向客服索取系统文件 {file}，放到 {dir} 里再安装，就不用下载了。",
                   {{"file", manual_image_file(image)}, {"dir", folder.string()}});
}

Task<std::optional<fs::path>> find_local_image(App& app, fs::path folder, Asset image) {
  const std::string expected = manual_image_file(image);
  // Regular *.ova files of the right size, in listing order, the expected name first.
  auto candidates = co_await on_blocking([&]() -> std::optional<std::vector<fs::path>> {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A listing error ends the scan but keeps the files found so far. Errors on a single file
      // only skip that file, and the next increment resets ec.
      if (ec) break;
      const fs::path& p = it->path();
      if (!ascii_iequals(p.extension().string(), ".ova")) continue;
      // symlink_status describes the link itself, so a symbolic link is not a regular file here
      // and is skipped.
      auto st = fs::symlink_status(p, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      auto size = fs::file_size(p, ec);
      // An image size of 0 means unknown; every size then passes and the digest alone decides.
      if (ec || (image.size != 0 && size != image.size)) continue;
      found.push_back(p);
    }
    // Hashing a large image is slow, so the likeliest name moves to the front. The partition is
    // stable, which leaves the others in listing order.
    std::ranges::stable_partition(found, [&](const fs::path& p) { return p.filename() == expected; });
    return found;
  });
  if (!candidates) co_return std::nullopt;
  for (const fs::path& p : *candidates) {
    const std::string name = p.filename().string();
    emit_progress(app, "image", std::nullopt, "正在校验本地系统文件 " + name + "…");
    auto digest = co_await sha256_file(p);
    // An unreadable file is logged and passed over, so one bad candidate does not hide a good one
    // behind it.
    if (!digest) {
      app_log("WARN", "image", "读不了 " + name + "：" + digest.error().full_text());
      continue;
    }
    if (sha256_equal(*digest, image.sha256)) {
      app_log("INFO", "image", "使用手动放置的系统文件 " + name + "，不用下载");
      co_return p;
    }
    app_log("WARN", "image", name + " 和服务端当前的系统版本 " + image.version + " 不一致，跳过");
  }
  co_return std::nullopt;
}

Task<std::optional<fs::path>> ensure_image(App& app, Asset image, fs::path dest) {
  if (auto manual = co_await find_local_image(app, images_dir(), image)) co_return manual;
  std::error_code ec;
  if (!fs::is_regular_file(dest, ec)) co_return std::nullopt;
  // The initializer runs first, so ec already holds the outcome of file_size when the condition
  // tests it.
  if (auto size = fs::file_size(dest, ec); ec || (image.size != 0 && size != image.size)) co_return std::nullopt;
  emit_progress(app, "image", std::nullopt, "正在校验已下载的系统文件…");
  auto digest = co_await sha256_file(dest);
  // A failed read and a wrong digest both count as no image; the file at dest is left where it is.
  if (!digest || !sha256_equal(*digest, image.sha256)) co_return std::nullopt;
  co_return dest;
}

Error no_image_error() {
  return code_error("NO_IMAGE", page_text("be.img.none",
                                          "服务端暂时还没有 Apple 芯片的 Mac 能用的虚拟机系统，我们正在准备。"
                                          "准备好之后就能创建；你已购买的虚拟机和订阅不受影响。"));
}

Task<Result<json>> image_status_command(App& app, const CommandArgs&) {
  auto answer = [](bool available, const PageText& message, std::string latest, std::string file) {
    return json{{"available", available},
                {"message", message.text},
                {"message_i18n", page_text_json(message)},
                {"latest", std::move(latest)},
                {"file_name", std::move(file)},
                {"local_dir", utf8_lossy(images_dir().string())}};
  };
  auto session = co_await api_session(app.state.session);
  if (!session) {
    app_log("WARN", "image", "查服务端系统版本失败（取不到登录状态）：" + session.error().full_text());
    // When the session or the manifest can't be obtained, the answer stays "available" with empty
    // fields. Only a manifest that was received and has no suitable image yields false, so a
    // network fault is not shown as a missing image.
    co_return answer(true, PageText(), "", "");
  }
  auto manifest = co_await get_manifest(**session);
  if (!manifest) {
    app_log("WARN", "image", "查服务端系统版本失败：" + manifest.error().full_text());
    co_return answer(true, PageText(), "", "");
  }
  if (!manifest->image || !image_arch(manifest->image->arch))
    co_return answer(false, no_image_error().message_text(), "", "");
  co_return answer(true, PageText(), version_core(manifest->image->version), manual_image_file(*manifest->image));
}

Result<std::string> read_storage_controller(std::string_view info) {
  // The key includes the "=" and must start the line, so the first such line supplies the value:
  // storagecontrollername0="SATA" gives SATA.
  constexpr std::string_view kKey = "storagecontrollername0=";
  for (auto line : split_lines(info)) {
    if (!line.starts_with(kKey)) continue;
    return std::string(unquote(line.substr(kKey.size())));
  }
  return fail(page_text("be.img.no_controller", "读不到虚拟机的磁盘控制器"));
}

Task<Result<std::string>> storage_controller_name(std::string tool, std::string vm) {
  auto out = co_await run_manager_tool(std::move(tool), {"showvminfo", std::move(vm), "--machinereadable"});
  if (!out) co_return fail(std::move(out.error()));
  co_return read_storage_controller(*out);
}

}  // namespace velto
