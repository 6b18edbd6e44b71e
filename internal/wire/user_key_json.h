// The strict reader of a key record's JSON: every member must have the type
// the record gives it, so a key that another reader would take differently
// is refused as a whole.
#pragma once

#include "ground/errors/error.h"
#include "internal/wire/user_key.h"

#include <string_view>

namespace ostrel::wire {

/// Parses the JSON of a key record with the strict rules: a member of the
/// wrong type, or a non-integer or out-of-range number where an integer is
/// expected, fails the whole parse; unknown members are ignored; null leaves
/// the field empty. The error text names the first failing member by its
/// path ("json: cannot unmarshal ... into field domainRules[0].originPort of
/// type int32") or is the JSON reader's own ("json: ...").
Result<UserKey> ParseUserKeyJSON(std::string_view json);

}  // namespace ostrel::wire
