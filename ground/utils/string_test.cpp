/*
 * Checks version ordering and the expression cache, the latter for object identity, error results,
 * matching rules and concurrent use. The cache lives as long as the process, so tests share it;
 * each uses patterns of its own and none relies on an empty cache. Identity is tested by comparing
 * raw pointers taken from the returned shared pointers.
 */
#include "ground/utils/string.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <thread>
#include <vector>

namespace ostrel::utils {
namespace {

TEST(VersionCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Most orderings appear in both directions, so a sign error on one side shows.
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1}, {"1.2.9", "1.2.10", -1},
      {"1.2", "1.2", 0},      {"", "", 0},
      {"", "1", -1},          {"1", "", 1},
      {"1.0", "1.0.0", -1},   {"1.0.0", "1.0", 1},
      {"1.02", "1.2", 0},     {"01", "1", 0},
      {"1.10", "1.9", 1},     {"1..2", "1..2", 0},
      {"1..2", "1.0.2", 0},  // an empty part padded against "0" reads as "0"
      {"1.a", "1.b", -1},     {"1.b", "1.a", 1},
      {"2", "10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(RegexpCompile, CachesSuccessesOnly) {
  auto first = RegexpCompile("<(\\w+)>");
  auto second = RegexpCompile("<(\\w+)>");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());

  auto bad1 = RegexpCompile("(unclosed");
  auto bad2 = RegexpCompile("(unclosed");
  ASSERT_FALSE(bad1);
  ASSERT_FALSE(bad2);
  EXPECT_FALSE(bad1.error().Text().empty());
}

TEST(RegexpCompile, PerlSyntaxLeftmostFirst) {
  // Leftmost-first takes the first alternative that matches, so "xab" yields "a"; a longest-match
  // engine would yield "ab".
  auto re = RegexpCompile("a|ab");
  ASSERT_TRUE(re);
  boost::smatch m;
  const std::string text = "xab";
  ASSERT_TRUE(boost::regex_search(text, m, **re));
  EXPECT_EQ(m.str(), "a");

  auto digits = RegexpCompile("^\\d+\\s\\w+$");
  ASSERT_TRUE(digits);
  EXPECT_TRUE(boost::regex_match(std::string("42 abc_1"), **digits));
}

TEST(RegexpCompile, ConcurrentCallersShareOneObject) {
  // Sized before the threads start, so no reallocation occurs and each thread writes only its own
  // slot.
  std::vector<const boost::regex*> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] {
      auto re = RegexpCompile("concurrent-(\\d+)");
      got[i] = re ? re->get() : nullptr;
      if (re) boost::regex_search(std::string("concurrent-7"), **re);
    });
  }
  // The joins must come before the reads of `got`, which has no lock.
  for (auto& t : threads) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(got[0], nullptr);
}

}  // namespace
}  // namespace ostrel::utils
