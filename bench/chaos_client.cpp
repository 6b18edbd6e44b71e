// ostrel-chaos-client: the chaos run's client (bench/chaos.sh). Many clients
// at once make requests of random sizes through the proxy, each checked end to
// end, until the time is up, then print one "key value" line per count:
//
//   ostrel-chaos-client --proxy 127.0.0.1:P --origin PORT --echo PORT
//                       [--seconds S] [--clients N] [--deadline S] [--seed N]
//
// Kinds of request, picked at random: a download of /bytes/N (SHA-256 of the
// body against that of the origin's pattern) and an upload to /md5 (the
// origin's length and MD5 against the sent body's), each as an absolute-form
// request or inside a CONNECT tunnel; and a CONNECT tunnel to an echo origin
// where the client speaks first, as in TLS (SHA-256 of what came back
// against that of what went). Outcomes:
//   correct    the whole answer, and it checks;
//   failed     closed early, refused or an error status: a clean failure;
//   corrupted  bytes that are not the answer's (wrong, extra or repeated);
//   hung       no progress within the deadline.
// Linux only (a benchmark tool): blocking sockets, one thread per client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t proxyPort = 0, originPort = 0, echoPort = 0;
  int seconds = 30;
  int clients = 16;
  int deadline = 45;
  unsigned seed = 1;
};

enum class Outcome { Correct, Failed, Corrupted, Hung };

std::atomic<std::uint64_t> counts[4];
std::atomic<std::uint64_t> bytesChecked{0};

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s.push_back(digits[out[i] >> 4]);
      s.push_back(digits[out[i] & 15]);
    }
    return s;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string sha256(const std::string& s) {
  Digest d(EVP_sha256());
  d.Update(s.data(), s.size());
  return d.Hex();
}

