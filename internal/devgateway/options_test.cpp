// The gateway's command line and its address rules.
#include "internal/devgateway/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::devgateway {
namespace {

TEST(GatewayArgs, ParsesEveryOption) {
  auto o = ParseGatewayArgs({"--listen",
                             "127.0.0.1:0",
                             "--api=[::1]:9001",
                             "--key-file",
                             "a.txt",
                             "--key-file=b.txt",
                             "--allow-any-destination",
                             "--threads",
                             "3",
                             "--drop-after-auth",
                             "2",
                             "--send-close-after-connect",
                             "--send-error-after-auth",
                             "bye",
                             "--ticket-delay-ms=150",
                             "--drop-after-bytes",
                             "100:3",
                             "--close-at-once",
                             "--no-ticket",
                             "--refuse-tokens"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(EndpointText(*o->listen), "127.0.0.1:0");
  EXPECT_EQ(EndpointText(*o->api), "[::1]:9001");
  EXPECT_EQ(o->keyFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(o->allowAnyDestination);
  EXPECT_EQ(o->threads, 3);
  EXPECT_EQ(o->dropAfterAuth, 2);
  EXPECT_TRUE(o->sendCloseAfterConnect);
  EXPECT_EQ(o->sendErrorAfterAuth, "bye");
  EXPECT_EQ(o->ticketDelay.count(), 150);
  ASSERT_TRUE(o->dropAfterBytes);
  EXPECT_EQ(o->dropAfterBytes->bytes, 100u);
  EXPECT_EQ(o->dropAfterBytes->connections, 3);
  EXPECT_TRUE(o->closeAtOnce);
  EXPECT_TRUE(o->noTicket);
  EXPECT_TRUE(o->refuseTokens);
  // One connection unless told otherwise; none is not a count.
  auto one = ParseGatewayArgs({"--listen", "127.0.0.1:0", "--drop-after-bytes", "0"});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->dropAfterBytes->connections, 1);
  EXPECT_FALSE(ParseGatewayArgs({"--listen", "127.0.0.1:0", "--drop-after-bytes", "5:0"}));
  // Broken framing at the M-th data message (counted from 1) of C connections.
  auto stray = ParseGatewayArgs({"--listen", "127.0.0.1:0", "--stray-byte", "3"});
  ASSERT_TRUE(stray && stray->badFrame) << (stray ? "" : stray.error().Text());
  EXPECT_FALSE(stray->badFrame->longHeader);
  EXPECT_EQ(stray->badFrame->message, 3);
  EXPECT_EQ(stray->badFrame->connections, 1);
  auto header = ParseGatewayArgs({"--listen", "127.0.0.1:0", "--long-header=1:2"});
  ASSERT_TRUE(header && header->badFrame) << (header ? "" : header.error().Text());
  EXPECT_TRUE(header->badFrame->longHeader);
  EXPECT_EQ(header->badFrame->message, 1);
  EXPECT_EQ(header->badFrame->connections, 2);
  EXPECT_FALSE(ParseGatewayArgs({"--listen", "127.0.0.1:0", "--stray-byte", "0"}));
}

TEST(GatewayArgs, ParsesRefreshAndTransferOptions) {
  auto o = ParseGatewayArgs({"--api",
                             "127.0.0.1:0",
                             "--next-key",
                             "0:b.txt",
                             "--next-key=20:c:d.txt",
                             "--key-in-auth-reply",
                             "--ui-file",
                             "ui.bin",
                             "--proxy-file",
                             "p.bin",
                             "--proxy-version",
                             "../1.0",
                             "--chunk-size",
                             "4096",
                             "--wrong-sum",
                             "proxy",
                             "--stop-transfer",
                             "ui:3",
                             "--stall-transfer",
                             "proxy:2",
                             "--restart-transfer",
                             "ui:300",
                             "--chunk-delay-ms",
                             "250",
                             "--push-program",
                             "1.0.0",
                             "--push-program=0.9"});
  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_EQ(o->nextKeys.size(), 2u);
  EXPECT_EQ(o->nextKeys[0].after.count(), 0);
  EXPECT_EQ(o->nextKeys[0].path, "b.txt");
  EXPECT_EQ(o->nextKeys[1].after.count(), 20);
  EXPECT_EQ(o->nextKeys[1].path, "c:d.txt");
  EXPECT_TRUE(o->keyInAuthReply);
  EXPECT_EQ(o->archiveFile, "ui.bin");
  EXPECT_EQ(o->programFile, "p.bin");
  EXPECT_EQ(o->programVersion, "../1.0");  // served as given: tests need bad versions
  EXPECT_EQ(o->chunkSize, 4096u);
  const auto& ui = o->transferFaults[static_cast<std::size_t>(TransferKind::Archive)];
  const auto& program = o->transferFaults[static_cast<std::size_t>(TransferKind::Program)];
  EXPECT_FALSE(ui.wrongSum);
  EXPECT_EQ(ui.stopAfterChunks, 3);
  EXPECT_TRUE(program.wrongSum);
  EXPECT_FALSE(program.stopAfterChunks);
  EXPECT_FALSE(ui.stallAfterChunks);
  EXPECT_EQ(program.stallAfterChunks, 2);
  EXPECT_EQ(ui.restartAfterChunks, 300);
  EXPECT_FALSE(program.restartAfterChunks);
  EXPECT_EQ(o->chunkDelay.count(), 250);
  EXPECT_EQ(o->pushProgramVersions, (std::vector<std::string>{"1.0.0", "0.9"}));
  // Pushing alone needs no version to serve on request.
  EXPECT_TRUE(
      ParseGatewayArgs({"--api", "127.0.0.1:0", "--proxy-file", "p.bin", "--push-program", "2.0"}));
}

TEST(GatewayArgs, RefusesBadUse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:80"}, "only loopback"},
      {{"--api", "192.168.1.2:80"}, "only loopback"},
      {{"--listen", "example.com:80"}, "not an IP address"},
      {{"--listen", "127.0.0.1"}, "not HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "bad port"},
      {{"--listen"}, "needs a value"},
      {{"--listen", "127.0.0.1:0", "--threads", "0"}, "not a number"},
      {{"--listen", "127.0.0.1:0", "--bogus"}, "unknown option"},
      {{"--listen", "127.0.0.1:0", "--allow-any-destination=yes"}, "takes no value"},
      {{"--key-file", "a.txt"}, "--listen and/or --api"},
      {{"--api", "127.0.0.1:0", "--next-key", "b.txt"}, "has no ':'"},
      {{"--api", "127.0.0.1:0", "--next-key", "x:b.txt"}, "not a number"},
      {{"--api", "127.0.0.1:0", "--next-key", "5:"}, "no file"},
      {{"--api", "127.0.0.1:0", "--proxy-file", "p.bin"}, "together"},
      {{"--api", "127.0.0.1:0", "--push-program", "1.0"}, "together"},
      {{"--api", "127.0.0.1:0", "--chunk-size", "0"}, "not a number"},
      {{"--api", "127.0.0.1:0", "--wrong-sum", "both"}, "not ui or proxy"},
      {{"--api", "127.0.0.1:0", "--stop-transfer", "ui"}, "not KIND:N"},
      {{"--api", "127.0.0.1:0", "--restart-transfer", "ui:0"}, "at least 1"},
  };
  for (const Case& k : cases) {
    auto o = ParseGatewayArgs(k.args);
    ASSERT_FALSE(o) << k.args.front();
    EXPECT_NE(o.error().Text().find(k.error), std::string::npos) << o.error().Text();
  }
  EXPECT_TRUE(ParseGatewayArgs({"--help"}));
}

TEST(Destination, OnlyLoopbackByDefault) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& k :
       {Case{"127.0.0.1", true}, Case{"127.200.3.4", true}, Case{"::1", true}, Case{"[::1]", true},
        Case{"::ffff:127.0.0.1", true}, Case{"localhost", true}, Case{"LocalHost", true},
        Case{"128.0.0.1", false}, Case{"0.0.0.0", false}, Case{"::", false},
        Case{"10.0.0.1", false}, Case{"example.com", false}, Case{"localhost.example.com", false},
        Case{"", false}}) {
    EXPECT_EQ(IsLoopbackDestination(k.host), k.loopback) << k.host;
  }
}

}  // namespace
}  // namespace ostrel::devgateway
