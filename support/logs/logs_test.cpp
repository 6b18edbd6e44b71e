/*
 * Checks the text the log functions produce: tag removal, verb formatting, the time stamp, entries
 * from several threads and the location suffix. Tests of whole entries put a LogCapture in place
 * of standard error, log something, then read the text back without its stamp. The sink is shared
 * by the whole process, so only one capture can receive entries at a time, and its end restores
 * standard error for everyone. Tests that depend on paths set the workspace variable before they
 * log.
 */
#include "support/logs/logs.h"

#include "support/core/path.h"
#include "support/core/root.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <cmath>
#include <thread>

namespace ostrel::logs {
namespace {

using supporttest::ScopedEnv;

// Collects whole log lines instead of writing them to standard error.
class LogCapture {
 public:
  // The sink holds this object's address, so the capture must stay in place while it is installed.
  // Output calls the sink under the writer's mutex, which is why lines_ needs no lock of its own.
  LogCapture() {
    SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // SetSinkForTest waits for the same mutex, so no thread is still inside the sink when lines_ is
  // destroyed.
  ~LogCapture() { SetSinkForTest(nullptr); }
  const std::vector<std::string>& Lines() const { return lines_; }
  // The text of the only line, without its date, time and final line feed.
  std::string OnlyText() const {
    // An EXPECT does not leave the function, so the empty case needs its own return before
    // lines_[0] is read.
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return "";
    // The group also takes line feeds, so "a\nb\n" after the stamp yields "a\nb"; only the last
    // line feed stays outside it.
    static const boost::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\n$)");
    boost::smatch m;
    EXPECT_TRUE(boost::regex_match(lines_[0], m, kLine)) << lines_[0];
    return m[1].str();
  }

 private:
  std::vector<std::string> lines_;
};

TEST(Sprintf, RemovesKnownTagsFromTheFormatOnly) {
  EXPECT_EQ(Sprintf("<error>failed</error> %d", 3), "failed 3");
  EXPECT_EQ(Sprintf("<b>bold</b>"), "<b>bold</b>");
  EXPECT_EQ(Sprintf("<Error>x</Error>"), "<Error>x</Error>");
  EXPECT_EQ(Sprintf("%s", "<red>x</red>"), "<red>x</red>");
  EXPECT_EQ(Sprintf("<warn><ok>a</ok></warn> <code>b</code><cyan>"), "a b");
  EXPECT_EQ(Sprintf("< red>x</red >"), "< red>x</red >");
  EXPECT_EQ(Sprintf("a<br>b</white>"), "a<br>b");
}

TEST(FormatValues, VerbsAndInlineMarks) {
  struct Case {
    const char* format;
    std::vector<types::Value> args;
    const char* want;
  };
  // A verb that does not fit shows the operand's type and value, while nil shows just <nil>. Width
  // includes the sign, so -42 under %05d becomes -0042.
  const Case cases[] = {
      {"%s=%d", {"port", 7700}, "port=7700"},
      {"%d", {std::int64_t{-9000000000}}, "-9000000000"},
      {"%x %X", {255, 255}, "ff FF"},
      {"%x", {"hi"}, "6869"},
      {"%x", {types::Bytes{"\x01\xab"}}, "01ab"},
      {"%v %v %v", {1e6, true, nullptr}, "1e+06 true <nil>"},
      {"%q", {"a\"b\n"}, R"("a\"b\n")"},
      {"%5d|%-4s|%05d", {42, "ab", -42}, "   42|ab  |-0042"},
      {"%.2f %e", {3.14159, 1e6}, "3.14 1.000000e+06"},
      {"%+d %t", {5, false}, "+5 false"},
      {"%.3s", {"abcdef"}, "abc"},
      {"100%%", {}, "100%"},
      {"%s", {ostrel::Error("boom")}, "boom"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"a", {1, "b", nullptr}, "a%!(EXTRA int=1, string=b, <nil>)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%v", {types::Value(types::List{1, "a"})}, "[1 a]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValues(c.format, c.args), c.want) << c.format;
  }
}

TEST(Output, OneEntryWithDateOnce) {
  LogCapture capture;
  Println("start proxy:", "127.0.0.1:7700");
  EXPECT_EQ(capture.OnlyText(), "start proxy: 127.0.0.1:7700");
}

// A second line feed added to "ends\n" would land in the captured group and fail the comparison.
TEST(Output, MultiLineTextAndExistingLineFeed) {
  {
    LogCapture capture;
    Output("first\nsecond");
    EXPECT_EQ(capture.OnlyText(), "first\nsecond");
  }
  {
    LogCapture capture;
    Output("ends\n");
    EXPECT_EQ(capture.OnlyText(), "ends");
  }
}

TEST(Output, EntriesFromThreadsStayWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Printf("thread %d line %d", t, i);
    });
  }
  // Lines() reads without a lock, so all the threads must have ended first.
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture.Lines().size(), 200u);
  // The order of the 4 x 50 entries is not fixed, so only the shape of each line is checked; a
  // mixed line would not match as a whole.
  static const boost::regex kLine(R"(^\S+ \S+ thread \d line \d+\n$)");
  for (const auto& line : capture.Lines()) EXPECT_TRUE(boost::regex_match(line, kLine)) << line;
}

