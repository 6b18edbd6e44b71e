// The device facilities on POSIX systems: executables are looked up on $PATH
// and run with posix_spawn, there is no registry, and the network interfaces
// come from getifaddrs.
#include "platform/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <netpacket/packet.h>
#elif defined(__APPLE__) || defined(__FreeBSD__)
#include <net/if_dl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ostrel::platform {

namespace {

Error systemError(const std::string& what, int err) {
  return Error(what + ": " + error_code(err, boost::system::system_category()).message());
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Number of leading one bits of a netmask.
int prefixLength(const unsigned char* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b) & 1) {
        ++bits;
      } else {
        return bits;
      }
    }
  }
  return bits;
}

std::string addressText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    int bits = 32;
    if (mask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
      bits = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return std::string(buf) + "/" + std::to_string(bits);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  int bits = 128;
  if (mask != nullptr) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    bits = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
  }
  return std::string(buf) + "/" + std::to_string(bits);
}

// The hardware address an entry of getifaddrs carries, if it is a link-layer one.
bool hardwareAddressOf(const sockaddr* addr, std::string& out) {
#if defined(__linux__)
  if (addr->sa_family != AF_PACKET) return false;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
  const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
  out.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
  return true;
#elif defined(__APPLE__) || defined(__FreeBSD__)
  if (addr->sa_family != AF_LINK) return false;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(addr);
  out.assign(LLADDR(dl), dl->sdl_alen);
  return true;
#else
  (void)addr;
  (void)out;
  return false;
#endif
}

class PosixDeviceProvider final : public DeviceProvider {
 public:
  Result<std::string> LookPath(std::string_view name) override {
    const std::string file(name);
    const auto notFound = [&] {
      return Error("exec: \"" + file + "\": executable file not found in $PATH");
    };
    if (file.empty()) return notFound();
    if (file.find('/') != std::string::npos) {
      if (isExecutableFile(file)) return Ok(file);
      return notFound();
    }
    const char* env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "";
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
      // An empty entry stands for the current directory.
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + file;
      if (isExecutableFile(candidate)) return Ok(candidate);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return notFound();
  }

  Result<std::string> RunCapture(const std::string& path,
                                 const std::vector<std::string>& args) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", errno);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
      return systemError("posix_spawn", err);
    }
    struct ActionsGuard {
      posix_spawn_file_actions_t* a;
      ~ActionsGuard() { ::posix_spawn_file_actions_destroy(a); }
    } guard{&actions};
    int err = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    if (err == 0) {
      err = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err != 0) return systemError("posix_spawn", err);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    if (err != 0) return systemError("fork/exec " + path, err);
    // Our copy of the write end must go, or the read below never sees the end.
    writeEnd.reset();

    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    readEnd.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return systemError("wait", errno);
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return Ok(std::move(out));
      return Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      return Error("signal: " + std::string(::strsignal(WTERMSIG(status))));
    }
    return Error("exit status unknown");
  }

  Result<std::vector<std::string>> QueryManagement(std::string_view /*className*/,
                                                   std::string_view /*property*/) override {
    return Error("system management: not available on this platform");
  }

  Result<std::string> ReadMachineRegistryString(std::string_view /*keyPath*/,
                                                std::string_view /*valueName*/) override {
    return Error("registry: not available on this platform");
  }

  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return systemError("route ip+net", errno);
    std::vector<NetInterface> result;
    const auto entryFor = [&](const char* name) -> NetInterface& {
      for (auto& ni : result) {
        if (ni.name == name) return ni;
      }
      NetInterface& ni = result.emplace_back();
      ni.name = name;
      return ni;
    };
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr) continue;
      NetInterface& ni = entryFor(it->ifa_name);
      if (it->ifa_addr == nullptr) continue;
      const int family = it->ifa_addr->sa_family;
      if (family == AF_INET || family == AF_INET6) {
        ni.addresses.push_back(addressText(it->ifa_addr, it->ifa_netmask));
      } else {
        std::string hw;
        if (hardwareAddressOf(it->ifa_addr, hw)) ni.hardwareAddress = std::move(hw);
      }
    }
    ::freeifaddrs(list);
    return result;
  }
};

}  // namespace

std::unique_ptr<DeviceProvider> NewDeviceProvider() {
  return std::make_unique<PosixDeviceProvider>();
}

}  // namespace ostrel::platform
