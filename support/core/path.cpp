/*
 * Rewrites paths as text, leaving platform questions such as separators, drive prefixes and the
 * current directory to the platform layer. CleanPath is the core: JoinPath, DirName and AbsPath
 * build a rough path and let it normalise the result. The file system is not consulted about the
 * elements, so ".." removes the name before it even where that name is a symbolic link.
 */
#include "support/core/path.h"

#include "platform/system.h"

#include <vector>

namespace ostrel::core {

char PathSeparator() noexcept { return platform::PathSeparator(); }

bool IsPathSeparator(char c) noexcept { return platform::IsPathSeparator(c); }

bool IsAbsolutePath(std::string_view path) noexcept { return platform::IsAbsolutePath(path); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // A drive letter ("C:") stays in front; ".." never climbs above it.
  const std::string_view volume = path.substr(0, platform::VolumePrefixLength(path));
  path.remove_prefix(volume.size());
  // A bare "C:" becomes "C:."; returning here also keeps path[0] below within bounds.
  if (!volume.empty() && path.empty()) return std::string(volume) + ".";
  const bool rooted = IsPathSeparator(path[0]);
  // Views into the caller's text; characters are copied only when out is built.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsPathSeparator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !IsPathSeparator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not removed by the next one: "a/../../b" drops a, keeps the second ".." and
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out(volume);
  if (rooted) out.push_back(PathSeparator());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(PathSeparator());
    out.append(parts[k]);
  }
  return out.size() == volume.size() ? out + "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Joining an empty dir would put a separator in front and turn "f" into the rooted "/f".
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined.push_back(PathSeparator());
  joined.append(name);
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::string(1, PathSeparator());
  std::size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string DirName(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  // The cut keeps the separator, so "/x" leaves "/" and stays rooted, while "file" leaves "" and
  // becomes ".".
  return CleanPath(path.substr(0, i));
}

Result<std::string> AbsPath(std::string_view path) {
  // Tagged: a text converts to an error as well as to a value.
  if (IsAbsolutePath(path)) return {boost::system::in_place_value, CleanPath(path)};
  auto cwd = platform::CurrentDirectory();
  if (!cwd) return cwd.error();
  return {boost::system::in_place_value, JoinPath(*cwd, path)};
}

}  // namespace ostrel::core
