#include "internal/devtools/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::devtools {
namespace {

// Scans `args` knowing "--v" (takes a value) and "--f" (a flag); returns what
// it saw as "name=value" / "name" words, or the first error's text.
std::string scanAll(const std::vector<std::string>& args) {
  std::string seen;
  for (OptionScanner scan(args); scan.Next();) {
    if (scan.Name() == "--v") {
      auto v = scan.Value();
      if (!v) return v.error().Text();
      seen += "--v=" + *v + " ";
    } else if (scan.Name() == "--f") {
      if (auto f = scan.Flag(); !f) return f.error().Text();
      seen += "--f ";
    } else {
      return scan.Unknown().Text();
    }
  }
  return seen;
}

TEST(OptionScanner, Table) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, ""},
      {{"--v", "1", "--f", "--v=2"}, "--v=1 --f --v=2 "},
      {{"--v=a=b", "--v="}, "--v=a=b --v= "},
      // The next argument is the value even when it looks like an option.
      {{"--v", "--f"}, "--v=--f "},
      {{"--f", "--v"}, "option --v needs a value"},
      {{"--f=yes"}, "option --f takes no value"},
      // Only "--" options carry inline values; unknown ones are quoted whole.
      {{"-v=1"}, "unknown option '-v=1'"},
      {{"--v", "1", "--bogus=x"}, "unknown option '--bogus=x'"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(scanAll(args), want) << (args.empty() ? "" : args.front());
  }
}

TEST(ParseInt, Table) {
  EXPECT_EQ(*ParseInt("0", 0, 10), 0);
  EXPECT_EQ(*ParseInt("10", 0, 10), 10);
  EXPECT_EQ(*ParseInt("-3", -5, 10), -3);
  for (const char* bad : {"", "11", "-1", "+1", " 1", "1x", "99999999999"}) {
    auto n = ParseInt(bad, 0, 10);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Text(), "'" + std::string(bad) + "' is not a number from 0 to 10");
  }
}

}  // namespace
}  // namespace ostrel::devtools
