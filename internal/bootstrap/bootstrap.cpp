#include "internal/bootstrap/bootstrap.h"

#include "ground/utils/program_file.h"
#include "ground/utils/string.h"
#include "platform/process.h"
#include "platform/startlock.h"
#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "support/logs/logs.h"

#include <algorithm>
#include <optional>

namespace ostrel::bootstrap {

std::string Bootstrap::cwd() const {
  std::string dir = core::Root();
  constexpr std::string_view kBuild = "/build";
  if (!std::string_view(dir).ends_with(kBuild)) dir += kBuild;
  if (core::IsDevelopment()) return dir;
  // Installed, the proxy programs lie beside the launcher itself.
  auto exe = platform::ExecutablePath();
  if (!exe) return dir;
  return core::DirName(*exe);
}

std::vector<std::string> findPrograms(const std::vector<files::File>& entries) {
  struct Program {
    std::string path;
    std::string version;
  };
  std::vector<Program> found;
  for (const auto& entry : entries) {
    if (auto version = utils::ProgramFileVersion(entry.Name())) {
      found.push_back({entry.Path(), std::move(*version)});
    }
  }
  // Stable: of equal versions (1.2 and 1.02) the earlier entry stays first.
  std::stable_sort(found.begin(), found.end(), [](const Program& a, const Program& b) {
    return utils::VersionCompare(a.version, b.version) == 1;
  });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& p : found) paths.push_back(std::move(p.path));
  return paths;
}

void Bootstrap::Start(const std::vector<std::string>& args) const {
  const auto programs = findPrograms(files::NewFile(cwd()).List());
  if (programs.empty()) {
    logs::Output("boot failed: can not find executable file");
    return;
  }
  // Held until the proxy has ended and the launcher leaves; the proxy watches
  // for the moment it can delete the file. Without it the proxy still runs.
  std::optional<platform::StartLockHandle> startLock;
  if (!args.empty() && args.front() == kStartWord) {
    if (auto held = platform::HoldStartLock(std::string(kStartLockFile))) {
      startLock.emplace(std::move(*held));
    }
  }
  // A newest file that cannot be started (a broken download, a directory of
  // that name) must not keep a working older program from running.
  for (const auto& program : programs) {
    auto status = platform::RunProgram(program, args);
    if (status) return;  // its exit status is not the launcher's concern
    logs::Output("boot failed: " + status.error().Text());
  }
}

}  // namespace ostrel::bootstrap
