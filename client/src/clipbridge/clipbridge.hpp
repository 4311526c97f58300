// The clipboard image bridge: images copied on this machine reach the selected VM
// as a PNG file in its shared folder, `<share>/.clipboard/clip.png`, where software
// inside the VM picks them up. No clipboard protocol is involved.
//
// One thread ("clipbridge"), started once by the setup hook, reads the pasteboard
// every 0.7 s and hashes its pixels; only a new image looks up the selected VM (its
// shared folder, and whether its machine runs) and is written. The image on the
// pasteboard when the watcher starts counts as handled, as does every image whose
// lookup, encoding or third consecutive write failed. Each new image gives one log
// line; write failures give one on the third in a row.
//
// The shared folder is writable from the VM, so the file is written relative to an
// opened `.clipboard` that is not a link, under a fresh unique name, and renamed to
// clip.png within it: nothing planted there is ever written through.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pasteboard.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Starts the bridge's thread; later calls do nothing. `host` outlives the process's
// threads.
void start_clip_bridge(platform::Host& host);

// The thread's body: returns only when the pasteboard cannot be opened.
void clip_watch(platform::Host& host);

// The selected VM's shared folder when its machine runs; otherwise the reason
// ("还没有虚拟机", "选中的虚拟机没有共享文件夹", "找不到 CorvManage",
// "查询运行中的虚拟机失败", "选中的虚拟机没在运行"). A selection that names no VM
// falls back to the first one.
Task<Result<std::string>> clip_share_dir();

using ImageDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the width and the height (8 bytes little-endian each) and the pixels.
ImageDigest image_digest(const platform::PasteboardImage& image);

// A PNG (8-bit RGBA, not interlaced) of the pixels; nothing for a side outside
// 1..8192, pixels of another length or an encoder failure.
std::optional<std::string> encode_png(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgba);

// A wholly transparent image (every alpha 0, at least one pixel) made opaque, in place.
void make_opaque_if_invisible(std::vector<std::uint8_t>& rgba);

// Writes `png` as <share>/.clipboard/clip.png (the folder made when missing).
Status write_clip_png(const std::filesystem::path& share, std::string_view png);

}  // namespace velto
