/*
 * Turns failures from lower layers into errors the page can show, pairing a message with a code
 * that callers compare. The forwarder and device builders go through code_error, so text and code
 * are joined in one place, while cancellation and update failures build their Error directly.
 */
#include "util/errors.hpp"

#include <algorithm>
#include <array>

#include "util/page_text.hpp"

namespace velto {

Error code_error(std::string_view code, std::string_view message) {
  return Error(std::string(message)).with_code(std::string(code));
}

Error code_error_owned(std::string_view code, std::string message) {
  return Error(std::move(message)).with_code(std::string(code));
}

Error code_error(std::string_view code, PageText message) {
  return Error(std::move(message)).with_code(std::string(code));
}

Error forwarder_error(Error io) {
  return code_error("FORWARDER", page_text("be.vm.forwarder", "入口转发器启动失败：{err}", {{"err", error_parts(io)}}));
}

Error device_error(Error e) { return code_error("DEVICE", e.coded_part()); }

Error device_step_error(Error e) {
  static constexpr std::array<std::string_view, 5> kPassThrough = {"NO_QUOTA", "UNAUTHORIZED", "NO_EXIT_IP",
                                                                   "SUBSCRIPTION_EXPIRED", "CLIENT_TOO_OLD"};
  // The match is exact and covers the code alone: "NO_QUOTA" returns with its causes intact, while
  // an error with an unlisted code is rebuilt by device_error from its outermost message.
  if (std::ranges::find(kPassThrough, std::string_view(e.code())) != kPassThrough.end()) return e;
  return device_error(std::move(e));
}

Error cancelled_error() {
  return Error(page_text("be.cancelled", "已取消"), ErrorKind::Cancelled).with_code("CANCELLED");
}

Error update_start_error(Error io) {
  return Error(page_text("be.upd.start_failed", "无法启动更新：{err}", {{"err", error_parts(io)}}));
}

std::string exception_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace velto
