// The text-keyed map that every JSON object payload decodes into, and its
// compact JSON writer (sorted keys).
#pragma once

#include "ground/errors/error.h"
#include "ground/types/types.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::maps {

class Map {
 public:
  Map() = default;
  explicit Map(types::Object entries) : entries_(std::move(entries)) {}

  /// Number of entries; 0 for a map that was never filled.
  std::size_t Len() const noexcept { return entries_.size(); }
  /// The member under `key`, or null when it is missing.
  const types::Value& Get(std::string_view key) const;
  void Set(std::string key, types::Value value);
  const types::Object& Entries() const noexcept { return entries_; }

 private:
  types::Object entries_;
};

/// Decodes a JSON document whose top level is an object. Every number becomes
/// a 64-bit float; nested arrays and objects become lists and objects.
Result<Map> ParseJSONObject(std::string_view text);

/// Writes the map as one compact JSON object with sorted keys. Whole floats
/// within 1e21 are written without fraction or exponent (7, not 7.0); other
/// floats in their shortest form. Fails for values JSON cannot hold (NaN).
Result<std::string> ToJSON(const Map& map);

}  // namespace ostrel::maps
