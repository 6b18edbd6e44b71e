#include "internal/devtools/args.h"

#include <charconv>

namespace ostrel::devtools {

bool OptionScanner::Next() {
  if (next_ >= args_.size()) return false;
  current_ = next_++;
  name_ = args_[current_];
  inlineValue_.reset();
  if (auto eq = name_.find('='); name_.starts_with("--") && eq != std::string::npos) {
    inlineValue_ = name_.substr(eq + 1);
    name_.resize(eq);
  }
  return true;
}

Result<std::string> OptionScanner::Value() {
  if (inlineValue_) return Ok(*inlineValue_);
  if (next_ >= args_.size()) return Error("option " + name_ + " needs a value");
  return Ok(args_[next_++]);
}

Result<void> OptionScanner::Flag() const {
  if (inlineValue_) return Error("option " + name_ + " takes no value");
  return {};
}

Error OptionScanner::Unknown() const { return Error("unknown option '" + args_[current_] + "'"); }

Result<int> ParseInt(std::string_view text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Error("'" + std::string(text) + "' is not a number from " + std::to_string(min) +
                 " to " + std::to_string(max));
  }
  return v;
}

}  // namespace ostrel::devtools
