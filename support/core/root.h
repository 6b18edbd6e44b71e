// Development mode and the application root: two process-wide facts fixed
// during start-up (see startup::InitProcess) and only read afterwards.
#pragma once

#include <boost/assert/source_location.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr std::string_view kRootVar = "BRINXROOT";
/// Root of a development workspace; the root becomes its src/main directory.
inline constexpr std::string_view kWorkspaceVar = "OSTREL_WORKSPACE";
/// The file that marks the top directory of a development module.
inline constexpr std::string_view kModuleFile = "ostrel.mod";

/// Whether the running program is a development or test build.
bool IsDevelopment() noexcept;
/// The application root directory.
const std::string& Root() noexcept;
/// Replaces the application root (called once by the proxy's entry, before
/// any other thread starts).
void UpdateRoot(std::string directory);

/// Development-mode test on the program name as invoked: base name "main" or
/// "main.exe", or beginning with "___", or ending with ".test" or ".test.exe".
bool checkIsTesting(std::string_view programName);
/// A problem met while the first root was found: what the log says, and where
/// in the source it was met. The logger sits above this area, so the caller
/// of InitCore logs it.
struct RootProblem {
  std::string text;
  boost::source_location where;
};
/// First-stage root: BRINXROOT, else (development) the workspace's src/main,
/// else the current directory, else "./". A variable that names no usable
/// path is kept as it is and reported in `problem`.
std::string findRoot(bool development, std::optional<RootProblem>* problem = nullptr);
/// The nearest directory at or above `directory` that holds the module file;
/// the top of the file system when none does.
std::string lookupModRoot(std::string_view directory);

/// First stage: development mode and the first root; gives back the problem
/// to log, if any.
std::optional<RootProblem> InitCore(std::string_view programName);

/// Sets both facts directly (tests only).
void SetForTest(bool development, std::string root);

}  // namespace ostrel::core
