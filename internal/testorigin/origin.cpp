/*
 * A small server on loopback that speaks HTTP/1.1 or echoes raw bytes, with answers a client can
 * predict from its own request. Start binds the acceptor and spawns an accept loop, which gives
 * each accepted socket a coroutine of its own: serveEcho in echo mode, otherwise serveHttp, which
 * takes requests in turn and hands the socket on to serveEcho after an upgrade. Connections share
 * the options, which are immutable once the Origin is built. Stop joins the worker threads before
 * it frees the acceptor and then the runtime they used, and the destructor calls it.
 */
#include "internal/testorigin/origin.h"

#include "support/netio/http_upgrade.h"

#include "ground/utils/string.h"
#include "internal/devtools/args.h"
#include "internal/devtools/listener.h"
#include "platform/crypto.h"
#include "support/logs/escape.h"
#include "support/netio/scratch.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>

namespace ostrel::testorigin {

namespace http = boost::beast::http;

const std::string_view kOriginUsage =
    "usage: ostrel-origin [options]\n"
    "\n"
    "A small HTTP/1.1 server on loopback for the demo, tests and benchmarks.\n"
    "Prints \"listening ADDR\" on standard output once it listens.\n"
    "\n"
    "routes (any method):\n"
    "  /echo-headers   the request head as received\n"
    "  /bytes/N        N bytes of the repeated lowercase alphabet\n"
    "  /upload         reads the body, answers its length\n"
    "  /md5            reads the body, answers its length and MD5 sum\n"
    "  /upgrade-echo   answers a request that asks for an upgrade with 101\n"
    "                  and then echoes raw bytes\n"
    "  anything else   \"hello from NAME: METHOD TARGET host=HOST\"\n"
    "\n"
    "options:\n"
    "  --listen 127.0.0.1:PORT   listen address (default 127.0.0.1:0, any free port)\n"
    "  --name TEXT               name in the hello answer (default origin)\n"
    "  --echo                    echo raw bytes back instead of speaking HTTP\n"
    "  --threads N               worker threads (default 2)\n"
    "  --help                    this text\n";

namespace {

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// The pattern, long enough that any chunk of up to kChunk bytes starting at
// any offset is one contiguous slice of it.
const char* pattern() {
  // Built once, on first use; the language makes that initialization thread-safe. The extra
  // alphabet length is what keeps a slice in bounds: a start of at most 25 plus 16384 bytes ends
  // at 16409, inside the 16410 bytes held.
  static const std::array<char, kChunk + kAlphabet.size()> bytes = [] {
    std::array<char, kChunk + kAlphabet.size()> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = kAlphabet[i % kAlphabet.size()];
    return b;
  }();
  return bytes.data();
}

// Raw reads land here and are copied out before anything is awaited.
struct OriginReads {};
std::array<char, kChunk>& scratch() { return netio::ThreadScratch<OriginReads, kChunk>(); }

// Errors are ignored because the peer may already be gone, and the socket is to be closed either
// way.
void closeSocket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

awaitable<error_code> sendText(tcp::socket& socket, unsigned version, bool keepAlive,
                               http::status status, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "ostrel-origin");
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, res, use_nothrow);
  co_return ec;
}

// Streams `size` pattern bytes behind a header that announces them: nothing
// of the body is held beyond the write in progress.
awaitable<error_code> sendPattern(tcp::socket& socket, unsigned version, bool keepAlive,
                                  std::uint64_t size) {
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::server, "ostrel-origin");
  res.set(http::field::content_type, "application/octet-stream");
  res.keep_alive(keepAlive);
  // The message type has no body, so the length is announced by hand; the loop below must then
  // write exactly `size` bytes, or the client would misread where the next answer starts.
  res.content_length(size);
  http::response_serializer<http::empty_body> sr(res);
  auto [hec, hn] = co_await http::async_write_header(socket, sr, use_nothrow);
  if (hec) co_return hec;
  std::uint64_t offset = 0;
  while (offset < size) {
    // For 40000 bytes the writes are 16384, 16384 and 7232. The second starts at offset 16384,
    // which is 4 modulo 26, so it goes on with 'e' where the first ended with 'd'.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
    const char* from = pattern() + offset % kAlphabet.size();
    auto [ec, written] = co_await net::async_write(socket, net::buffer(from, n), use_nothrow);
    if (ec) co_return ec;
    offset += n;
  }
  co_return error_code();
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits must fill the whole text: "12x" stops early, "-1" does not parse as unsigned, and a
  // number beyond 64 bits reports out of range. Each gives nullopt, as does empty text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

awaitable<void> serveEcho(tcp::socket socket, std::string first = {});

