// Error values and Result<T>, the return type of every fallible function.
//
// An Error carries the message a user reads, a kind that callers may branch on, the
// code the page compares ("UNAUTHORIZED", "SIGNATURE", ...; empty for a plain
// error), the HTTP status of the answer it stands for (0 when none), and a chain of
// causes: wrapping an error in an outer message keeps the inner text as the first
// cause. full_text() joins message and causes with ": ", outermost first;
// page_text() puts "CODE|" before it, the form in which the text leaves for the page.
// Message and causes are PageTexts, so the page can show each in its own language.
// Code branches on code(), kind() and http_status(), never on the wording of a text.
// Errors are plain values; they are safe to move between threads.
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
  Io,         // operating-system failure; system_code() holds the errno value
  Cancelled,  // the operation was stopped on request
  Timeout,
  Network,
  Connect,  // a network request failed before anything was sent
  Lookup,   // a host name did not resolve
  Parse,
  BareStatus,  // an HTTP answer that failed without a message of its own: the text is its status
  Denied,      // the peer refused our credentials
};

// A text for the page: the Chinese words, which are the system's own, and the key
// under which the page's text table (client/ui/i18n.js) holds the same text in its
// other language, with the values of the key's {name} placeholders as the text of a
// JSON object. Made by page_text (util/page_text.hpp); a text without a key is
// shown as it stands (words of the operating system or of a peer).
struct PageText {
  PageText() = default;
  explicit PageText(std::string words, std::string k = {}, std::string a = {})
      : text(std::move(words)), key(std::move(k)), args(std::move(a)) {}

  std::string text;
  std::string key;
  std::string args;  // "" when there are none
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}
  explicit Error(PageText message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // An operating-system error; the text is the system's description.
  static Error io(std::error_code ec) {
    Error e(ec.message(), ErrorKind::Io);
    e.system_code_ = ec;
    return e;
  }
  static Error io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  // The same with a text of our own in place of the system's description.
  static Error io(std::error_code ec, std::string message) {
    Error e(std::move(message), ErrorKind::Io);
    e.system_code_ = ec;
    return e;
  }

  Error with_code(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }
  Error with_http_status(long status) && {
    http_status_ = status;
    return std::move(*this);
  }

  // Returns a new error whose message is `outer` and whose first cause is this error
  // (its code before its message). The kind, HTTP status and system code of the
  // innermost failure are kept; the code is not, as it belongs to this message.
  Error wrap(PageText outer) && {
    Error e(std::move(outer), kind_);
    e.system_code_ = system_code_;
    e.http_status_ = http_status_;
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(coded_part());
    for (auto& c : causes_) e.causes_.push_back(std::move(c));
    return e;
  }
  Error wrap(PageText outer) const& { return Error(*this).wrap(std::move(outer)); }
  Error wrap(std::string outer) && { return std::move(*this).wrap(PageText(std::move(outer))); }
  Error wrap(std::string outer) const& { return Error(*this).wrap(PageText(std::move(outer))); }

  const std::string& message() const { return message_.text; }
  const PageText& message_text() const { return message_; }
  const std::string& code() const { return code_; }
  long http_status() const { return http_status_; }
  const std::vector<PageText>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  std::error_code system_code() const { return system_code_; }

  // The message, after "CODE|" when the error has a code; no causes.
  std::string coded_message() const { return code_.empty() ? message_.text : code_ + "|" + message_.text; }
  // The same with the message's key: what another error keeps of this one.
  PageText coded_part() const { return PageText(coded_message(), message_.key, message_.args); }

  // Message followed by every cause, outermost first, each after ": ".
  std::string full_text() const { return with_causes(message_.text); }

  // The full text after "CODE|" when the error has a code: what the page receives.
  std::string page_text() const { return with_causes(coded_message()); }

 private:
  std::string with_causes(std::string out) const {
    for (const auto& c : causes_) {
      out += ": ";
      out += c.text;
    }
    return out;
  }

  PageText message_;
  std::string code_;
  std::vector<PageText> causes_;
  ErrorKind kind_ = ErrorKind::Other;
  long http_status_ = 0;
  std::error_code system_code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(PageText message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::io_errno(err)); }

}  // namespace velto
