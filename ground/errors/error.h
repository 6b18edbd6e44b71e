// Error values shared by every area: an error carries the text that the user or
// the log sees, and, where one exists, the system error code behind it.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace ostrel {

using boost::system::error_code;

/// An error: its text is what callers log or print. It may keep the system
/// error code it was made from.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const char* text) : text_(text) {}                  // NOLINT: implicit on purpose
  Error(error_code ec) : text_(ec.message()), code_(ec) {}  // NOLINT
  Error(std::string text, error_code ec) : text_(std::move(text)), code_(ec) {}

  const std::string& Text() const noexcept { return text_; }
  const error_code& Code() const noexcept { return code_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  error_code code_;
};

/// A value or an error. `Result<void>` is success or an error.
template <class T>
using Result = boost::system::result<T, Error>;

/// A successful result holding `value`. Needed where the value's type could
/// also make an Error (a text), which keeps `return text;` from compiling.
template <class T>
Result<std::decay_t<T>> Ok(T&& value) {
  return Result<std::decay_t<T>>(boost::system::in_place_value, std::forward<T>(value));
}

/// Only reached when code calls .value() on an error: a programming fault.
[[noreturn]] inline void throw_exception_from_error(const Error& e,
                                                    const boost::source_location& /*loc*/) {
  throw std::runtime_error(e.Text());
}

}  // namespace ostrel
