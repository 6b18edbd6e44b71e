// The POSIX device provider: executables on the search path, captured runs,
// the missing registry and the interface list.
#include "platform/device.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace ostrel::platform {
namespace {

using supporttest::ScopedEnv;
using supporttest::TempDir;

std::string writeExecutable(const TempDir& dir, const std::string& name, const std::string& text,
                            mode_t mode = 0755) {
  const std::string path = dir.WriteFile(name, text);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(LookPath, FindsOnlyExecutableRegularFilesInPathOrder) {
  TempDir first, second;
  writeExecutable(first, "tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  const std::string tool = writeExecutable(second, "tool", "#!/bin/sh\n");
  first.MakeDir("adir");
  ::chmod((first.Path() + "/adir").c_str(), 0755);
  ScopedEnv path("PATH", first.Path() + ":/no/such/dir:" + second.Path());
  auto provider = NewDeviceProvider();

  auto found = provider->LookPath("tool");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, tool);
  EXPECT_FALSE(provider->LookPath("adir"));
  EXPECT_FALSE(provider->LookPath("wmic"));
  EXPECT_FALSE(provider->LookPath(""));
  // A name with a slash is taken as a path, not searched for.
  auto direct = provider->LookPath(tool);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, tool);
}

TEST(RunCapture, CapturesStandardOutputOnly) {
  TempDir dir;
  const std::string script = writeExecutable(dir, "query",
                                             "#!/bin/sh\n"
                                             "echo \"args:$1|$2|$3\"\n"
                                             "echo noise >&2\n"
                                             "if read line; then echo \"stdin:$line\"; fi\n"
                                             "exit 0\n");
  auto provider = NewDeviceProvider();
  auto out = provider->RunCapture(script, {"bios", "get", "serial number"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "args:bios|get|serial number\n");
}

TEST(RunCapture, FailsOnNonZeroExitAndMissingProgram) {
  TempDir dir;
  const std::string script = writeExecutable(dir, "fails", "#!/bin/sh\necho partial\nexit 3\n");
  auto provider = NewDeviceProvider();
  auto failed = provider->RunCapture(script, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  EXPECT_FALSE(provider->RunCapture(dir.Path() + "/missing", {}));
}

TEST(ReadMachineRegistryString, IsNotAvailable) {
  auto r = NewDeviceProvider()->ReadMachineRegistryString(
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "registry: not available on this platform");
}

TEST(Interfaces, ListsLoopbackWithItsAddress) {
  if (!std::filesystem::exists("/sys/class/net/lo")) GTEST_SKIP() << "no loopback interface";
  auto list = NewDeviceProvider()->Interfaces();
  ASSERT_TRUE(list) << list.error().Text();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->addressesReadable);
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1/8"),
            lo->addresses.end());
  // Every interface appears once.
  for (auto it = list->begin(); it != list->end(); ++it) {
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [&](const auto& i) { return i.name == it->name; }),
              1)
        << it->name;
  }
}

}  // namespace
}  // namespace ostrel::platform
