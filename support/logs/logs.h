// Log lines on standard error: "YYYY/MM/DD HH:MM:SS text\n", each entry written
// whole so that entries from different threads never mix within a line.
#pragma once

#include "ground/errors/error.h"
#include "ground/types/types.h"

#include <boost/assert/source_location.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::logs {

/// Writes one standard-logger entry: the local date and time, a space, `text`
/// and a line feed (none is added when `text` already ends with one).
void Output(std::string_view text);

/// Sends entries to `sink` instead of standard error (tests); an empty
/// function restores standard error. The sink gets the whole line.
void SetSinkForTest(std::function<void(std::string_view)> sink);

/// One entry whose text is the operands' text forms joined by single spaces.
void PrintlnValues(const std::vector<types::Value>& operands);

template <class... A>
void Println(const A&... operands) {
  PrintlnValues(std::vector<types::Value>{types::Value(operands)...});
}

/// printf-style formatting of dynamic values (%s, %d, %x, %v, %q, %%), after
/// removing known markup tags such as <red>…</red> from the format (only from
/// the format: operands are left alone). Verbs that do not fit their operand
/// give inline marks such as "%!d(string=x)", as the logger never fails.
std::string SprintfValues(std::string_view format, const std::vector<types::Value>& operands);

/// The same formatting without tag removal.
std::string FormatValues(std::string_view format, const std::vector<types::Value>& operands);

template <class... A>
std::string Sprintf(std::string_view format, const A&... operands) {
  return SprintfValues(format, std::vector<types::Value>{types::Value(operands)...});
}

template <class... A>
void Printf(std::string_view format, const A&... operands) {
  Output(Sprintf(format, operands...));
}

/// A format text together with the source location of the code that passed it.
struct Located {
  std::string_view format;
  boost::source_location where;
  Located(const char* f, boost::source_location w = BOOST_CURRENT_LOCATION)  // NOLINT
      : format(f), where(w) {}
  Located(std::string_view f, boost::source_location w = BOOST_CURRENT_LOCATION)  // NOLINT
      : format(f), where(w) {}
};

/// The location line appended by Errorf: "\n\t\t" + shortened path + ":" + line.
std::string LocationSuffix(std::string_view file, unsigned line);

void ErrorfValues(const Located& format, const std::vector<types::Value>& operands);

/// One entry: the formatted message (no tag removal) and, on a second line,
/// the caller's source file and line.
template <class... A>
void Errorf(Located format, const A&... operands) {
  ErrorfValues(format, std::vector<types::Value>{types::Value(operands)...});
}

/// Errorf("%s", err's text), or Errorf("nil") when there is no error; the
/// location is that of the caller of Error.
void Error(const std::optional<ostrel::Error>& err,
           boost::source_location where = BOOST_CURRENT_LOCATION);

}  // namespace ostrel::logs
