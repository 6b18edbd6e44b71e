/*
 * Builds and parses program file names: version "1.2" becomes "ostrel-win-v1.2.exe", and parsing
 * that name gives "1.2" back.
 */
#include "ground/utils/program_file.h"

#include "ground/utils/string.h"

#include <boost/regex.hpp>

namespace ostrel::utils {

std::string ProgramFileName(std::string_view version) {
  return "ostrel-win-v" + std::string(version) + ".exe";
}

std::optional<std::string> ProgramFileVersion(const std::string& name) {
  auto pattern = RegexpCompile(std::string(kProgramFilePattern));
  if (!pattern) return std::nullopt;  // a constant pattern: cannot happen
  boost::smatch m;
  // regex_match must cover the whole name, so a prefix or suffix yields nothing.
  if (!boost::regex_match(name, m, **pattern)) return std::nullopt;
  return m[1].str();
}

}  // namespace ostrel::utils
