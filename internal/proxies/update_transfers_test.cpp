// Update transfers as a hostile gateway sends them: unasked, under another
// version, larger than an update may be, cut off or stalled. Only what the
// pending refresh of the same connection asked for is received, and nothing
// partial stays behind.
#include "internal/proxies/update_transfers.h"

#include "internal/methods/magic_key.h"
#include "internal/proxies/test_fixtures.h"
#include "platform/crypto.h"
#include "support/core/json.h"
#include "support/netio/runtime.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPayloadKey = "abcdefghijklmnopqrstuvwxyz012345";

wire::UserKey withVersions(const std::string& ui, const std::string& proxy) {
  wire::UserKey k;
  k.UserId = 7;
  k.Key = "k";
  k.App.emplace();
  k.App->Windows.emplace();
  k.App->Windows->UIVersion = ui;
  k.App->Windows->ProxyVersion = proxy;
  return k;
}

std::string keyTextWith(const std::string& ui, const std::string& proxy) {
  const json record = {{"userId", 7},
                       {"key", "k"},
                       {"app", {{"windows", {{"uiVersion", ui}, {"proxyVersion", proxy}}}}}};
  return *wire::MarshalKeyText(core::MarshalCompact(record), kPayloadKey, 'x');
}

wire::Message msg(std::uint8_t type, std::string data) {
  wire::Message m;
  m.Type = type;
  m.Data = std::move(data);
  return m;
}

wire::Message start(std::uint8_t type, const std::string& content,
                    const std::string& version = "") {
  json object = {{"sum", platform::Md5Hex(content)}};
  if (!version.empty()) object["version"] = version;
  return msg(type, methods::MagicKeyEncode(core::MarshalCompact(object)));
}

