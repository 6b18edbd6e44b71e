// Process facts that differ between platforms.
#pragma once

#include "ground/errors/error.h"

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

/// The path of the running executable as the system reports it.
Result<std::string> ExecutablePath();

/// The program's command-line arguments, the program's name first, in UTF-8:
/// `argv` itself on POSIX; on Windows the system's wide command line (the C
/// runtime's `argv` is in the ANSI code page, which loses characters).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// The current working directory.
Result<std::string> CurrentDirectory();

/// The value of an environment variable (in UTF-8), or nothing when unset.
std::optional<std::string> GetEnv(std::string_view name);

/// Sets an environment variable of this process (and of the programs it
/// starts afterwards); with `overwrite` false an existing value stays.
void SetEnv(std::string_view name, std::string_view value, bool overwrite = true);

/// Removes an environment variable of this process.
void UnsetEnv(std::string_view name);

/// What a console program wrote to a pipe, as UTF-8: unchanged on POSIX; on
/// Windows converted from the code page of a new console, the OEM code page.
std::string ConsoleTextToUtf8(std::string_view text);

/// The separator that paths are written with: '/' on POSIX, '\\' on Windows.
char PathSeparator() noexcept;

/// True for a character that separates path elements: the platform's
/// separator, and '/' as well on Windows.
bool IsPathSeparator(char c) noexcept;

/// The length of the volume prefix that `path` starts with ("C:" on Windows),
/// 0 when it has none (always 0 on POSIX).
std::size_t VolumePrefixLength(std::string_view path) noexcept;

/// True for a path that does not depend on the current directory: "/..." on
/// POSIX; "C:\\..." or "\\\\server..." (either separator) on Windows.
bool IsAbsolutePath(std::string_view path) noexcept;

/// `t` in the local time zone.
std::tm LocalTime(std::time_t t);

/// True when files carry owner/group/other mode bits (POSIX); false where
/// access lists decide instead (Windows).
bool FilesHaveModeBits() noexcept;

/// True when file permissions do not bind this process (POSIX root).
bool IsSuperUser() noexcept;

/// The system's own text for a missing file, as file errors carry it.
std::string FileNotFoundText();

}  // namespace ostrel::platform
