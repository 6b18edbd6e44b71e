#include "internal/devgateway/options.h"

#include "internal/devtools/args.h"
#include "internal/devtools/listener.h"

#include <limits>
#include <optional>
#include <tuple>

namespace ostrel::devgateway {

const std::string_view kGatewayUsage =
    "usage: ostrel-gateway [options]\n"
    "\n"
    "A development gateway: the other end of the proxy's tunnels, for the demo,\n"
    "tests and benchmarks. Issues tickets, authenticates the users of the key\n"
    "texts it serves, dials the origins that connect requests name, relays data\n"
    "and answers key sum requests with refreshed keys and update transfers.\n"
    "Prints one line per listener on standard\n"
    "output (\"listening tunnel ADDR\", \"listening api ADDR\") and logs events on\n"
    "standard error. The magic key comes from OSTREL_MAGIC_KEY.\n"
    "\n"
    "options:\n"
    "  --listen 127.0.0.1:PORT       tunnel port (0: any free port)\n"
    "  --api 127.0.0.1:PORT          key updater port (same protocol)\n"
    "  --key-file PATH               a file holding a key text: a user to serve\n"
    "                                (repeatable)\n"
    "  --allow-any-destination       dial any destination; by default only\n"
    "                                127.0.0.0/8, ::1 and localhost\n"
    "  --threads N                   worker threads (default 1)\n"
    "  --listen-beyond-loopback      let --listen and --api take any address: only\n"
    "                                inside a network namespace made for tests, since\n"
    "                                the gateway dials this machine's loopback\n"
    "\n"
    "key refresh and updates:\n"
    "  --next-key SECONDS:PATH       SECONDS after start, the key text in PATH\n"
    "                                becomes its user's current key (repeatable);\n"
    "                                a proxy that asks with another sum gets it\n"
    "  --key-in-auth-reply           also put the user's current key into every\n"
    "                                auth reply\n"
    "  --ui-file PATH                the user-interface archive to serve\n"
    "  --proxy-file PATH             the proxy program to serve ...\n"
    "  --proxy-version V             ... announced as version V\n"
    "  --chunk-size N                bytes per transfer data message (default 65536)\n"
    "  --chunk-delay-ms N            wait N milliseconds before each transfer data\n"
    "                                message (a slow link)\n"
    "  --help                        this text\n"
    "\n"
    "misbehaviour for tests (tunnel port only):\n"
    "  --drop-after-auth N           close the first N authenticated connections\n"
    "                                right after the auth reply\n"
    "  --send-close-after-connect    answer a connect request with a close message\n"
    "  --send-error-after-auth TEXT  send an error message after the auth reply\n"
    "  --ticket-delay-ms N           wait N milliseconds before the ticket\n"
    "  --drop-idle-ms N              drop an authenticated connection that sends\n"
    "                                no connect request within N milliseconds\n"
    "  --drop-after-bytes N[:C]      drop each of the first C relaying connections\n"
    "                                (default 1) once it has sent N bytes of origin\n"
    "                                data, without a close message\n"
    "  --stray-byte M[:C]            on each of the first C relaying connections\n"
    "                                (default 1), write a stray 0x00 byte just before\n"
    "                                its M-th data message\n"
    "  --long-header M[:C]           ... send a header announcing an over-long\n"
    "                                message in place of its M-th data message\n"
    "  --close-at-once               close every connection as soon as it is accepted\n"
    "  --no-ticket                   never send a ticket\n"
    "  --refuse-tokens               refuse every authentication\n"
    "misbehaviour of transfers (both ports; KIND is ui or proxy):\n"
    "  --wrong-sum KIND              announce a sum that is not the file's\n"
    "  --stop-transfer KIND:N        close the connection after N data messages\n"
    "  --stall-transfer KIND:N       stop sending after N data messages and keep\n"
    "                                the connection open\n"
    "  --endless-transfer KIND       after the file, send data messages without end\n"
    "  --restart-transfer KIND:N     start the transfer again after every N data\n"
    "                                messages, without end\n"
    "  --push-program V              after every auth reply, send the program\n"
    "                                (--proxy-file) unasked, announced as version V\n"
    "                                (repeatable: one transfer each, in order)\n"
    "  --push-archive                after every auth reply, send the archive\n"
    "                                (--ui-file) unasked\n"
    "  --flood-auth N                after every auth reply, start an archive\n"
    "                                nobody asked for, then send N more auth\n"
    "                                replies without reading the proxy\n"
    "\n"
    "Listen addresses must be loopback addresses (see --listen-beyond-loopback).\n";

namespace {

Result<int> parseCount(std::string_view name, std::string_view text, int min, int max) {
  auto n = devtools::ParseInt(text, min, max);
  if (!n) return Error("option " + std::string(name) + ": " + n.error().Text());
  return n;
}

Result<TransferKind> parseKind(std::string_view name, std::string_view text) {
  if (text == "ui") return TransferKind::Archive;
  if (text == "proxy") return TransferKind::Program;
  return Error("option " + std::string(name) + ": '" + std::string(text) + "' is not ui or proxy");
}

// "N:REST" -> N and REST.
Result<std::pair<int, std::string>> splitCount(std::string_view name, std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error("option " + std::string(name) + ": '" + std::string(text) + "' has no ':'");
  }
  auto n = parseCount(name, text.substr(0, colon), 0, std::numeric_limits<int>::max());
  if (!n) return n.error();
  return std::pair<int, std::string>(*n, std::string(text.substr(colon + 1)));
}

// "N" or "N:C" -> N (at least `min`) and C (at least 1; 1 when absent).
Result<std::pair<int, int>> parseCountOnConnections(std::string_view name, std::string_view text,
                                                    int min) {
  const auto colon = text.find(':');
  auto n = parseCount(name, text.substr(0, colon), min, std::numeric_limits<int>::max());
  if (!n) return n.error();
  int connections = 1;
  if (colon != std::string_view::npos) {
    auto c = parseCount(name, text.substr(colon + 1), 1, std::numeric_limits<int>::max());
    if (!c) return c.error();
    connections = *c;
  }
  return std::pair<int, int>(*n, connections);
}

}  // namespace

