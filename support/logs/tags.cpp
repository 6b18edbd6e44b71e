// Removal of the known markup tags (<red>…</red>) from a format.
#include "support/logs/logs.h"

#include "ground/utils/string.h"

#include <boost/regex.hpp>

#include <set>

namespace ostrel::logs {

namespace {

const std::set<std::string, std::less<>>& tagNames() {
  static const std::set<std::string, std::less<>> kTags = {
      "warn", "warning", "error",  "success", "ok",   "code", "black",
      "red",  "green",   "yellow", "blue",    "pink", "cyan", "white"};
  return kTags;
}

[[maybe_unused]] const bool kTagsReady = (tagNames(), true);

// Removes every match of `pattern` whose captured name is a known tag; other
// matches stay as they are.
std::string removeTags(const std::string& pattern, const std::string& text) {
  auto re = utils::RegexpCompile(pattern);
  if (!re) return text;
  std::string out;
  auto last = text.cbegin();
  for (boost::sregex_iterator it(text.cbegin(), text.cend(), **re), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    if (tagNames().count(m[1].str()) == 0) out.append(m[0].first, m[0].second);
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace

std::string SprintfValues(std::string_view format, const std::vector<types::Value>& operands) {
  const std::string opened = removeTags("<(\\w+)>", std::string(format));
  const std::string closed = removeTags("</(\\w+)>", opened);
  return FormatValues(closed, operands);
}

}  // namespace ostrel::logs
