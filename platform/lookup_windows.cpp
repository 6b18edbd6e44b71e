#include "platform/lookup.h"

#include "platform/lookup_list.h"

#include "platform/win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

namespace ostrel::platform {

Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(const std::string& host,
                                                               const std::string& service) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  ADDRINFOW* list = nullptr;
  const std::wstring wideHost = win32::Widen(host);
  const std::wstring wideService = win32::Widen(service);
  const int rc = ::GetAddrInfoW(wideHost.c_str(), wideService.c_str(), &hints, &list);
  if (rc != 0) {
    return Error("lookup " + host + ": " +
                 error_code(rc, boost::system::system_category()).message());
  }
  const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(list, &::FreeAddrInfoW);
  return EndpointsOfList(host, list);
}

}  // namespace ostrel::platform
