// The system's general pasteboard, read for images: the seam between the clipboard
// bridge and the desktop. A host without a desktop has none (Host::open_pasteboard
// says so); the window shell reads the desktop's clipboard on its main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velto::platform {

// An image as read: its size in pixels and its pixels as 8-bit RGBA, row by row,
// 4 bytes per pixel.
struct PasteboardImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PasteboardError {
  enum class Kind { NoImage, NotSupported, Occupied, ConversionFailure, Unknown };
  Kind kind = Kind::Unknown;
  std::string description;  // the unknown error's own words
  // What the error says to a reader of the log.
  std::string text() const;
  bool is_no_image() const { return kind == Kind::NoImage; }
};

using PasteboardRead = std::expected<PasteboardImage, PasteboardError>;

// One opened pasteboard; read_image() is called from one thread at a time (the
// bridge's own) and never waits longer than a few seconds.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual PasteboardRead read_image() = 0;
};

}  // namespace velto::platform
