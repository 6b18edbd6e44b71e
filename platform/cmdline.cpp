#include "platform/process.h"

namespace ostrel::platform {

namespace {

// Backslashes are literal unless a run of them precedes a quote: then each
// pair gives one backslash and an odd one escapes the quote.
void appendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, every backslash is doubled.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendQuoted(out, args[i]);
  }
  return out;
}

}  // namespace ostrel::platform
