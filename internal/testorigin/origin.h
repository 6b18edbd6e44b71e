// ostrel-origin: a tiny HTTP/1.1 server on loopback for the demo, tests and
// benchmarks, standing in for the web servers that tunnels reach. With
// --echo it echoes raw bytes instead. It owns its network runtime, so tests
// can run one in-process.
//
// Routes (any method):
//   /echo-headers  the request head as received (start line and fields)
//   /bytes/N       N bytes of the pattern below, streamed, with Content-Length
//   /upload        reads and drops the body, answers "<count>\n"
//   /silent-close  "closing\n" with no Connection field, then closes when
//                  asked to, as servers that do not say so
//   anything else  "hello from <name>: <method> <target> host=<Host>\n"
#pragma once

#include "ground/errors/error.h"
#include "support/core/net.h"
#include "support/netio/runtime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testorigin {

struct OriginOptions {
  tcp::endpoint listen{net::ip::address_v4::loopback(), 0};
  std::string name = "origin";
  bool echo = false;
  int threads = 2;
  bool help = false;
};

extern const std::string_view kOriginUsage;

/// Parses the arguments after the program name ("--name value" or
/// "--name=value"). Only loopback listen addresses are accepted.
Result<OriginOptions> ParseOriginArgs(const std::vector<std::string>& args);

/// Byte `offset` of every /bytes/N body: the lowercase alphabet, repeated.
char PatternByte(std::uint64_t offset);
/// `n` bytes of the pattern from `offset`.
std::string PatternBytes(std::uint64_t offset, std::size_t n);

class Origin {
 public:
  explicit Origin(OriginOptions options);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  /// Opens the listener and starts the worker threads.
  Result<void> Start();
  /// Ends the listener and every connection; idempotent.
  void Stop();
  /// The bound address (the real port when 0 was asked for), once started.
  tcp::endpoint Endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<const OriginOptions> options_;
  std::unique_ptr<netio::Runtime> runtime_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  tcp::endpoint endpoint_;
};

}  // namespace ostrel::testorigin
