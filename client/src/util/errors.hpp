// Builders of the errors that reach the page.
//
// An error is either coded (a code of upper-case letters and "_" that callers and
// the page compare exactly, and a message) or plain. The page receives a coded error
// as "CODE|message" (Error::page_text); command handlers return the Error and the
// dispatcher makes the text. All functions are pure and thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

// An error with `code` and `message`, no causes.
Error code_error(std::string_view code, std::string_view message);
// The same for a message the caller hands over.
Error code_error_owned(std::string_view code, std::string message);
// The same for a message the page can show in its own language (util/page_text.hpp).
Error code_error(std::string_view code, PageText message);

// "FORWARDER|入口转发器启动失败：<I/O error text>".
Error forwarder_error(Error io);

// "DEVICE|<outermost message of e>", with e's own code before that message; causes dropped.
Error device_error(Error e);

// The device-registration step's rule: failures coded NO_QUOTA, UNAUTHORIZED,
// NO_EXIT_IP, SUBSCRIPTION_EXPIRED or CLIENT_TOO_OLD pass unchanged; every other
// failure becomes device_error(e).
Error device_step_error(Error e);

// "CANCELLED|已取消" (kind Cancelled): a long operation saw the cancel flag.
Error cancelled_error();

// "无法启动更新：<I/O error text>", without a code.
Error update_start_error(Error io);

// The text of an exception that ended a task: what() of a standard exception, else
// "unknown exception".
std::string exception_text(std::exception_ptr ep);

}  // namespace velto
