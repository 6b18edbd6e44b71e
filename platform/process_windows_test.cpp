// Command lines split back by the system's own splitter, a started
// program's arguments, status and standard streams, and what else of this
// process it gets: nothing.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <winsock2.h>
// After the socket header, which must come first.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <chrono>

#include "platform/win32.h"

namespace ostrel::platform {
namespace {

std::vector<std::string> splitBySystem(const std::string& line) {
  int argc = 0;
  // The first element is the program, which has rules of its own: put a
  // plain one in front.
  LPWSTR* argv = ::CommandLineToArgvW(win32::Widen("prog " + line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(win32::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, RoundTripsThroughTheSystemSplitter) {
  const std::vector<std::vector<std::string>> cases = {
      {"start"},
      {"", "a b", "  ", "\t"},
      {"\"", "\"\"", "a\"b", "\"quoted\""},
      {"\\", "\\\\", "a\\", "a\\\\", "C:\\Program Files\\", "\\\"", "a\\\\\"b\\"},
      {"--flag=value with space", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(splitBySystem(WindowsCommandLine(args)), args) << WindowsCommandLine(args);
  }
}

TEST(RunProgram, StartsWithQuotedArgumentsAndGivesTheStatus) {
  const std::string shell = win32::Narrow(_wgetenv(L"ComSpec"));
  auto exited = RunProgram(shell, {"/c", "exit 7"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 7);
  auto missing = RunProgram("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("start C:\\no\\such\\program.exe: ", 0), 0u);
}

TEST(RunProgram, ReturnsTheChildsStatus) {
  const std::string shell = win32::Narrow(_wgetenv(L"ComSpec"));
  auto exited = RunProgram(shell, {"/c", "exit 3"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 3);
}

bool inheritable(HANDLE h) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(h, &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Every socket the program makes through Asio: listening, accepted as the
// program accepts (asynchronously: into a socket Asio made), dialled.
TEST(StartProcess, ProgramSocketsAreNotInheritable) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor listener(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket accepted(ioc);
  boost::system::error_code acceptError = net::error::would_block;
  listener.async_accept(accepted, [&](boost::system::error_code ec) { acceptError = ec; });
  net::ip::tcp::socket dialled(ioc);
  dialled.connect(listener.local_endpoint());
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_FALSE(acceptError) << acceptError.message();
  const SOCKET sockets[] = {listener.native_handle(), accepted.native_handle(),
                            dialled.native_handle()};
  for (SOCKET s : sockets) EXPECT_FALSE(inheritable(reinterpret_cast<HANDLE>(s)));
}

// A child gets its three standard handles and nothing else, even handles
// made inheritable: a socket closed here is closed, and a pipe's write end
// kept here is the only one.
TEST(StartProcess, ChildHoldsNoOtherHandleOfItsParent) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // A socket made the system's default way is inheritable.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_TRUE(inheritable(reinterpret_cast<HANDLE>(listener)));

  // The child reads its standard input to the end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::HandleGuard readEnd;
  win32::HandleGuard writeEnd;
  ASSERT_TRUE(::CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0));
  win32::HandleGuard nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                       0, nullptr));
  const std::string shell = win32::Narrow(_wgetenv(L"ComSpec"));
  auto started = win32::StartProcess("start", shell, {"/c", "set /p line="},
                                     {readEnd.get(), nul.get(), nul.get()}, CREATE_NO_WINDOW);
  ASSERT_TRUE(started) << started.error().Text();
  win32::HandleGuard process(started->hProcess);
  win32::HandleGuard thread(started->hThread);
  readEnd.close();
  nul.close();

  ::closesocket(listener);
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = ::WSAGetLastError();
  ::closesocket(probe);
  EXPECT_NE(connected, 0) << "the child still listens on the closed socket";
  EXPECT_EQ(err, WSAECONNREFUSED);

  writeEnd.close();
  const DWORD waited = ::WaitForSingleObject(process.get(), 20000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child holds the pipe's write end";
  ::WSACleanup();
}

}  // namespace
}  // namespace ostrel::platform
