/*
 * Fetches an image by the cheapest route that works and falls back to the whole file when a step
 * of the delta route fails. The chunk manifest is fetched, checked against the release's digest,
 * parsed and compared with the image before the seed is loaded and the delta assembled. Both
 * routes poll the same two stop flags and report through image_progress, which differs only in its
 * delta flag. Once the new image has been put to use, update_seed can turn it and the returned
 * manifest text into the next seed.
 */
#include "updates/image_delta/delta_download.hpp"

#include <memory>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kTag = "image";

bool stop_requested() {
  auto& flags = process_flags();
  return flags.cancel_requested.load(std::memory_order_acquire) ||
         flags.use_local_image.load(std::memory_order_acquire);
}

// The chunk manifest's body, at most 64 MiB, with the digest the release names.
Task<Result<std::string>> fetch_chunk_manifest(const ChunksRef& ref) {
  HttpClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.total_timeout = std::chrono::seconds(120);
  HttpClient client(std::move(cfg));
  HttpRequest req;
  req.url = ref.url;
  std::string body;
  bool too_big = false;
  long status = 0;
  req.on_head = [&](const HttpHead& h) {
    status = h.status;
    if (status < 200 || status > 299) return false;
    auto declared = h.header("content-length").and_then([](const std::string& v) { return parse_unsigned(v); });
    // A declared length over the limit ends the transfer before any body is read; a missing or
    // unparsable one passes and is left to the count in on_body.
    too_big = declared && *declared > kMaxChunkManifestBody;
    return !too_big;
  };
  req.on_body = [&](std::string_view piece) {
    // Tested before the append, so the buffer never grows past the limit whatever length was
    // declared; a body of exactly the limit still passes.
    too_big = body.size() + piece.size() > kMaxChunkManifestBody;
    if (!too_big) body.append(piece);
    return !too_big;
  };
  auto resp = co_await client.send(std::move(req));
  // Tested before resp because on_head ends the transfer itself on such a status, and the status
  // says more than the resulting error. A status of 0 means no answer came, which leaves the
  // report to resp.
  if (status != 0 && (status < 200 || status > 299))
    co_return fail(page_text("be.delta.manifest_status", "分块清单下载失败：服务器返回 {status}",
                             {{"status", http_status_text(status)}}));
  if (too_big) co_return fail(page_text("be.delta.manifest_big", "分块清单太大"));
  if (!resp) co_return fail(std::move(resp.error()));
  // The digest is taken over the raw body, before the caller parses a single byte of it.
  if (!sha256_equal(sha256_hex(body), ref.sha256))
    co_return fail(page_text("be.delta.manifest_digest", "分块清单的 SHA-256 和后台清单里的不一致"));
  co_return body;
}

std::string megabytes(std::uint64_t bytes, int decimals) {
  return fixed_decimals(double(bytes) / double(1 << 20), decimals);
}

}  // namespace

ImageDownloadProgress& image_download_progress() { return process_wide<ImageDownloadProgress>(); }

Status rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

void image_progress(App& app, std::uint64_t done, std::uint64_t total, bool delta) {
  lock_task_state()->step = "image";
  auto& counters = image_download_progress();
  counters.done = done;
  counters.total = total;
  // A total of 0 reports 0 percent instead of dividing by zero; 512 of 2048 bytes gives 25.
  nlohmann::json payload{{"step", "image"},
                         {"pct", total == 0 ? 0.0 : double(done) / double(total) * 100.0},
                         {"msg", "已下载 " + megabytes(done, 0) + " / " + megabytes(total, 0) + " MB"},
                         {"done", done},
                         {"total", total},
                         {"delta", delta}};
  emit_event(app, "progress", payload);
}

