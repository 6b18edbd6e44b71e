#include "platform/lookup.h"

#include "platform/lookup_list.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace ostrel::platform {

Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(const std::string& host,
                                                               const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string why =
        rc == EAI_SYSTEM ? std::generic_category().message(errno) : std::string(::gai_strerror(rc));
    return Error("lookup " + host + ": " + why);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  return EndpointsOfList(host, list);
}

}  // namespace ostrel::platform
