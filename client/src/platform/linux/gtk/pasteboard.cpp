/*
 * Reads an image from the desktop clipboard for a thread that may block. read_image() posts the
 * request to the main loop and waits on an Answer; on_image() converts the pixbuf and fills that
 * Answer in. Both sides hold it through a shared_ptr, so a reply after the deadline still has
 * somewhere to go.
 */
#include "platform/linux/gtk/pasteboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace velto::platform {

namespace {

// A clipboard owner has this long to hand over its image.
constexpr auto kReadDeadline = std::chrono::seconds(3);

// The done flag is set under the mutex together with the result, so an answer given before the
// wait begins is not lost and a spurious wake-up is not taken for one.
struct Answer {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  PasteboardRead result;

  void give(PasteboardRead r) {
    std::lock_guard lock(mutex);
    result = std::move(r);
    done = true;
    done_cv.notify_all();
  }
};

// The pixels as RGBA: `channels` 3 or 4 bytes per pixel, rows `stride` bytes apart
// (the last row may be shorter than the stride).
std::vector<std::uint8_t> rgba_of_rows(const std::uint8_t* pixels, int width, int height, int stride, int channels) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* to = out.data();
  for (int y = 0; y < height; ++y) {
    // Rows may be padded: with width 3, 3 channels and stride 12, row 1 starts at byte 12, not 9.
    // Only width times channels bytes of a row are read.
    const std::uint8_t* from = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x, from += channels, to += 4) {
      std::memcpy(to, from, 3);
      to[3] = channels == 4 ? from[3] : 255;
    }
  }
  return out;
}

PasteboardRead image_of(GdkPixbuf* pixbuf) {
  // A null pixbuf means the clipboard gave no image, which is kept apart from an image in a layout
  // that cannot be converted.
  if (!pixbuf) return std::unexpected(PasteboardError{PasteboardError::Kind::NoImage, {}});
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4) || width <= 0 || height <= 0)
    return std::unexpected(PasteboardError{PasteboardError::Kind::ConversionFailure, {}});
  PasteboardImage image;
  image.width = static_cast<std::uint64_t>(width);
  image.height = static_cast<std::uint64_t>(height);
  image.rgba = rgba_of_rows(gdk_pixbuf_read_pixels(pixbuf), width, height, gdk_pixbuf_get_rowstride(pixbuf), channels);
  return image;
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  (*answer)->give(image_of(pixbuf));
  // This heap copy of the shared_ptr was made for the one callback of this request, which gives it
  // up here.
  delete answer;
}

class GtkPasteboard final : public Pasteboard {
 public:
  explicit GtkPasteboard(Host& host) : host_(host) {}

  // Not for the main thread: the posted request could not run while it waits, and the read would
  // end at the deadline.
  PasteboardRead read_image() override {
    auto answer = std::make_shared<Answer>();
    host_.post([answer] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) {
        answer->give(std::unexpected(PasteboardError{PasteboardError::Kind::NotSupported, {}}));
        return;
      }
      gtk_clipboard_request_image(clipboard, on_image, new std::shared_ptr<Answer>(answer));
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->done_cv.wait_for(lock, kReadDeadline, [&] { return answer->done; }))
      return std::unexpected(PasteboardError{PasteboardError::Kind::Unknown, "剪贴板 3 秒内没有给出图片"});
    // The lock is still held here, so the result is moved out while no one can write it.
    return std::move(answer->result);
  }

 private:
  Host& host_;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>> open_gtk_pasteboard(Host& host) {
  return std::unique_ptr<Pasteboard>(std::make_unique<GtkPasteboard>(host));
}

}  // namespace velto::platform
