/*
 * Scans each Connection field in turn, since a request may repeat the header, and compares whole
 * trimmed tokens, so "upgrade-x" does not match.
 */
#include "support/netio/http_upgrade.h"

#include "ground/utils/string.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace ostrel::netio {

bool AsksUpgrade(const boost::beast::http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "Connection")) continue;
    const std::string tokens = utils::AsciiLower(f.value());
    std::size_t start = 0;
    while (start <= tokens.size()) {
      // Without a further comma the token runs to the end; start then becomes size + 1 and ends
      // the loop.
      const auto comma = std::min(tokens.find(',', start), tokens.size());
      const std::string_view token =
          utils::TrimHttpSpace(std::string_view(tokens).substr(start, comma - start));
      if (token == "upgrade") return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace ostrel::netio
