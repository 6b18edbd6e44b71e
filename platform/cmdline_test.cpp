// Windows command lines: each argument comes back whole from the splitting
// that Windows programs do (the round trip itself runs under Windows, see
// process_windows_test.cpp).
#include "platform/process.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"C:\\p\\ostrel-win.exe", "start"}, "C:\\p\\ostrel-win.exe start"},
      {{"a b", ""}, "\"a b\" \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"a\\\\b", "a\\\\\"b"}, "a\\\\b \"a\\\\\\\\\\\"b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{}, ""},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(WindowsCommandLine(args), line);
}

}  // namespace
}  // namespace ostrel::platform
