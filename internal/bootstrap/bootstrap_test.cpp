// The launcher's choice of program and search directory, and the two
// platform pieces it stands on: holding the start lock and running a program.
#include "internal/bootstrap/bootstrap.h"

#include "platform/lockfile.h"
#include "platform/process.h"
#include "platform/startlock.h"
#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "tests/support/process.h"

#ifndef _WIN32
#include <fcntl.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StartLock, CreatesOrKeepsTheFileAndHoldsItUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir.file("start.lock");
  {
    auto lock = platform::HoldStartLock(path);
    ASSERT_TRUE(lock) << lock.error().Text();
    EXPECT_TRUE(std::filesystem::exists(path));
#ifndef _WIN32
    // A started program must not inherit the lock.
    EXPECT_NE(::fcntl(static_cast<int>(lock->native()), F_GETFD) & FD_CLOEXEC, 0);
#endif
    EXPECT_FALSE(platform::TryDeleteStartLock(path));
  }
  ASSERT_TRUE(platform::TryDeleteStartLock(path));

  std::ofstream(path) << "left by someone";
  {
    auto first = platform::HoldStartLock(path);
    ASSERT_TRUE(first) << first.error().Text();
#ifdef _WIN32
    // Sharing lets a second holder open it too; the file is still kept.
    EXPECT_TRUE(platform::HoldStartLock(path));
#else
    // The lock is exclusive: a second holder is refused while the first
    // holds it, and the file and its content stay.
    EXPECT_FALSE(platform::HoldStartLock(path));
#endif
    EXPECT_EQ(readAll(path), "left by someone");
    EXPECT_FALSE(platform::TryDeleteStartLock(path));
  }
  EXPECT_TRUE(platform::TryDeleteStartLock(path));

  auto missingDir = platform::HoldStartLock(dir.file("missing/start.lock"));
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().Text().find("missing/start.lock"), std::string::npos);
}

TEST(RunProgram, ReturnsTheChildsStatusOrWhyItCouldNotStart) {
#ifdef _WIN32
  const std::string shell = *platform::GetEnv("ComSpec");
  auto exited = platform::RunProgram(shell, {"/c", "exit 3"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 3);
#else
  auto exited = platform::RunProgram("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 3);

  auto killed = platform::RunProgram("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed) << killed.error().Text();
  EXPECT_EQ(*killed, 128 + 9);
#endif

  testing::TempDir dir;
  std::ofstream(dir.file("plain")) << "#!/bin/sh\nexit 0\n";  // not executable
  for (const std::string& path : {dir.file("missing"), dir.path(), dir.file("plain")}) {
    auto r = platform::RunProgram(path, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text().rfind("start " + path + ": ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::bootstrap
