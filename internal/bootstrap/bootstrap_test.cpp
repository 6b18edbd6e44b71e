// The launcher's choice of program and search directory. (The two platform
// pieces it stands on, the start lock and running a program, are tested
// beside their backends.)
#include "internal/bootstrap/bootstrap.h"

#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"

#include <gtest/gtest.h>

namespace ostrel::bootstrap {
namespace {

std::vector<files::File> entries(const std::vector<std::string>& names) {
  std::vector<files::File> out;
  for (const auto& n : names) out.emplace_back("/opt/app/" + n);
  return out;
}

struct ChoiceCase {
  const char* name;
  std::vector<std::string> entries;
  std::vector<std::string> order;  // base names, the one to try first first
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class FindPrograms : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FindPrograms, OrdersTheMatchingEntriesNewestFirst) {
  const ChoiceCase& c = GetParam();
  std::vector<std::string> want;
  for (const auto& n : c.order) want.push_back("/opt/app/" + n);
  EXPECT_EQ(findPrograms(entries(c.entries)), want);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FindPrograms,
    ::testing::Values(
        ChoiceCase{"NumericPartsNotText",
                   {"ostrel-win-v1.9.exe", "ostrel-win-v1.10.exe", "ostrel-win-v1.2.exe"},
                   {"ostrel-win-v1.10.exe", "ostrel-win-v1.9.exe", "ostrel-win-v1.2.exe"}},
        ChoiceCase{"OrderDoesNotMatter",
                   {"ostrel-win-v1.2.exe", "ostrel-win-v1.10.exe", "ostrel-win-v1.9.exe"},
                   {"ostrel-win-v1.10.exe", "ostrel-win-v1.9.exe", "ostrel-win-v1.2.exe"}},
        ChoiceCase{"MorePartsIsNewer",
                   {"ostrel-win-v1.0.exe", "ostrel-win-v1.0.0.exe"},
                   {"ostrel-win-v1.0.0.exe", "ostrel-win-v1.0.exe"}},
        ChoiceCase{"EqualVersionsKeepTheirOrder",
                   {"ostrel-win-v1.02.exe", "ostrel-win-v0.9.exe", "ostrel-win-v1.2.exe",
                    "ostrel-win-v01.2.exe"},
                   {"ostrel-win-v1.02.exe", "ostrel-win-v1.2.exe", "ostrel-win-v01.2.exe",
                    "ostrel-win-v0.9.exe"}},
        ChoiceCase{"NonMatchingNamesIgnored",
                   {"OSTREL-WIN-V2.0.EXE", "ostrel-win-v2.0.exe.bak", "ostrel-win-v2.0-beta.exe",
                    "ostrel-win-v.exe", "xostrel-win-v3.exe", "ostrel-win-v3.exe.",
                    "ostrel-win-v1.exe", "ostrel-win-v 4.exe", "ostrel-win-v4.EXE"},
                   {"ostrel-win-v1.exe"}},
        ChoiceCase{"OddButMatchingVersions",
                   {"ostrel-win-v..exe", "ostrel-win-v1..2.exe"},
                   {"ostrel-win-v1..2.exe", "ostrel-win-v..exe"}},
        ChoiceCase{"NothingMatches", {"ostrel-win.exe", "ostrel-bootstrap", "start.lock"}, {}},
        ChoiceCase{"EmptyDirectory", {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

class SearchDirectory : public ::testing::Test {
 protected:
  void TearDown() override { core::SetForTest(development_, root_); }
  const bool development_ = core::IsDevelopment();
  const std::string root_ = core::Root();
};

TEST_F(SearchDirectory, DevelopmentUsesTheRootsBuildDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/app", "/srv/app/build"},
      {"/srv/app/build", "/srv/app/build"},
      {"/srv/rebuild", "/srv/rebuild/build"},  // "build" alone is not the build directory
      {"/srv/build/x", "/srv/build/x/build"},
  };
  for (const auto& [root, want] : cases) {
    core::SetForTest(true, root);
    EXPECT_EQ(Bootstrap().cwd(), want) << root;
  }
}

TEST_F(SearchDirectory, InstalledUsesTheExecutablesDirectory) {
  core::SetForTest(false, "/srv/app");
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(Bootstrap().cwd(), core::DirName(*exe));
}

}  // namespace
}  // namespace ostrel::bootstrap
