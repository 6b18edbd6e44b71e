// What an HTTP/1.1 request asks of the connection it came on.
#pragma once

#include <boost/beast/http/fields.hpp>

namespace ostrel::netio {

/// Whether a Connection header of the request names the token "upgrade"
/// (any case, among others separated by commas).
bool AsksUpgrade(const boost::beast::http::fields& headers);

}  // namespace ostrel::netio
