// Lexical path helpers with one set of rules for the whole support library:
// cleaning, joining, base and directory names, and absolute forms.
#pragma once

#include "ground/errors/error.h"

#include <string>
#include <string_view>

namespace ostrel::core {

/// The platform's separator, the one the helpers write.
char PathSeparator() noexcept;

/// True for the platform's separator (and '/' on Windows as well).
bool IsPathSeparator(char c) noexcept;

/// The shortest equivalent path by purely lexical processing: repeated
/// separators collapse, "." elements go, ".." removes the element before it,
/// no trailing separator except for the root itself; "." for an empty result.
std::string CleanPath(std::string_view path);

/// `dir`, one separator and `name`, cleaned (just `name` when `dir` is empty).
std::string JoinPath(std::string_view dir, std::string_view name);

/// Last element of the path, trailing separators ignored; "." for an empty
/// path, the separator for a path of separators only.
std::string BaseName(std::string_view path);

/// All but the last element, cleaned; "." when there is no directory part.
std::string DirName(std::string_view path);

bool IsAbsolutePath(std::string_view path) noexcept;

/// The absolute, cleaned form of `path`; relative paths are resolved against
/// the current working directory (the only way this can fail).
Result<std::string> AbsPath(std::string_view path);

}  // namespace ostrel::core
