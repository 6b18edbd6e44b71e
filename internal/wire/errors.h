// The errors of the wire that callers branch on, as codes of their own
// category; their texts are for the logs.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace ostrel::wire {

enum class Errc {
  /// A byte other than 1 where a header must begin.
  invalid_start = 1,
  /// A header announcing more than kMaxMessageLength bytes.
  message_too_long,
};

const boost::system::error_category& WireCategory() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), WireCategory()};
}

}  // namespace ostrel::wire

template <>
struct boost::system::is_error_code_enum<ostrel::wire::Errc> : std::true_type {};
