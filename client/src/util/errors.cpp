#include "util/errors.hpp"

#include <array>

namespace velto {

Error code_error(std::string_view code, std::string_view message) {
  std::string text;
  text.reserve(code.size() + 1 + message.size());
  text.append(code).append("|").append(message);
  return Error(std::move(text), ErrorKind::Coded);
}

Error code_error_owned(std::string_view code, std::string message) {
  message.insert(0, "|").insert(0, code);
  return Error(std::move(message), ErrorKind::Coded);
}

std::string command_error_text(Error e) { return e.full_text(); }

bool has_code_prefix(std::string_view text, std::string_view code) {
  return text.size() > code.size() && text.starts_with(code) && text[code.size()] == '|';
}

Error forwarder_error(Error io) { return code_error_owned("FORWARDER", "入口转发器启动失败：" + io.full_text()); }

Error device_error(Error e) { return code_error("DEVICE", e.message()); }

Error device_step_error(Error e) {
  static constexpr std::array<std::string_view, 5> kPassThrough = {"NO_QUOTA", "UNAUTHORIZED", "NO_EXIT_IP",
                                                                   "SUBSCRIPTION_EXPIRED", "CLIENT_TOO_OLD"};
  std::string text = e.full_text();
  for (auto code : kPassThrough)
    if (has_code_prefix(text, code)) return e;
  return device_error(std::move(e));
}

Error update_start_error(Error io) { return Error("无法启动更新：" + io.full_text()); }

}  // namespace velto
