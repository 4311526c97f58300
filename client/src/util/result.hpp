// Error values and Result<T>, the return type of every fallible function.
//
// An Error carries the text a user sees (either "CODE|message" or a plain message),
// a kind that callers may branch on, and a chain of causes: wrapping an error in an
// outer message keeps the inner text as the first cause. full_text() joins message
// and causes with ": ", outermost first. Errors are plain values; they are safe to
// move between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velto {

enum class ErrorKind {
  Other,
  Io,         // operating-system failure; code() holds the errno value
  Coded,      // "CODE|message" made by code_error
  Cancelled,  // the operation was stopped on request
  Timeout,
  Network,
  Connect,  // a network request failed before anything was sent
  Parse,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // An operating-system error; the text is the system's description.
  static Error io(std::error_code ec) {
    Error e(ec.message(), ErrorKind::Io);
    e.code_ = ec;
    return e;
  }
  static Error io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

  // Returns a new error whose message is `outer` and whose first cause is this error.
  // The kind and system code of the innermost failure are kept.
  Error wrap(std::string outer) && {
    Error e(std::move(outer), kind_);
    e.code_ = code_;
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(std::move(message_));
    for (auto& c : causes_) e.causes_.push_back(std::move(c));
    return e;
  }
  Error wrap(std::string outer) const& { return Error(*this).wrap(std::move(outer)); }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  std::error_code code() const { return code_; }

  // Message followed by every cause, outermost first, each after ": ".
  std::string full_text() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::Other;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::io_errno(err)); }

}  // namespace velto
