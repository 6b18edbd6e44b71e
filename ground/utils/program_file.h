// The file name of an installed proxy program, ostrel-win-v<version>.exe:
// the self-update writes it, the launcher looks for it, and the running
// program reads its own version from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::utils {

/// Base-name pattern of an installed proxy program; the group is its version
/// (digits and dots only, so a version never names another directory).
inline constexpr std::string_view kProgramFilePattern = R"(^ostrel-win-v([\d.]+)\.exe$)";

/// The file name of the program of `version`.
std::string ProgramFileName(std::string_view version);

/// The version that the base name `name` carries, or nothing when it is not
/// a program file's name.
std::optional<std::string> ProgramFileVersion(const std::string& name);

}  // namespace ostrel::utils