awaitable<void> serveHttp(tcp::socket socket, std::shared_ptr<const OriginOptions> options) {
  // Lives across requests: bytes read past one request's head stay here for its body, for the next
  // request or for the upgraded protocol.
  boost::beast::flat_buffer buffer(64 * 1024);
  for (;;) {
    // A parser handles one message, so each pass makes a new one. With buffer_body the body goes
    // into memory supplied per read instead of piling up in the message.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(16 * 1024);
    // Beast's default limit for request bodies would otherwise reject large uploads.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_nothrow);
    if (ec) {
      // A client that closes or resets between requests gets no answer. Other failures, such as a
      // malformed head, get a 400, sent as HTTP/1.1 because the request's own version may not have
      // been parsed.
      if (ec != http::error::end_of_stream && ec != net::error::eof &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted) {
        co_await sendText(socket, 11, false, http::status::bad_request, ec.message() + "\n");
      }
      break;
    }
    auto& req = parser.get();
    const std::string_view path0 = req.target().substr(0, req.target().find('?'));
    std::optional<platform::Md5Hasher> md5;
    // The hasher has to exist before the body is read, since the bytes are dropped as they are
    // counted.
    if (path0 == "/md5") md5.emplace();
    // The body is read, counted and dropped before the answer, whatever the
    // route: the connection stays usable for the next request.
    std::uint64_t received = 0;
    if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
      // A body of known length is read straight from the socket in large
      // reads: the benchmark measures the proxy, not this origin's parser.
      const std::uint64_t length = *parser.content_length();
      // Part of the body may have arrived along with the head. The cap at `length` leaves a
      // pipelined request in place: with 100 bytes buffered and a length of 60, 60 are consumed
      // and 40 stay for the next pass.
      const std::uint64_t buffered = std::min<std::uint64_t>(buffer.size(), length);
      if (md5) md5->Update(buffer.data().data(), static_cast<std::size_t>(buffered));
      buffer.consume(static_cast<std::size_t>(buffered));
      received = buffered;
      auto big = std::make_unique<char[]>(256 * 1024);
      while (received < length) {
        // These reads bypass `buffer`, so asking for more than the rest of the body would swallow
        // the start of the next request.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, length - received));
        auto [rec, rn] = co_await socket.async_read_some(net::buffer(big.get(), want), use_nothrow);
        if (rec) {
          closeSocket(socket);
          co_return;
        }
        if (md5) md5->Update(big.get(), rn);
        received += rn;
      }
    } else if (!parser.is_done()) {
      auto chunk = std::make_unique<char[]>(kChunk);
      while (!parser.is_done()) {
        // The parser moves the pointer and lowers the size as it fills the chunk, so both are set
        // again before each read.
        req.body().data = chunk.get();
        req.body().size = kChunk;
        auto [rec, rn] = co_await http::async_read(socket, buffer, parser, use_nothrow);
        // Means only that the chunk is full while more body follows, which is not a failure here.
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          closeSocket(socket);
          co_return;
        }
        // The size now holds the room left over: 16000 left of 16384 means 384 bytes arrived in
        // this read.
        if (md5) md5->Update(chunk.get(), kChunk - req.body().size);
        received += kChunk - req.body().size;
      }
    }

    // Taken from the head alone, so it holds even where the body was read past the parser.
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    error_code wec;
    if (path == "/echo-headers") {
      std::ostringstream head;
      head << req.base();
      wec = co_await sendText(socket, version, keepAlive, http::status::ok, head.str());
    } else if (path.starts_with("/bytes/")) {
      // Skips the 7 characters of "/bytes/". With nothing after them the text is empty, and the
      // answer is a 400.
      auto size = parseSize(path.substr(7));
      if (size) {
        wec = co_await sendPattern(socket, version, keepAlive, *size);
      } else {
        wec = co_await sendText(socket, version, keepAlive, http::status::bad_request,
                                "bad length\n");
      }
    } else if (path == "/silent-close") {
      // As a server that closes when asked but does not say so in its answer.
      wec = co_await sendText(socket, version, version == 11, http::status::ok, "closing\n");
    } else if (path == "/upgrade-echo" && netio::AsksUpgrade(req.base())) {
      // Switch protocols, then echo raw bytes (those already read first).
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                         std::string(req[http::field::upgrade]) + "\r\n\r\n";
      auto [uec, un] = co_await net::async_write(socket, net::buffer(head), use_nothrow);
      if (uec) break;
      // What is left in the buffer after the request already belongs to the raw stream and must be
      // echoed ahead of anything read later.
      std::string first = boost::beast::buffers_to_string(buffer.data());
      co_await serveEcho(std::move(socket), std::move(first));
      // The socket has been moved into serveEcho, which closes it, so this must not fall through
      // to the close below.
      co_return;
    } else if (md5) {
      wec = co_await sendText(socket, version, keepAlive, http::status::ok,
                              std::to_string(received) + " " + md5->HexDigest() + "\n");
    } else if (path == "/upload") {
      wec = co_await sendText(socket, version, keepAlive, http::status::ok,
                              std::to_string(received) + "\n");
    } else {
      std::string hello = "hello from " + options->name + ": " + std::string(req.method_string()) +
                          " " + std::string(target) +
                          " host=" + std::string(req[http::field::host]) + "\n";
      wec = co_await sendText(socket, version, keepAlive, http::status::ok, std::move(hello));
    }
    // The request's wish decides here, not the header just sent; this is how /silent-close closes
    // without announcing it.
    if (wec || !keepAlive) break;
  }
  closeSocket(socket);
}

