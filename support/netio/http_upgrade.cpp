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
      const auto comma = std::min(tokens.find(',', start), tokens.size());
      std::string_view token = std::string_view(tokens).substr(start, comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token == "upgrade") return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace ostrel::netio