Task<Result<DeltaResult>> download_image_delta(App& app, fs::path dest, Asset image, fs::path seed_folder) {
  DeltaResult result;
  // Downloads the whole file and hands over the shared result, including a manifest text stored by
  // then. It moves result out, so each path calls it at most once and returns straight after.
  auto whole = [&]() -> Task<Result<DeltaResult>> {
    auto r = co_await download_file(
        image.url, dest, image.sha256, image.size,
        [&app](std::uint64_t done, std::uint64_t total) { image_progress(app, done, total, false); }, stop_requested);
    if (!r) co_return fail(std::move(r.error()));
    co_return std::move(result);
  };
  if (!image.chunks) co_return co_await whole();

  auto body = co_await fetch_chunk_manifest(*image.chunks);
  std::shared_ptr<const ChunkManifest> manifest;
  if (body) {
    auto parsed = parse_chunk_manifest(*body);
    if (parsed)
      manifest = std::make_shared<const ChunkManifest>(std::move(*parsed));
    else
      body = fail(std::move(parsed.error()));
  }
  // A parse failure was folded into body above, so fetch and parse faults share this one fallback.
  if (!body) {
    app_log("WARN", kTag, "取不到分块清单，整包下载：" + body.error().full_text());
    co_return co_await whole();
  }
  // The manifest can be intact and still describe another image, so its whole-image digest must
  // match too. An image.size of 0 counts as unknown and skips the size comparison.
  if (!sha256_equal(manifest->sha256, image.sha256) || (image.size != 0 && image.size != manifest->size)) {
    app_log("WARN", kTag, "分块清单描述的不是要安装的镜像，忽略（整包下载）");
    co_return co_await whole();
  }
  // Stored before the seed is looked for, so a whole download also returns it and a first install
  // can still provide a seed for the next update.
  result.manifest_text = std::move(*body);

  auto seed = co_await on_blocking([&] { return load_seed(seed_folder); });
  if (!seed) {
    app_log("INFO", kTag, "没有可用的旧镜像（种子），整包下载");
    co_return co_await whole();
  }
  app_log("INFO", kTag,
          "用本地旧镜像做增量下载（" + std::to_string(manifest->chunks.size()) + " 块，种子 " +
              fixed_decimals(double(seed->manifest.size) / double(1ull << 30), 2) + " GB）");
  auto delta = co_await assemble_delta(
      dest, manifest, *seed, image.sha256, image.url,
      [&app](std::uint64_t done, std::uint64_t total) { image_progress(app, done, total, true); }, stop_requested);
  if (delta) {
    // The max avoids a division by zero for an empty manifest. With 100 MiB downloaded of a 2048
    // MiB image the share is about 4.9 percent.
    const double share = double(delta->downloaded) / double(std::max<std::uint64_t>(manifest->size, 1)) * 100.0;
    app_log("INFO", kTag,
            "增量下载完成：复用本地 " + megabytes(delta->reused, 1) + " MB，下载 " + megabytes(delta->downloaded, 1) +
                " MB（" + std::to_string(delta->requests) + " 个请求，" + std::to_string(delta->refetched) +
                " 块重下），占整包 " + fixed_decimals(share, 0) + "%");
    result.delta = *delta;
    co_return std::move(result);
  }
  // Cancelling must not start the whole download, and returning here leaves the part file for the
  // next attempt; other failures drop it below.
  if (is_download_cancelled(delta.error())) co_return fail(std::move(delta.error()));
  app_log("WARN", kTag, "增量下载失败，改为整包下载：" + delta.error().full_text());
  std::error_code ec;
  fs::remove(delta_part_path(dest), ec);
  co_return co_await whole();
}

Status update_seed(const fs::path& seed_folder, const fs::path& image, std::string_view manifest_text) {
  auto manifest = parse_chunk_manifest(manifest_text);
  if (!manifest) return fail(std::move(manifest.error()));
  std::error_code ec;
  auto size = fs::file_size(image, ec);
  if (ec) return fail(Error::io(ec));
  // Checked while the old seed is still in place, so a mismatched image costs nothing. Only the
  // size is compared here; the image is not hashed again.
  if (size != manifest->size) return fail("OVA 大小和分块清单不一致，不留作种子");
  clear_seed(seed_folder);
  if (auto st = ensure_dir(seed_folder); !st) return st;
  // The image is moved, not copied, so after success it is gone from its old path. The manifest is
  // written only once the image is in place.
  Status st = rename_file(image, seed_folder / "image.ova");
  if (st) st = write_file_atomic(seed_folder / "image.chunks.json", manifest_text);
  if (!st) clear_seed(seed_folder);
  return st;
}

}  // namespace velto
