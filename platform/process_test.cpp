// RunProgram: why a program could not start.
#include "platform/process.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace ostrel::platform {
namespace {

TEST(RunProgram, SaysWhyItCouldNotStart) {
  testing::TempDir dir;
  std::ofstream(dir.file("plain")) << "#!/bin/sh\nexit 0\n";  // not executable
  for (const std::string& path : {dir.file("missing"), dir.path(), dir.file("plain")}) {
    auto r = RunProgram(path, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text().rfind("start " + path + ": ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::platform
