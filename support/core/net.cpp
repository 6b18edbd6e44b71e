#include "support/core/net.h"

#include "support/core/error.h"
#include "support/logs/logs.h"

#include <exception>

namespace ostrel {

std::string RemoteAddressText(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
         std::to_string(ep.port());
}

void ReportEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logs::Println("[ERROR]unexpected exception:", x.what());
  } catch (...) {
    logs::Println("[ERROR]unexpected exception");
  }
}

}  // namespace ostrel
