// velto-dev subcommands of the VM image store and the delta download:
//   chunks-check MANIFEST [IMAGE]  reads a chunk manifest and, with IMAGE, checks every
//                                  chunk against the file; prints {"result": {...}} with
//                                  the chunk count, size, digest and the chunks that do
//                                  not match (exit status 1 when any), or {"error": ...}.
//   find-local-image ASSET.json    searches the hand-placement folder for the image Asset
//                                  of the file; prints the progress events, then
//                                  {"result": path or null}.
//   image-download ASSET.json DEST [--seed DIR]
//                                  runs download_image_delta (seed folder: DIR, else the
//                                  data folder's); prints the progress events, then
//                                  {"result": {"manifest": bool, "delta": counters or null}}
//                                  or {"error": ...}. SIGINT sets the use-local-image flag.
//   update-seed DIR IMAGE MANIFEST keeps IMAGE as the seed in DIR with the manifest file.
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/headless.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "updates/image_delta/chunks.hpp"
#include "updates/image_delta/delta_download.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

using ojson = nlohmann::ordered_json;

void print_json(const ojson& j) {
  std::puts(j.dump(-1, ' ', false, ojson::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

int print_error(const Error& e) {
  print_json({{"error", e.page_text()}});
  return 1;
}

// Indices of the chunks whose bytes in the image differ from the manifest.
Result<std::vector<std::size_t>> mismatched_chunks(const ChunkManifest& m, const fs::path& image) {
  auto f = UniqueFd::open(image, O_RDONLY);
  if (!f) return fail(std::move(f.error()));
  std::vector<std::size_t> bad;
  std::string buf;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    const Chunk& c = m.chunks[i];
    buf.resize(c.length);
    auto n = read_at(f->get(), buf.data(), buf.size(), c.offset);
    if (!n) return fail(std::move(n.error()));
    if (!chunk_matches(c, std::string_view(buf).substr(0, *n))) bad.push_back(i);
  }
  return bad;
}

int chunks_check_cmd(Args a) {
  if (a.empty() || a.size() > 2) return usage_error("chunks-check MANIFEST [IMAGE]");
  std::optional<ChunkManifest> m;
  {
    auto text = read_file(a[0], kMaxChunkManifestBody, Links::Follow);
    if (!text) return print_error(text.error());
    auto parsed = parse_chunk_manifest(*text);
    if (!parsed) return print_error(parsed.error());
    m = std::move(*parsed);
  }
  ojson result{{"chunks", m->chunks.size()}, {"size", m->size}, {"sha256", m->sha256}};
  if (a.size() == 2) {
    auto bad = mismatched_chunks(*m, a[1]);
    if (!bad) return print_error(bad.error());
    result["mismatched"] = *bad;
  }
  bool ok = !result.contains("mismatched") || result["mismatched"].empty();
  print_json({{"result", std::move(result)}});
  return ok ? 0 : 1;
}

// The image Asset in a file: the Asset object alone, as the manifest carries it.
Result<Asset> read_asset(const std::string& file) {
  auto text = read_file(file, kOwnFileMaxBytes, Links::Follow);
  if (!text) return fail(std::move(text.error()));
  auto m = parse_manifest("{\"image\":" + *text + "}");
  if (!m) return fail(std::move(m.error()));
  if (!m->image) return fail("文件里没有镜像");
  return std::move(*m->image);
}

// Prints a page event as one JSON line.
void print_event(std::string_view event, const nlohmann::json& payload) {
  std::puts(platform::event_json_text(event, payload).c_str());
  std::fflush(stdout);
}

int find_local_image_cmd(Args a) {
  if (a.size() != 1) return usage_error("find-local-image ASSET.json");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  auto asset = read_asset(a[0]);
  if (!asset) return print_error(asset.error());
  platform::HeadlessHost host(print_event);
  App app(host);
  auto found = block_on(find_local_image(app, images_dir(), std::move(*asset)));
  print_json({{"result", found ? ojson(found->string()) : ojson(nullptr)}});
  return 0;
}

int image_download_cmd(Args a) {
  constexpr std::string_view usage = "image-download ASSET.json DEST [--seed DIR]";
  if (a.size() != 2 && !(a.size() == 4 && a[2] == "--seed")) return usage_error(usage);
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  auto asset = read_asset(a[0]);
  if (!asset) return print_error(asset.error());
  std::signal(SIGINT, [](int) { process_flags().use_local_image.store(true, std::memory_order_release); });
  platform::HeadlessHost host(print_event);
  App app(host);
  auto r = block_on(download_image_delta(app, a[1], std::move(*asset), a.size() == 4 ? fs::path(a[3]) : seed_dir()));
  if (!r) return print_error(r.error());
  ojson delta = nullptr;
  if (r->delta)
    delta = {{"reused", r->delta->reused},
             {"downloaded", r->delta->downloaded},
             {"requests", r->delta->requests},
             {"refetched", r->delta->refetched}};
  print_json({{"result", {{"manifest", r->manifest_text.has_value()}, {"delta", std::move(delta)}}}});
  return 0;
}

int update_seed_cmd(Args a) {
  if (a.size() != 3) return usage_error("update-seed DIR IMAGE MANIFEST");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  auto text = read_file(a[2], kOwnFileMaxBytes, Links::Follow);
  if (!text) return print_error(text.error());
  if (auto st = update_seed(a[0], a[1], *text); !st) return print_error(st.error());
  print_json({{"result", nullptr}});
  return 0;
}

DevRegistrar chunks_check_reg{{"chunks-check", "chunks-check MANIFEST [IMAGE]", chunks_check_cmd}};
DevRegistrar image_download_reg{{"image-download", "image-download ASSET.json DEST [--seed DIR]", image_download_cmd}};
DevRegistrar update_seed_reg{{"update-seed", "update-seed DIR IMAGE MANIFEST", update_seed_cmd}};
DevRegistrar find_local_image_reg{{"find-local-image", "find-local-image ASSET.json", find_local_image_cmd}};

}  // namespace
}  // namespace velto::dev
