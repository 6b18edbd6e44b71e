#include "platform/netwatch.h"

#include <iphlpapi.h>
#include <netioapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/post.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ostrel::platform {

namespace {

namespace net = boost::asio;

// Shared with the system's notification threads; the handler runs on the
// executor only.
struct State {
  net::any_io_executor executor;
  NetworkWatch::OnChange onChange;
  std::mutex mu;
  bool stopped = false;  // under mu, and on the executor

  void post(std::string what) {
    std::lock_guard lock(mu);
    if (stopped) return;
    net::post(executor, [self = this, what = std::move(what), keep = keepAlive.lock()] {
      if (!keep) return;
      bool stop = false;
      {
        std::lock_guard lock2(self->mu);
        stop = self->stopped;
      }
      if (!stop) self->onChange(what);
    });
  }
  std::weak_ptr<State> keepAlive;
};

const char* kindText(MIB_NOTIFICATION_TYPE type) {
  switch (type) {
    case MibAddInstance:
      return " added";
    case MibDeleteInstance:
      return " removed";
    default:
      return " changed";
  }
}

std::string addressText(const SOCKADDR_INET& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.si_family == AF_INET) {
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, sizeof text);
  } else if (a.si_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, sizeof text);
  }
  return text;
}

VOID NETIOAPI_API_ onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                             MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || row == nullptr) return;
  static_cast<State*>(context)->post("address " + addressText(row->Address) + kindText(type) +
                                     " on interface " + std::to_string(row->InterfaceIndex));
}

VOID NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW row,
                               MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || row == nullptr) return;
  static_cast<State*>(context)->post("interface " + std::to_string(row->InterfaceIndex) +
                                     kindText(type));
}

class SystemWatch : public NetworkWatch {
 public:
  SystemWatch(std::shared_ptr<State> state, HANDLE address, HANDLE iface)
      : state_(std::move(state)), address_(address), ifaceHandle_(iface) {}
  ~SystemWatch() override { Stop(); }
  void Stop() override {
    // The cancellations wait for callbacks under way.
    if (address_) ::CancelMibChangeNotify2(std::exchange(address_, nullptr));
    if (ifaceHandle_) ::CancelMibChangeNotify2(std::exchange(ifaceHandle_, nullptr));
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }

 private:
  std::shared_ptr<State> state_;
  HANDLE address_;
  HANDLE ifaceHandle_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(net::any_io_executor executor,
                                                   NetworkWatch::OnChange onChange) {
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->onChange = std::move(onChange);
  state->keepAlive = state;
  HANDLE address = nullptr;
  HANDLE iface = nullptr;
  DWORD rc = ::NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, state.get(), FALSE, &address);
  if (rc != NO_ERROR)
    return Error("network notices: address notifications: error " + std::to_string(rc));
  rc = ::NotifyIpInterfaceChange(AF_UNSPEC, onInterface, state.get(), FALSE, &iface);
  if (rc != NO_ERROR) {
    ::CancelMibChangeNotify2(address);
    return Error("network notices: interface notifications: error " + std::to_string(rc));
  }
  return std::unique_ptr<NetworkWatch>(
      std::make_unique<SystemWatch>(std::move(state), address, iface));
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::optional<std::uint32_t> InterfaceHolding(const boost::asio::ip::address& address) {
  // The system's table of unicast addresses: every address assigned to an
  // interface, whatever its state (a deprecated one included).
  // https://learn.microsoft.com/en-us/windows/win32/api/netioapi/nf-netioapi-getunicastipaddresstable
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  if (::GetUnicastIpAddressTable(address.is_v4() ? AF_INET : AF_INET6, &table) != NO_ERROR) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> found;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    bool same = false;
    if (address.is_v4() && row.Address.si_family == AF_INET) {
      same = std::memcmp(&row.Address.Ipv4.sin_addr, address.to_v4().to_bytes().data(), 4) == 0;
    } else if (address.is_v6() && row.Address.si_family == AF_INET6) {
      same = std::memcmp(&row.Address.Ipv6.sin6_addr, address.to_v6().to_bytes().data(), 16) == 0;
    }
    if (same) found = static_cast<std::uint32_t>(row.InterfaceIndex);
  }
  ::FreeMibTable(table);
  return found;
}

}  // namespace ostrel::platform