// What a refreshed key leads to, decided from what is given: no clock, no
// files, no connection.
TEST(PlanRefresh, DecidesFromTheKeysTheRefreshInProgressAndTheTimeGiven) {
  using Step = RefreshPlan::Step;
  const std::string newer = keyTextWith("1.1", "1.0.5");
  const std::string noApp = *wire::MarshalKeyText(
      core::MarshalCompact(json{{"userId", 7}, {"key", "k"}}), kPayloadKey, 'x');
  wire::UserKey sameSum = withVersions("1.0", "1.0.0");
  sameSum.sum = newer.substr(0, wire::kKeySumLength);
  const wire::UserKey older = withVersions("1.0", "1.0.0");
  const wire::UserKey sameUI = withVersions("1.1", "1.0.0");
  const wire::UserKey sameBoth = withVersions("1.1", "1.0.5");
  struct Case {
    const char* name;
    const wire::UserKey* current;
    std::string offered;
    bool inProgress;
    std::string running;
    std::int64_t lastAccepted;  // now is 1000, the gap 10
    Step step;
    bool archive;
    bool program;
    std::string why;  // the start of the trace line
    bool accepted;
  } cases[] = {
      {"NotAKey", &older, "short", false, "", 0, Step::Ignore, false, false, "", false},
      {"TheCurrentKey", &sameSum, newer, false, "", 0, Step::Ignore, false, false, "", false},
      {"DuringARefresh", &older, newer, true, "", 0, Step::Ignore, false, false,
       "[CONN]key ignored: a refresh is in progress", false},
      {"WithinTheGap", &older, newer, false, "", 995, Step::Ignore, false, false, "", false},
      {"AtTheGap", &older, newer, false, "", 990, Step::Ignore, false, false, "", false},
      {"Unparsable", &older, std::string(48, 'z'), false, "", 989, Step::Ignore, false, false,
       "unmarshal key failed: ", true},
      {"NoApplication", &older, noApp, false, "", 0, Step::Store, false, false, "", true},
      {"NothingNewer", &sameBoth, newer, false, "", 0, Step::Store, false, false, "", true},
      {"NewerArchive", &sameBoth, keyTextWith("1.2", "1.0.5"), false, "", 0, Step::Fetch, true,
       false, "", true},
      {"NewerProgram", &sameUI, newer, false, "1.0.0", 0, Step::Fetch, false, true, "", true},
      {"ProgramNotNewerThanTheRunningOne", &older, newer, false, "1.0.5", 0, Step::Fetch, true,
       false, "", true},
      {"NoCurrentKey", nullptr, newer, false, "", 0, Step::Fetch, true, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefreshPlan plan =
        PlanRefresh(c.current, c.offered, c.inProgress, c.running, 1000, c.lastAccepted, 10);
    EXPECT_EQ(plan.step, c.step);
    EXPECT_EQ(plan.archive, c.archive);
    EXPECT_EQ(plan.program, c.program);
    EXPECT_EQ(plan.why.rfind(c.why, 0), 0u) << plan.why;
    if (c.why.empty()) {
      EXPECT_EQ(plan.why, "");
    }
    EXPECT_EQ(plan.acceptedAt.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(plan.acceptedAt.value_or(0), 1000);
    }
    EXPECT_EQ(plan.key != nullptr, c.step != Step::Ignore);
  }
}

// A refresh that failed waits: what its key announced is fetched again only
// once the pause is over, doubling from one key-updater period up to four
// hours; a key that announces other versions is fetched at once.
TEST(PlanRefresh, WhatAFailedRefreshAnnouncedWaitsForItsPause) {
  using Step = RefreshPlan::Step;
  using Clock = RefreshPause::Clock;
  using std::chrono::seconds;
  const wire::UserKey current = withVersions("1.0", "1.0.0");
  const auto failedKey = wire::UnmarshalKey(keyTextWith("1.1", "1.0.5"));
  ASSERT_TRUE(failedKey);
  const Clock::time_point t0{};

  EXPECT_EQ(RefreshPause::After(1), seconds(30));
  EXPECT_EQ(RefreshPause::After(2), seconds(60));
  EXPECT_EQ(RefreshPause::After(7), seconds(1920));
  EXPECT_EQ(RefreshPause::After(10), seconds(4 * 3600));
  EXPECT_EQ(RefreshPause::After(1000), seconds(4 * 3600));

  struct Case {
    const char* name;
    int failures;  // of the announcement 1.1 / 1.0.5, the last at t0
    std::string offered;
    seconds at;  // after t0
    Step step;
  } cases[] = {
      {"NothingFailed", 0, keyTextWith("1.1", "1.0.5"), seconds(0), Step::Fetch},
      {"WithinTheFirstPause", 1, keyTextWith("1.1", "1.0.5"), seconds(29), Step::Ignore},
      {"SpelledOtherwise", 1, keyTextWith("01.1", "1.0.05"), seconds(29), Step::Ignore},
      {"AfterTheFirstPause", 1, keyTextWith("1.1", "1.0.5"), seconds(30), Step::Fetch},
      {"WithinTheSecondPause", 2, keyTextWith("1.1", "1.0.5"), seconds(59), Step::Ignore},
      {"AfterTheSecondPause", 2, keyTextWith("1.1", "1.0.5"), seconds(60), Step::Fetch},
      {"LongAfter", 30, keyTextWith("1.1", "1.0.5"), seconds(4 * 3600 - 1), Step::Ignore},
      {"AnotherArchive", 3, keyTextWith("1.2", "1.0.5"), seconds(1), Step::Fetch},
      {"AnotherProgram", 3, keyTextWith("1.1", "1.0.6"), seconds(1), Step::Fetch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshPause pause;
    for (int i = 0; i < c.failures; ++i) pause.Failed(**failedKey, t0);
    EXPECT_EQ(pause.Failures(**failedKey), c.failures);
    const RefreshPlan plan =
        PlanRefresh(&current, c.offered, false, "", 1000, 0, 10, &pause, t0 + c.at);
    EXPECT_EQ(plan.step, c.step);
    if (c.step == Step::Ignore) {
      EXPECT_EQ(plan.why.rfind("[CONN]key ignored: its refresh failed lately", 0), 0u) << plan.why;
    }
  }

  // Another announcement that fails has a count of its own: two keys that
  // fail in turn each wait as if alone. A stored key ends every wait.
  RefreshPause pause;
  const auto other = wire::UnmarshalKey(keyTextWith("1.2", "1.0.5"));
  ASSERT_TRUE(other);
  pause.Failed(**failedKey, t0);
  pause.Failed(**other, t0 + seconds(10));
  pause.Failed(**failedKey, t0 + seconds(30));
  EXPECT_EQ(pause.Failures(**failedKey), 2);
  EXPECT_EQ(pause.Failures(**other), 1);
  EXPECT_EQ(pause.Remaining(**failedKey, t0 + seconds(31)), seconds(59));
  EXPECT_EQ(pause.Remaining(**other, t0 + seconds(31)), seconds(9));
  // Only the last few are remembered: the one that failed longest ago goes.
  for (int i = 0; i < static_cast<int>(RefreshPause::kRemembered) - 1; ++i) {
    const auto k = wire::UnmarshalKey(keyTextWith("2." + std::to_string(i), "1.0.5"));
    ASSERT_TRUE(k);
    pause.Failed(**k, t0 + seconds(40));
  }
  EXPECT_EQ(pause.Failures(**other), 0);
  EXPECT_EQ(pause.Failures(**failedKey), 2);
  pause.Succeeded();
  EXPECT_EQ(pause.Remaining(**failedKey, t0 + seconds(31)), Clock::duration::zero());
}

// The transfers of one connection, driven as its reader would drive them.
class Connection {
 public:
  Connection(netio::Runtime& runtime, const std::string& dir, std::shared_ptr<RefreshBook> book,
             std::function<std::chrono::steady_clock::time_point()> now = nullptr)
      : strand_(net::make_strand(runtime.Context())) {
    UpdateTransfers::Link link;
    link.send = [this](std::string frame) {
      std::lock_guard lock(mu_);
      sent_.push_back(static_cast<std::uint8_t>(frame.at(9)));  // the type
    };
    link.executor = strand_;
    link.directory = dir;
    link.mostBytes = 64 * 1024;
    link.stallLimit = 500ms;
    link.book = std::move(book);
    if (now) {
      link.now = std::move(now);
      // No gap: every key is looked at, so that only the pause decides.
      link.keyGap = std::chrono::seconds(-1);
    }
    transfers_ = std::make_shared<UpdateTransfers>(std::move(link));
  }

  /// A key text arrives, and the requests it makes are waited for.
  std::vector<std::uint8_t> Key(const std::string& text, std::size_t requests) {
    transfers_->OnKey(text);
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (sent_.size() >= requests) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Time for a key that asks for nothing to be handled.
    std::this_thread::sleep_for(requests == 0 ? 200ms : 50ms);
    std::lock_guard lock(mu_);
    return sent_;
  }

  /// Runs the messages through, one after the other, and waits for them.
  void Receive(std::vector<wire::Message> messages) {
    std::promise<void> done;
    net::co_spawn(
        strand_,
        [&]() -> awaitable<void> {
          for (auto& m : messages) co_await transfers_->OnMessage(std::move(m));
          done.set_value();
        },
        [](std::exception_ptr) {});
    done.get_future().wait();
  }

  void End() {
    std::promise<void> done;
    net::post(strand_, [&] {
      transfers_->ConnectionEnded();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  net::any_io_executor strand_;
  std::mutex mu_;
  std::vector<std::uint8_t> sent_;
  std::shared_ptr<UpdateTransfers> transfers_;
};

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Waits (bounded) until `dir` holds exactly `files`.
bool holds(const std::string& dir, const std::set<std::string>& files) {
  for (int i = 0; i < 300 && filesIn(dir) != files; ++i) std::this_thread::sleep_for(10ms);
  return filesIn(dir) == files;
}

class UpdateTransfersTest : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    useKey(withVersions("1.0", "1.0.0"));
    runtime_.RunInBackground();
  }
  void TearDown() override {
    runtime_.Stop();
    runtime_.Join();
    WithKey::TearDown();
  }

  netio::Runtime runtime_{2};
  supporttest::TempDir dir_;
  std::shared_ptr<RefreshBook> book_ = NewRefreshBook();
};

const std::string kArchive(20000, 'a');
const std::string kProgram(30000, 'p');

TEST_F(UpdateTransfersTest, NothingUnaskedIsReceived) {
  const std::string dir = dir_.Path();
  // No refresh on this connection: a well-formed archive and program.
  Connection pushing(runtime_, dir, book_);
  pushing.Receive({start(wire::MessageTypeAppDownloadUIStart, kArchive),
                   msg(wire::MessageTypeAppDownloadUIData, kArchive),
                   msg(wire::MessageTypeAppDownloadUIEnd, ""),
                   start(wire::MessageTypeAppDownloadProxyStart, kProgram, "2.0"),
                   msg(wire::MessageTypeAppDownloadProxyData, kProgram),
                   msg(wire::MessageTypeAppDownloadProxyEnd, "")});
  EXPECT_TRUE(holds(dir, {}));

  // Another connection's refresh asks for both; this one still gets nothing in.
  Connection asking(runtime_, dir, book_);
  EXPECT_EQ(asking.Key(keyTextWith("1.1", "1.0.5"), 2),
            (std::vector<std::uint8_t>{wire::MessageTypeAppDownloadUI,
                                       wire::MessageTypeAppDownloadProxy}));
  pushing.Receive({start(wire::MessageTypeAppDownloadUIStart, kArchive),
                   msg(wire::MessageTypeAppDownloadUIData, kArchive),
                   msg(wire::MessageTypeAppDownloadUIEnd, "")});
  EXPECT_TRUE(holds(dir, {}));

  // On the asking connection, a program of another version than the key's.
  asking.Receive({start(wire::MessageTypeAppDownloadProxyStart, kProgram, "2.0"),
                  msg(wire::MessageTypeAppDownloadProxyData, kProgram),
                  msg(wire::MessageTypeAppDownloadProxyEnd, "")});
  EXPECT_TRUE(holds(dir, {}));
  EXPECT_EQ(CurrentUserKey()->App->Windows->UIVersion, "1.0");
}

TEST_F(UpdateTransfersTest, APartialDownloadNeverStays) {
  const std::string dir = dir_.Path();
  const std::string big(40000, 'b');  // two of these pass the test's cap of 64 KiB
  struct Case {
    const char* what;
    std::vector<wire::Message> messages;
    bool endConnection;
    const char* latest;  // the partial file while it is received
  } cases[] = {
      {"larger than an update may be",
       {start(wire::MessageTypeAppDownloadUIStart, big + big),
        msg(wire::MessageTypeAppDownloadUIData, big), msg(wire::MessageTypeAppDownloadUIData, big)},
       false,
       nullptr},
      {"the connection ends",
       {start(wire::MessageTypeAppDownloadProxyStart, kProgram, "1.0.5"),
        msg(wire::MessageTypeAppDownloadProxyData, kProgram.substr(0, 100))},
       true,
       "ostrel.exe.latest"},
      // A second start resets nothing: the transfer ends, and the bytes
      // after it, which would pass the cap counted anew, go nowhere.
      {"started again",
       {start(wire::MessageTypeAppDownloadUIStart, big + big),
        msg(wire::MessageTypeAppDownloadUIData, big),
        start(wire::MessageTypeAppDownloadUIStart, big + big),
        msg(wire::MessageTypeAppDownloadUIData, big)},
       false,
       nullptr},
      {"the gateway stalls",
       {start(wire::MessageTypeAppDownloadUIStart, kArchive),
        msg(wire::MessageTypeAppDownloadUIData, kArchive.substr(0, 100))},
       false,
       "app.asar.latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A book of its own: each case is a fresh refresh.
    Connection conn(runtime_, dir, NewRefreshBook());
    ASSERT_EQ(conn.Key(keyTextWith("1.1", "1.0.5"), 2).size(), 2u);
    conn.Receive(c.messages);
    if (c.latest) {
      EXPECT_EQ(filesIn(dir), std::set<std::string>{c.latest});
    }
    if (c.endConnection) conn.End();
    EXPECT_TRUE(holds(dir, {}));
  }
}

// The refreshes that fail, seen from the connections that carry them: each
// failure makes the same key wait, whatever connection brings it next.
TEST_F(UpdateTransfersTest, AFailedRefreshIsNotFetchedAgainUntilItsPauseEnds) {
  const std::string dir = dir_.Path();
  std::atomic<std::int64_t> seconds{0};
  auto now = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  const std::string key = keyTextWith("1.1", "1.0.0");  // the archive only
  const std::vector<std::uint8_t> asked{wire::MessageTypeAppDownloadUI};
  const std::vector<wire::Message> wrongSum = {
      start(wire::MessageTypeAppDownloadUIStart, "another archive"),
      msg(wire::MessageTypeAppDownloadUIData, kArchive),
      msg(wire::MessageTypeAppDownloadUIEnd, "")};
  const std::vector<wire::Message> good = {start(wire::MessageTypeAppDownloadUIStart, kArchive),
                                           msg(wire::MessageTypeAppDownloadUIData, kArchive),
                                           msg(wire::MessageTypeAppDownloadUIEnd, "")};
  struct Step {
    std::int64_t at;  // seconds
    bool fetched;
    std::vector<wire::Message> transfer;  // when fetched
  } steps[] = {
      {0, true, wrongSum},   // fails: 30 s
      {29, false, {}},       //
      {30, true, wrongSum},  // fails again: 60 s
      {89, false, {}},       //
      {90, true, good},      // stored
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    seconds = step.at;
    Connection conn(runtime_, dir, book_, now);
    EXPECT_EQ(conn.Key(key, step.fetched ? 1 : 0),
              step.fetched ? asked : std::vector<std::uint8_t>{});
    conn.Receive(step.transfer);
  }
  EXPECT_EQ(CurrentUserKey()->App->Windows->UIVersion, "1.1");
  EXPECT_TRUE(holds(dir, {"app.asar", "ostrel.data"}));
}

// A key file that cannot be written fails the refresh like a transfer that
// fails; the archive it brought stays installed.
TEST_F(UpdateTransfersTest, AKeyFileThatCannotBeWrittenMakesTheRefreshWait) {
  const std::string dir = dir_.Path();
  std::filesystem::create_directory(dir + "/ostrel.data");  // no file can take its place
  std::atomic<std::int64_t> seconds{0};
  auto now = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  const std::string key = keyTextWith("1.1", "1.0.0");
  Connection first(runtime_, dir, book_, now);
  ASSERT_EQ(first.Key(key, 1).size(), 1u);
  first.Receive({start(wire::MessageTypeAppDownloadUIStart, kArchive),
                 msg(wire::MessageTypeAppDownloadUIData, kArchive),
                 msg(wire::MessageTypeAppDownloadUIEnd, "")});
  EXPECT_TRUE(holds(dir, {"app.asar", "ostrel.data"}));
  EXPECT_EQ(CurrentUserKey()->App->Windows->UIVersion, "1.0");
  seconds = 10;
  Connection second(runtime_, dir, book_, now);
  EXPECT_TRUE(second.Key(key, 0).empty());
  seconds = 30;
  Connection third(runtime_, dir, book_, now);
  EXPECT_EQ(third.Key(key, 1).size(), 1u);
}

// The program the key announces arrives under another spelling of its
// version; once installed, the programs older than the one before it go.
TEST_F(UpdateTransfersTest, TheAnnouncedProgramUnderAnySpellingIsInstalledAndOldOnesGo) {
  const std::string dir = dir_.Path();
  for (const char* old :
       {"ostrel-win-v1.0.1.exe", "ostrel-win-v1.0.3.exe", "ostrel-win-v1.0.2.exe"}) {
    std::ofstream(dir + "/" + old) << old;
  }
  Connection conn(runtime_, dir, book_);
  ASSERT_EQ(conn.Key(keyTextWith("1.0", "1.0.5"), 1),
            std::vector<std::uint8_t>{wire::MessageTypeAppDownloadProxy});
  conn.Receive({start(wire::MessageTypeAppDownloadProxyStart, kProgram, "1.0.05"),
                msg(wire::MessageTypeAppDownloadProxyData, kProgram),
                msg(wire::MessageTypeAppDownloadProxyEnd, "")});
  EXPECT_TRUE(holds(dir, {"ostrel-win-v1.0.05.exe", "ostrel-win-v1.0.3.exe", "ostrel.data"}));
  EXPECT_EQ(CurrentUserKey()->App->Windows->ProxyVersion, "1.0.5");
}

TEST(UpdateFiles, OlderProgramsGoButTheRunningOneTheNewestAndTheOneBefore) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::string running;
    std::set<std::string> kept;
  } cases[] = {
      {"two",
       {"ostrel-win-v1.0.exe", "ostrel-win-v1.1.exe"},
       "",
       {"ostrel-win-v1.0.exe", "ostrel-win-v1.1.exe"}},
      {"by version, not by text",
       {"ostrel-win-v1.9.exe", "ostrel-win-v1.10.exe", "ostrel-win-v1.2.exe",
        "ostrel-win-v1.11.exe"},
       "",
       {"ostrel-win-v1.10.exe", "ostrel-win-v1.11.exe"}},
      {"the running one stays",
       {"ostrel-win-v1.0.1.exe", "ostrel-win-v1.0.2.exe", "ostrel-win-v1.0.3.exe",
        "ostrel-win-v1.0.4.exe"},
       "ostrel-win-v1.0.1.exe",
       {"ostrel-win-v1.0.1.exe", "ostrel-win-v1.0.3.exe", "ostrel-win-v1.0.4.exe"}},
      {"other files stay",
       {"ostrel-win-v1.exe", "ostrel-win-v2.exe", "ostrel-win-v3.exe", "ostrel-win.exe",
        "ostrel-win-v0.exe.bak", "app.asar"},
       "ostrel-win.exe",
       {"ostrel-win-v2.exe", "ostrel-win-v3.exe", "ostrel-win.exe", "ostrel-win-v0.exe.bak",
        "app.asar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supporttest::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir.Path() + "/" + f) << f;
    RemoveOlderPrograms(dir.Path(), c.running);
    EXPECT_EQ(filesIn(dir.Path()), c.kept);
  }
}

TEST(UpdateFiles, WhatACrashLeftIsRemovedAtStart) {
  supporttest::TempDir dir;
  const std::set<std::string> stale = {"app.asar.latest", "ostrel.exe.latest",
                                       "app.asar.tmp-1a2b3c", "ostrel.data.tmp-Xy12zz",
                                       "ostrel-win-v1.0.5.exe.tmp-0f0f0f"};
  const std::set<std::string> kept = {"app.asar", "ostrel.data", "ostrel-win-v1.0.5.exe",
                                      "notes.tmp-1", "app.asar.latest.txt"};
  for (const auto& f : stale) std::ofstream(dir.Path() + "/" + f) << f;
  for (const auto& f : kept) std::ofstream(dir.Path() + "/" + f) << f;
  RemoveStaleUpdateFiles(dir.Path());
  EXPECT_EQ(filesIn(dir.Path()), kept);
}

}  // namespace
}  // namespace ostrel::proxies