// Takes ownership of the socket and echoes until a read or write fails; the peer's end of stream
// also ends it. `first` goes out before any read, which keeps the bytes in order.
awaitable<void> serveEcho(tcp::socket socket, std::string first) {
  if (!first.empty()) {
    auto [fec, fn] = co_await net::async_write(socket, net::buffer(first), use_nothrow);
    if (fec) {
      closeSocket(socket);
      co_return;
    }
  }
  error_code ec;
  socket.non_blocking(true, ec);
  for (;;) {
    const auto [rec, n] = co_await ReadWhenReadable(socket, [] { return net::buffer(scratch()); });
    if (rec) break;
    // The scratch does not belong to this connection, and another one may read into it while the
    // write is suspended, so the bytes move into a string this coroutine owns.
    std::string data(scratch().data(), n);
    auto [ec2, written] = co_await net::async_write(socket, net::buffer(data), use_nothrow);
    if (ec2) break;
  }
  closeSocket(socket);
}

}  // namespace

// The byte /bytes/N sends at `offset`, for checking a download: offset 27 gives 'b'.
char PatternByte(std::uint64_t offset) { return kAlphabet[offset % kAlphabet.size()]; }

std::string PatternBytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(offset + i);
  return out;
}

// Stops at the first bad option and returns its error. A repeated option overwrites the earlier
// value, and --echo given with an inline value is reported as unknown.
Result<OriginOptions> ParseOriginArgs(const std::vector<std::string>& args) {
  OriginOptions o;
  for (devtools::OptionScanner scan(args); scan.Next();) {
    const std::string& name = scan.Name();
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--echo" && !scan.HasInlineValue()) {
      o.echo = true;
    } else if (name == "--listen") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto ep = devtools::ParseLoopbackEndpoint(*v);
      if (!ep) return Error("option --listen: " + ep.error().Text());
      o.listen = *ep;
    } else if (name == "--name") {
      auto v = scan.Value();
      if (!v) return v.error();
      o.name = *v;
    } else if (name == "--threads") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto n = devtools::ParseInt(*v, 1, 256);
      if (!n) return Error("option --threads: " + n.error().Text());
      o.threads = *n;
    } else {
      return scan.Unknown();
    }
  }
  return o;
}

// Shared ownership lets each HTTP connection hold the options by itself, without a pointer back to
// the Origin.
Origin::Origin(OriginOptions options)
    : options_(std::make_shared<const OriginOptions>(std::move(options))) {}

Origin::~Origin() { Stop(); }

Result<void> Origin::Start() {
  if (runtime_) return Error("origin already started");
  runtime_ = std::make_unique<netio::Runtime>(static_cast<unsigned>(options_->threads));
  acceptor_ = std::make_unique<tcp::acceptor>(runtime_->Context());
  auto bound = devtools::Listen(*acceptor_, options_->listen);
  if (!bound) {
    // Clears the runtime as well, so that a later Start is not refused as already started.
    Stop();
    return bound.error();
  }
  endpoint_ = *bound;
  auto serve = [options = options_](tcp::socket socket) {
    auto ex = socket.get_executor();
    if (options->echo) {
      net::co_spawn(ex, serveEcho(std::move(socket)), ReportEscape);
    } else {
      net::co_spawn(ex, serveHttp(std::move(socket), options), ReportEscape);
    }
  };
  // The loop gets the acceptor by reference, so the acceptor must stay alive until the worker
  // threads have ended. Nothing is accepted until the runtime runs, below.
  net::co_spawn(runtime_->Context(), devtools::AcceptLoop(*acceptor_, "[ORIGIN]", serve),
                ReportEscape);
  runtime_->RunInBackground();
  return {};
}

// Does nothing if not started or already stopped. The join must come before the acceptor is freed,
// as a worker could still be using it, and the acceptor goes before the context it was built on.
void Origin::Stop() {
  if (!runtime_) return;
  runtime_->Stop();
  runtime_->Join();
  acceptor_.reset();
  // Suspended connections are destroyed with the context; their sockets close.
  runtime_.reset();
}

}  // namespace ostrel::testorigin
