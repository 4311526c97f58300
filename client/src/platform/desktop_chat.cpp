/*
 * Finds the main window's id and holds two text encoders for notifications. Where both encoders
 * are applied, markup escaping must come first, because the GVariant quoting wraps the finished
 * text.
 */
#include "platform/desktop_chat.hpp"

#include <cstdio>

#include "platform/main_thread.hpp"

namespace velto::platform {

Status Host::set_tray_menu(std::string_view id, const std::vector<MenuItem>&) {
  return fail("no tray item " + std::string(id));
}

// The posted lambda keeps a reference to `host`, so the host must outlive the awaited call.
Task<std::optional<std::uint64_t>> main_window_native_id(Host& host) {
  co_return co_await ask_main_thread(host, [&host]() -> std::optional<std::uint64_t> {
    if (Window* w = host.window("main")) return w->native_id();
    return std::nullopt;
  });
}

std::string escape_notice_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace velto::platform