TEST(LocationSuffix, ShortensByWorkspace) {
  if (!core::IsAbsolutePath("/home/u/proj")) {
    GTEST_SKIP() << "POSIX paths are not absolute on this system";
  }
  const std::string file = "/home/u/proj/src/app/handler.x";
  struct Case {
    std::optional<std::string> workspace;
    std::string file;
    const char* want;
  };
  // Without a workspace, or with an empty one, the handler path is still cut to start at src, but
  // /opt/lib/a.cpp stays whole. A set workspace shortens only paths below it, with or without its
  // final slash.
  const Case cases[] = {
      {std::nullopt, file, "\n\t\tsrc/app/handler.x:12"},
      {"", file, "\n\t\tsrc/app/handler.x:12"},
      {"/home/u/proj", file, "\n\t\tsrc/app/handler.x:12"},
      {"/home/u/proj/", file, "\n\t\tsrc/app/handler.x:12"},
      {"/opt/other", file, "\n\t\t/home/u/proj/src/app/handler.x:12"},
      {"/opt/other", "/opt/other/lib/a.cpp", "\n\t\tlib/a.cpp:12"},
      {std::nullopt, "/opt/lib/a.cpp", "\n\t\t/opt/lib/a.cpp:12"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(std::string(core::kWorkspaceVar), c.workspace);
    EXPECT_EQ(LocationSuffix(c.file, 12), c.want)
        << c.workspace.value_or("(unset)") << " " << c.file;
  }
}

TEST(Errorf, AppendsCallerLocationAndKeepsTags) {
  if (!core::IsAbsolutePath(OSTREL_SOURCE_DIR)) {
    GTEST_SKIP() << "a cross-build's source locations are the build machine's paths";
  }
  ScopedEnv env(std::string(core::kWorkspaceVar), OSTREL_SOURCE_DIR);
  LogCapture capture;
  Errorf("<red>bad</red> %s", "thing");
  // Must directly follow the logging call, as it takes the line above itself as the expected one.
  const unsigned line = __LINE__ - 1;
  EXPECT_EQ(capture.OnlyText(),
            "<red>bad</red> thing\n\t\tsupport/logs/logs_test.cpp:" + std::to_string(line));
}

TEST(Error, LogsTextOrNilAtTheCallerOfError) {
  if (!core::IsAbsolutePath(OSTREL_SOURCE_DIR)) {
    GTEST_SKIP() << "a cross-build's source locations are the build machine's paths";
  }
  ScopedEnv env(std::string(core::kWorkspaceVar), OSTREL_SOURCE_DIR);
  {
    LogCapture capture;
    Error(std::nullopt);
    const unsigned line = __LINE__ - 1;
    EXPECT_EQ(capture.OnlyText(), "nil\n\t\tsupport/logs/logs_test.cpp:" + std::to_string(line));
  }
  {
    LogCapture capture;
    // The %d must come out unchanged: the error's text is an operand of "%s", not a format.
    Error(ostrel::Error("open x: denied %d"));
    const unsigned line = __LINE__ - 1;
    EXPECT_EQ(capture.OnlyText(),
              "open x: denied %d\n\t\tsupport/logs/logs_test.cpp:" + std::to_string(line));
  }
}

}  // namespace
}  // namespace ostrel::logs
