#include "internal/bootstrap/bootstrap.h"

#include "platform/process.h"
#include "platform/startlock.h"
#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "support/logs/logs.h"
#include "support/utils/string/string.h"

#include <boost/regex.hpp>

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

std::optional<std::string> findProgram(const std::vector<files::File>& entries) {
  auto pattern = utils::RegexpCompile(std::string(kProgramPattern));
  if (!pattern) return std::nullopt;  // a constant pattern: cannot happen
  std::optional<std::string> chosen;
  std::string chosenVersion;
  for (const auto& entry : entries) {
    const std::string name = entry.Name();
    boost::smatch m;
    if (!boost::regex_match(name, m, **pattern)) continue;
    std::string version = m[1].str();
    // Strictly newer only: of equal versions (1.2 and 1.02) the first stays.
    if (!chosen || utils::VersionCompare(version, chosenVersion) == 1) {
      chosen = entry.Path();
      chosenVersion = std::move(version);
    }
  }
  return chosen;
}

void Bootstrap::Start(const std::vector<std::string>& args) const {
  auto program = findProgram(files::NewFile(cwd()).List());
  if (!program) {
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
  auto status = platform::RunProgram(*program, args);
  if (!status) {
    logs::Output("boot failed: " + status.error().Text());
    return;
  }
  // The proxy's exit status is not the launcher's concern.
}

}  // namespace ostrel::bootstrap
