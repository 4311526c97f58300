// Builders of the error texts that reach the page.
//
// A text is either coded ("CODE|message": upper-case letters and "_" before the
// first bar, which callers and the page compare exactly) or plain. Command handlers
// turn their Error into the rejection text with command_error_text(). All functions
// are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

// "CODE|message", no spaces added, no causes.
Error code_error(std::string_view code, std::string_view message);
// The same for a message the caller hands over.
Error code_error_owned(std::string_view code, std::string message);

// The rejection text of a command: the message, then every cause after ": ".
std::string command_error_text(Error e);

// True when `text` is longer than `code`, starts with it and has "|" right after.
bool has_code_prefix(std::string_view text, std::string_view code);

// "FORWARDER|入口转发器启动失败：<I/O error text>".
Error forwarder_error(Error io);

// "DEVICE|<outermost message of e>", causes dropped.
Error device_error(Error e);

// The device-registration step's rule: failures already coded NO_QUOTA,
// UNAUTHORIZED, NO_EXIT_IP, SUBSCRIPTION_EXPIRED or CLIENT_TOO_OLD pass unchanged;
// every other failure becomes device_error(e).
Error device_step_error(Error e);

// "无法启动更新：<I/O error text>", without a code.
Error update_start_error(Error io);

}  // namespace velto
