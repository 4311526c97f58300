/*
 * Turns the text of a proxy report into a SysProxy by looking up one "key : value" line for each
 * setting; the first matching line counts.
 */
#include "platform/system_proxy.hpp"

#include "util/text.hpp"

namespace velto::platform {

std::string line_value(std::string_view text, std::string_view prefix) {
  for (auto line : split_lines(text)) {
    auto trimmed = trim_space(line);
    if (trimmed.starts_with(prefix)) return std::string(trim_space(trimmed.substr(prefix.size())));
  }
  return {};
}

std::string scutil_value(std::string_view report, std::string_view key) {
  return line_value(report, std::string(key) + " :");
}

SysProxy parse_system_proxy(std::string_view report) {
  // An enabled automatic configuration wins, so the manual kinds are not looked at even when they
  // are enabled too.
  if (scutil_value(report, "ProxyAutoConfigEnable") == "1")
    return {scutil_value(report, "ProxyAutoConfigURLString"), true, true};
  for (std::string_view kind : {"HTTPS", "HTTP", "SOCKS"}) {
    std::string k(kind);
    if (scutil_value(report, k + "Enable") == "1")
      return {scutil_value(report, k + "Proxy") + ":" + scutil_value(report, k + "Port"), true, false};
  }
  return {};
}

}  // namespace velto::platform
