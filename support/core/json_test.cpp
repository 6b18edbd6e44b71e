/*
 * Pins the exact text MarshalCompact writes for both json types.
 */
#include "support/core/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel::core {
namespace {

TEST(MarshalCompact, EscapesEmbeddingCharactersInTexts) {
  // Keys go in as b, a, <k> and come out sorted by raw characters: '<' (0x3C) comes before 'a'
  // (0x61).
  nlohmann::json j = {{"b", "<a href='x'>&</a>"}, {"a", "line\u2028para\u2029"}, {"<k>", 1}};
  EXPECT_EQ(MarshalCompact(j),
            "{\"\\u003ck\\u003e\":1,\"a\":\"line\\u2028para\\u2029\","
            "\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\"}");
}

TEST(MarshalCompact, ReplacesInvalidUtf8AndKeepsOrderedKeys) {
  // The literal is split because a hex escape swallows every hex digit after it, and b is one.
  EXPECT_EQ(MarshalCompact(nlohmann::json("a\xff"
                                          "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::array({true, nullptr});
  EXPECT_EQ(MarshalCompact(o), "{\"z\":1,\"a\":[true,null]}");
}

}  // namespace
}  // namespace ostrel::core
