// Asio and Beast compiled once for the whole project (separate compilation),
// with every socket Asio makes kept from the programs this one starts.
//
// Asio makes each socket (listeners, the sockets AcceptEx accepts into,
// dialled ones, its own wake-up pairs) with WSASocketW, and a socket made
// without WSA_FLAG_NO_HANDLE_INHERIT is inheritable: a child started while it
// is open (the device query, the proxy the launcher starts) would hold it
// after this program closed it. Asio's one call goes through the function
// below, which makes the socket non-inheritable.
// https://learn.microsoft.com/en-us/windows/win32/api/winsock2/nf-winsock2-wsasocketw
#include <winsock2.h>
// After the socket header, which must come first.
#include <windows.h>

namespace {

SOCKET WINAPI ostrelSocketNotInherited(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                                       GROUP group, DWORD flags) {
  const SOCKET s =
      ::WSASocketW(af, type, protocol, info, group, flags | WSA_FLAG_NO_HANDLE_INHERIT);
  // Where the flag is ignored (compatibility layers do), the handle's own
  // flag is cleared: a child started before it is does not get it either way.
  if (s != INVALID_SOCKET)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

#define WSASocketW ostrelSocketNotInherited
#include <boost/asio/impl/src.hpp>
#undef WSASocketW

#include <boost/beast/src.hpp>