// A blocking loopback connection whose every call gives up at the deadline.
class Conn {
 public:
  Conn(std::uint16_t port, int deadlineSeconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{deadlineSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool hung() const { return hung_; }

  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        hung_ = errno == EAGAIN || errno == EWOULDBLOCK;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends what arrives to `buf`; false at the end of the stream or an error.
  bool Fill(std::string& buf) {
    char tmp[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) hung_ = errno == EAGAIN || errno == EWOULDBLOCK;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  // The response head (up to "\r\n\r\n"); what follows stays in `buf`.
  bool Head(std::string& buf, std::string& head) {
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return true;
      }
      if (buf.size() > 65536 || !Fill(buf)) return false;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool hung_ = false;
};

Outcome ended(const Conn& c) { return c.hung() ? Outcome::Hung : Outcome::Failed; }

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = lower.find("content-length:");
  if (at == std::string::npos) return 0;
  return std::stoull(lower.substr(at + 15));
}

// Opens the way to the origin on `port`: a CONNECT tunnel, or nothing for an
// absolute-form request. Returns the path prefix for the request line.
bool openTunnel(Conn& c, std::uint16_t port, std::string& buf) {
  const std::string target = "tunnel.localhost:" + std::to_string(port);
  if (!c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return false;
  std::string head;
  return c.Head(buf, head) && head.rfind("HTTP/1.1 200", 0) == 0;
}

Outcome download(const Options& o, bool viaConnect, std::size_t size) {
  Conn c(o.proxyPort, o.deadline);
  if (!c.ok()) return Outcome::Failed;
  std::string buf;
  const std::string origin = "tunnel.localhost:" + std::to_string(o.originPort);
  if (viaConnect && !openTunnel(c, o.originPort, buf)) return ended(c);
  const std::string target = viaConnect ? "" : "http://" + origin;
  if (!c.Send("GET " + target + "/bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + origin +
              "\r\nConnection: close\r\n\r\n")) {
    return ended(c);
  }
  std::string head;
  if (!c.Head(buf, head)) return ended(c);
  if (head.rfind("HTTP/1.1 200", 0) != 0) return Outcome::Failed;
  if (contentLength(head) != size) return Outcome::Corrupted;
  // Checked as it comes: every byte must be the pattern's, none beyond it.
  Digest got(EVP_sha256()), want(EVP_sha256());
  std::size_t offset = 0;
  for (;;) {
    if (offset + buf.size() > size) return Outcome::Corrupted;
    for (std::size_t i = 0; i < buf.size(); ++i) {
      if (buf[i] != static_cast<char>('a' + (offset + i) % 26)) return Outcome::Corrupted;
    }
    got.Update(buf.data(), buf.size());
    offset += buf.size();
    buf.clear();
    if (!c.Fill(buf)) break;
  }
  if (c.hung()) return Outcome::Hung;
  if (offset < size) return Outcome::Failed;
  std::string pattern(size, '\0');
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<char>('a' + i % 26);
  want.Update(pattern.data(), pattern.size());
  if (got.Hex() != want.Hex()) return Outcome::Corrupted;
  bytesChecked += size;
  return Outcome::Correct;
}

Outcome upload(const Options& o, bool viaConnect, std::mt19937_64& rng, std::size_t size) {
  Conn c(o.proxyPort, o.deadline);
  if (!c.ok()) return Outcome::Failed;
  std::string buf;
  const std::string origin = "tunnel.localhost:" + std::to_string(o.originPort);
  if (viaConnect && !openTunnel(c, o.originPort, buf)) return ended(c);
  const std::string body = randomBytes(rng, size);
  const std::string target = viaConnect ? "" : "http://" + origin;
  if (!c.Send("POST " + target + "/md5 HTTP/1.1\r\nHost: " + origin +
              "\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n") ||
      !c.Send(body)) {
    return ended(c);
  }
  std::string head;
  if (!c.Head(buf, head)) return ended(c);
  if (head.rfind("HTTP/1.1 200", 0) != 0) return Outcome::Failed;
  const std::size_t length = contentLength(head);
  while (buf.size() < length && c.Fill(buf)) {
  }
  if (buf.size() < length) return ended(c);
  while (c.Fill(buf)) {
  }
  if (c.hung()) return Outcome::Hung;
  Digest md5(EVP_md5());
  md5.Update(body.data(), body.size());
  if (buf != std::to_string(size) + " " + md5.Hex() + "\n") return Outcome::Corrupted;
  bytesChecked += size;
  return Outcome::Correct;
}

Outcome echo(const Options& o, std::mt19937_64& rng, std::size_t size) {
  Conn c(o.proxyPort, o.deadline);
  if (!c.ok()) return Outcome::Failed;
  std::string buf;
  if (!openTunnel(c, o.echoPort, buf)) return ended(c);
  const std::string sent = randomBytes(rng, size);
  // The client speaks first; each piece comes back before the next goes.
  constexpr std::size_t kPiece = 16 * 1024;
  std::string back = buf;
  for (std::size_t off = 0; off < sent.size(); off += kPiece) {
    const std::size_t end = std::min(sent.size(), off + kPiece);
    if (!c.Send(sent.substr(off, end - off))) return ended(c);
    while (back.size() < end) {
      if (back.compare(0, back.size(), sent, 0, back.size()) != 0) return Outcome::Corrupted;
      if (!c.Fill(back)) return ended(c);
    }
    if (back.size() > end || back.compare(0, end, sent, 0, end) != 0) return Outcome::Corrupted;
  }
  if (sha256(back) != sha256(sent)) return Outcome::Corrupted;
  bytesChecked += size;
  return Outcome::Correct;
}

// Sizes spread over orders of magnitude, up to `most`.
std::size_t randomSize(std::mt19937_64& rng, std::size_t most) {
  std::uniform_real_distribution<double> exp(0, std::log2(static_cast<double>(most)));
  return static_cast<std::size_t>(std::exp2(exp(rng)));
}

void worker(const Options& o, unsigned seed, Clock::time_point end) {
  std::mt19937_64 rng(seed);
  while (Clock::now() < end) {
    Outcome r;
    switch (rng() % 5) {
      case 0:
        r = download(o, false, randomSize(rng, 2 << 20));
        break;
      case 1:
        r = download(o, true, randomSize(rng, 2 << 20));
        break;
      case 2:
        r = upload(o, false, rng, randomSize(rng, 1 << 20));
        break;
      case 3:
        r = upload(o, true, rng, randomSize(rng, 1 << 20));
        break;
      default:
        r = echo(o, rng, randomSize(rng, 512 << 10));
        break;
    }
    ++counts[static_cast<int>(r)];
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string v = argv[i + 1];
    if (name == "--proxy") {
      o.proxyPort = static_cast<std::uint16_t>(std::stoi(v.substr(v.rfind(':') + 1)));
    } else if (name == "--origin") {
      o.originPort = static_cast<std::uint16_t>(std::stoi(v));
    } else if (name == "--echo") {
      o.echoPort = static_cast<std::uint16_t>(std::stoi(v));
    } else if (name == "--seconds") {
      o.seconds = std::stoi(v);
    } else if (name == "--clients") {
      o.clients = std::stoi(v);
    } else if (name == "--deadline") {
      o.deadline = std::stoi(v);
    } else if (name == "--seed") {
      o.seed = static_cast<unsigned>(std::stoul(v));
    } else {
      std::fprintf(stderr, "ostrel-chaos-client: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (o.proxyPort == 0 || o.originPort == 0 || o.echoPort == 0) {
    std::fprintf(stderr, "usage: ostrel-chaos-client --proxy H:P --origin PORT --echo PORT ...\n");
    return 2;
  }
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back(worker, std::cref(o), o.seed * 1000 + static_cast<unsigned>(i), end);
  }
  for (auto& t : threads) t.join();
  std::printf("correct %llu\nfailed %llu\ncorrupted %llu\nhung %llu\nbytes %llu\n",
              static_cast<unsigned long long>(counts[0].load()),
              static_cast<unsigned long long>(counts[1].load()),
              static_cast<unsigned long long>(counts[2].load()),
              static_cast<unsigned long long>(counts[3].load()),
              static_cast<unsigned long long>(bytesChecked.load()));
  return 0;
}