Result<GatewayOptions> ParseGatewayArgs(const std::vector<std::string>& args) {
  GatewayOptions o;
  std::optional<std::string> listenText, apiText;
  bool beyondLoopback = false;
  for (devtools::OptionScanner scan(args); scan.Next();) {
    const std::string& name = scan.Name();
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--listen" || name == "--api") {
      auto v = scan.Value();
      if (!v) return v.error();
      (name == "--listen" ? listenText : apiText) = *v;
    } else if (name == "--listen-beyond-loopback") {
      if (auto f = scan.Flag(); !f) return f.error();
      beyondLoopback = true;
    } else if (name == "--key-file") {
      auto v = scan.Value();
      if (!v) return v.error();
      o.keyFiles.push_back(*v);
    } else if (name == "--next-key") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto parts = splitCount(name, *v);
      if (!parts) return parts.error();
      if (parts->second.empty()) return Error("option --next-key: no file after ':'");
      o.nextKeys.push_back({std::chrono::seconds(parts->first), parts->second});
    } else if (name == "--key-in-auth-reply") {
      if (auto f = scan.Flag(); !f) return f.error();
      o.keyInAuthReply = true;
    } else if (name == "--ui-file" || name == "--proxy-file" || name == "--proxy-version") {
      auto v = scan.Value();
      if (!v) return v.error();
      if (v->empty()) return Error("option " + name + " needs a value");
      (name == "--ui-file"      ? o.archiveFile
       : name == "--proxy-file" ? o.programFile
                                : o.programVersion) = *v;
    } else if (name == "--push-program") {
      auto v = scan.Value();
      if (!v) return v.error();
      o.pushProgramVersions.push_back(*v);
    } else if (name == "--push-archive") {
      if (auto f = scan.Flag(); !f) return f.error();
      o.pushArchive = true;
    } else if (name == "--flood-auth") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto n = parseCount(name, *v, 1, std::numeric_limits<int>::max());
      if (!n) return n.error();
      o.floodAuthReplies = *n;
    } else if (name == "--endless-transfer") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto kind = parseKind(name, *v);
      if (!kind) return kind.error();
      o.transferFaults[static_cast<std::size_t>(*kind)].endless = true;
    } else if (name == "--chunk-size") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto n = parseCount(name, *v, 1, 16 * 1024 * 1024);
      if (!n) return n.error();
      o.chunkSize = static_cast<std::size_t>(*n);
    } else if (name == "--wrong-sum") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto kind = parseKind(name, *v);
      if (!kind) return kind.error();
      o.transferFaults[static_cast<std::size_t>(*kind)].wrongSum = true;
    } else if (name == "--stop-transfer" || name == "--stall-transfer" ||
               name == "--restart-transfer") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto colon = v->find(':');
      auto kind = parseKind(name, v->substr(0, colon));
      if (!kind) return kind.error();
      auto n = colon == std::string::npos
                   ? Result<int>(Error("option " + name + ": '" + *v + "' is not KIND:N"))
                   : parseCount(name, std::string_view(*v).substr(colon + 1), 0,
                                std::numeric_limits<int>::max());
      if (!n) return n.error();
      auto& faults = o.transferFaults[static_cast<std::size_t>(*kind)];
      if (name == "--restart-transfer" && *n == 0) {
        return Error("option " + name + ": N must be at least 1");
      }
      (name == "--stop-transfer"    ? faults.stopAfterChunks
       : name == "--stall-transfer" ? faults.stallAfterChunks
                                    : faults.restartAfterChunks) = *n;
    } else if (name == "--allow-any-destination") {
      if (auto f = scan.Flag(); !f) return f.error();
      o.allowAnyDestination = true;
    } else if (name == "--drop-after-bytes") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto counts = parseCountOnConnections(name, *v, 0);
      if (!counts) return counts.error();
      o.dropAfterBytes =
          GatewayOptions::DropAfterBytes{static_cast<std::uint64_t>(counts->first), counts->second};
    } else if (name == "--stray-byte" || name == "--long-header") {
      auto v = scan.Value();
      if (!v) return v.error();
      auto counts = parseCountOnConnections(name, *v, 1);
      if (!counts) return counts.error();
      o.badFrame = GatewayOptions::BadFrame{name == "--long-header", counts->first, counts->second};
    } else if (name == "--close-at-once" || name == "--no-ticket" || name == "--refuse-tokens") {
      if (auto f = scan.Flag(); !f) return f.error();
      (name == "--close-at-once" ? o.closeAtOnce
       : name == "--no-ticket"   ? o.noTicket
                                 : o.refuseTokens) = true;
    } else if (name == "--send-close-after-connect") {
      if (auto f = scan.Flag(); !f) return f.error();
      o.sendCloseAfterConnect = true;
    } else if (name == "--send-error-after-auth") {
      auto v = scan.Value();
      if (!v) return v.error();
      o.sendErrorAfterAuth = *v;
    } else if (name == "--threads" || name == "--drop-after-auth" || name == "--ticket-delay-ms" ||
               name == "--chunk-delay-ms" || name == "--drop-idle-ms") {
      auto v = scan.Value();
      if (!v) return v.error();
      const bool threads = name == "--threads";
      auto n =
          parseCount(name, *v, threads ? 1 : 0, threads ? 256 : std::numeric_limits<int>::max());
      if (!n) return n.error();
      if (threads) {
        o.threads = *n;
      } else if (name == "--drop-after-auth") {
        o.dropAfterAuth = *n;
      } else if (name == "--chunk-delay-ms") {
        o.chunkDelay = std::chrono::milliseconds(*n);
      } else if (name == "--drop-idle-ms") {
        o.dropIdle = std::chrono::milliseconds(*n);
      } else {
        o.ticketDelay = std::chrono::milliseconds(*n);
      }
    } else {
      return scan.Unknown();
    }
  }
  if (o.help) return o;
  for (auto [text, ep, name] :
       {std::tuple(&listenText, &o.listen, "--listen"), std::tuple(&apiText, &o.api, "--api")}) {
    if (!*text) continue;
    auto parsed = beyondLoopback ? ParseEndpoint(**text) : ParseLoopbackEndpoint(**text);
    if (!parsed) return Error("option " + std::string(name) + ": " + parsed.error().Text());
    *ep = *parsed;
  }
  if (!o.listen && !o.api) return Error("give --listen and/or --api");
  if (o.programFile.empty() ? !o.programVersion.empty() || !o.pushProgramVersions.empty()
                            : o.programVersion.empty() && o.pushProgramVersions.empty()) {
    return Error("give --proxy-file and --proxy-version (or --push-program) together");
  }
  if ((o.pushArchive || o.floodAuthReplies > 0) && o.archiveFile.empty()) {
    return Error("--push-archive and --flood-auth need --ui-file");
  }
  return o;
}

}  // namespace ostrel::devgateway
