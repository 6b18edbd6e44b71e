#include "tests/support/net_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace ostrel::testing {

Client::Client(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::SendAll(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool Client::fill() {
  if (eof_) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffered_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof_ = true;
    return false;
  }
}

std::optional<std::string> Client::ReadHead() {
  for (;;) {
    auto end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    if (!fill()) return std::nullopt;
  }
}

std::string Client::ReadExactly(std::size_t n) {
  while (buffered_.size() < n) {
    if (!fill()) break;
  }
  std::string out = buffered_.substr(0, std::min(n, buffered_.size()));
  buffered_.erase(0, out.size());
  return out;
}

std::string Client::ReadToEnd() {
  while (fill()) {
  }
  std::string out;
  out.swap(buffered_);
  return out;
}

bool Client::WaitClosed() {
  while (fill()) {
  }
  return eof_;
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string RequestThrough(std::uint16_t proxyPort, const std::string& request) {
  Client c(proxyPort);
  c.SendAll(request);
  return c.ReadToEnd();
}

std::unique_ptr<Client> ConnectThrough(std::uint16_t proxyPort, const std::string& target) {
  auto c = std::make_unique<Client>(proxyPort);
  c->SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  const auto head = c->ReadHead();
  if (head != "HTTP/1.1 200 OK\r\n\r\n") {
    throw std::runtime_error("CONNECT " + target + ": " + head.value_or("no answer"));
  }
  return c;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

DescriptorsUsedUp::DescriptorsUsedUp() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) throw std::runtime_error("getrlimit failed");
  softLimit_ = lim.rlim_cur;
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  lim.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) throw std::runtime_error("setrlimit failed");
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers_.push_back(fd);
  }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
  for (int fd : fillers_) close(fd);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(softLimit_);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace ostrel::testing
