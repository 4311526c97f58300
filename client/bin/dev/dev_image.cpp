// velto-dev subcommands of the VM image store and the delta download:
//   chunks-check MANIFEST [IMAGE]  reads a chunk manifest and, with IMAGE, checks every
//                                  chunk against the file; prints {"result": {...}} with
//                                  the chunk count, size, digest and the chunks that do
//                                  not match (exit status 1 when any), or {"error": ...}.
#include <fcntl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_command.hpp"
#include "image_delta/chunks.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"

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
    auto text = read_file(a[0]);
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

DevRegistrar chunks_check_reg{{"chunks-check", "chunks-check MANIFEST [IMAGE]", chunks_check_cmd}};

}  // namespace
}  // namespace velto::dev
