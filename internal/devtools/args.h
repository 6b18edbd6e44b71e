// Command lines of the development tools: "--name value" or "--name=value",
// scanned one option at a time. The tools compare names themselves, so that
// each keeps its own option list and its own texts.
#pragma once

#include "ground/errors/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::devtools {

/// Walks `args` (the arguments after the program name), which must outlive it:
///   for (OptionScanner scan(args); scan.Next();) { if (scan.Name() == ...) }
class OptionScanner {
 public:
  explicit OptionScanner(const std::vector<std::string>& args) : args_(args) {}

  /// Moves to the next option; false after the last one.
  bool Next();

  /// The option's name: the argument up to its first '=' when it starts with
  /// "--", else the whole argument.
  const std::string& Name() const { return name_; }

  /// True when the value came with the name ("--name=value").
  bool HasInlineValue() const { return inlineValue_.has_value(); }

  /// The value of an option that takes one: after '=', else the next
  /// argument, whatever it looks like (it is used up).
  Result<std::string> Value();

  /// Fails when an option that takes no value was given one with '='.
  Result<void> Flag() const;

  /// The error for an option nobody knows; it quotes the argument as given.
  Error Unknown() const;

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 0;     // the argument Next looks at
  std::size_t current_ = 0;  // the argument that holds the name
  std::string name_;
  std::optional<std::string> inlineValue_;
};

/// A whole decimal number from `min` to `max` (no sign '+', no spaces).
/// Fails with "'TEXT' is not a number from MIN to MAX".
Result<int> ParseInt(std::string_view text, int min, int max);

}  // namespace ostrel::devtools
