#include "support/startup/init.h"

#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "support/logs/logs.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::startup {

void refineRoot(std::string_view programName) {
  if (core::IsDevelopment()) {
    // A development build runs from inside its module: data files live in
    // the module's build directory.
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr) {
      core::UpdateRoot(core::JoinPath(core::lookupModRoot(pwd), "build"));
    }
    return;
  }
  auto exe = platform::ExecutablePath();
  std::string path = exe ? *exe : std::string(programName);
  std::error_code ec;
  // Through UTF-8 paths both ways: the path's own narrow form is the ANSI
  // code page on Windows.
  auto resolved = std::filesystem::canonical(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (!ec) {
    const std::u8string text = resolved.u8string();
    path.assign(text.begin(), text.end());
  }
  auto abs = core::AbsPath(path);
  if (!abs) return;
  // Installed layout: <root>/<bin dir>/<program>.
  core::UpdateRoot(core::DirName(core::DirName(*abs)));
}

void InitProcess(std::string_view argv0) {
  if (auto problem = core::InitCore(argv0)) {
    logs::ErrorfValues(logs::Located("%s", problem->where), {types::Value(problem->text)});
  }
  refineRoot(argv0);
}

}  // namespace ostrel::startup
