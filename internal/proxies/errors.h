// The errors of the client that callers branch on, as codes of their own
// category; their texts are what the logs say.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace ostrel::proxies {

enum class Errc {
  /// The key names no gateway: nothing can be dialled.
  no_gateway_available = 1,
  /// No gateway of any group could be connected within the pool's wait.
  timeout_to_connect,
};

const boost::system::error_category& ProxiesCategory() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ProxiesCategory()};
}

}  // namespace ostrel::proxies

template <>
struct boost::system::is_error_code_enum<ostrel::proxies::Errc> : std::true_type {};
