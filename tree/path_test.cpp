/*
 * Tests the key and path rules at their limits, then the push keys built to satisfy them. The path
 * tests run ParsePath and SplitPath on the same strings, so the copying and the viewing form must
 * agree. Most push-key tests pass in their own clock and seed, which lets them hold time still or
 * move it between calls to Next(); the last one uses the system clock and several threads.
 */
#include "tree/path.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tree/push_key.h"

namespace salvo::tree {
namespace {

TEST(KeyTest, TableOfKeys) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The 128 and 129 byte keys stand on either side of kMaxKeyLength. The key with a NUL needs its
  // explicit size, since a string made from the bare literal would end at "nul" and be valid.
  const Case cases[] = {
      {"Users", true},
      {"-NxQ3abc_DEF", true},
      {"Ulaş Çağrı", true},  // Turkish letters (UTF-8)
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a.b", false},
      {"a/b", false},
      {"a#b", false},
      {"a$b", false},
      {"a[b", false},
      {"a]b", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"\xc2\x85", false},      // U+0085, a C1 control character
      {"\xff", false},          // no UTF-8
      {"\xc0\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xe2\x82", false},      // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidKey(c.key), c.valid) << "key of " << c.key.size() << " bytes: " << c.key;
    if (!c.valid) {
      EXPECT_FALSE(KeyError(c.key).empty());
    }
  }
}

TEST(PathTest, ParsesValidPaths) {
  EXPECT_TRUE(ParsePath("").ok());
  EXPECT_TRUE(ParsePath("").keys.empty());
  const ParsedPath p = ParsePath("OrtakDB/-Nabc/Ust/abMi");
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.keys, (std::vector<std::string>{"OrtakDB", "-Nabc", "Ust", "abMi"}));
  EXPECT_EQ(JoinPath(p.keys), "OrtakDB/-Nabc/Ust/abMi");
  EXPECT_EQ(JoinPath(p.keys, 2), "OrtakDB/-Nabc");
  // The same keys as views, split in place.
  PathKeys views;
  // The views point into a string literal, which lives as long as the program, so the loop below
  // can still read them.
  ASSERT_TRUE(SplitPath("OrtakDB/-Nabc/Ust/abMi", views));
  ASSERT_EQ(views.size, 4u);
  for (std::size_t i = 0; i < views.size; ++i) EXPECT_EQ(views[i], p.keys[i]);
  const PathKeys unchecked = SplitCheckedPath("OrtakDB/-Nabc/Ust/abMi");
  ASSERT_EQ(unchecked.size, 4u);
  for (std::size_t i = 0; i < unchecked.size; ++i) EXPECT_EQ(unchecked[i], p.keys[i]);
  EXPECT_EQ(SplitCheckedPath("Users").size, 1u);
  EXPECT_EQ(SplitCheckedPath("").size, 0u);
  // `views` still holds four keys from the split above, so this also shows that splitting the root
  // sets the size back to 0.
  ASSERT_TRUE(SplitPath("", views));
  EXPECT_EQ(views.size, 0u);
}

TEST(PathTest, RejectsBadPathsWithAMessage) {
  const std::string deep = [] {
    std::string s = "a";
    // One key plus kMaxDepth more makes 33, one past the limit.
    for (std::size_t i = 1; i < kMaxDepth + 1; ++i) s += "/a";
    return s;
  }();
  for (const std::string& bad :
       std::vector<std::string>{"/Users", "Users/", "Users//x", "Users/../x", "Rooms/a.b", "a/#",
                                std::string("a/\x01"), deep}) {
    const ParsedPath p = ParsePath(bad);
    EXPECT_FALSE(p.ok()) << bad;
    // No partial result may remain: in "Users/../x" the key Users was already stored when the
    // error came up.
    EXPECT_TRUE(p.keys.empty()) << bad;
    EXPECT_FALSE(p.error.empty()) << bad;
    PathKeys views;
    EXPECT_FALSE(SplitPath(bad, views)) << bad;
  }
  std::string at_limit = "a";
  // One key plus kMaxDepth - 1 more makes exactly 32, the deepest path accepted, which fills the
  // last element of PathKeys.
  for (std::size_t i = 1; i < kMaxDepth; ++i) at_limit += "/a";
  EXPECT_TRUE(ParsePath(at_limit).ok());
  PathKeys views;
  EXPECT_TRUE(SplitPath(at_limit, views));
  EXPECT_EQ(views.size, kMaxDepth);
  EXPECT_NE(ParsePath("Users//x").error.find("key 2"), std::string::npos);
}

TEST(PathTest, ChildAndLastKey) {
  EXPECT_EQ(ChildPath("", "Users"), "Users");
  EXPECT_EQ(ChildPath("Users", "u1"), "Users/u1");
  EXPECT_EQ(ChildPath("Users", ""), "Users");
  EXPECT_EQ(LastKey("Rooms/r1/PlayerA"), "PlayerA");
  EXPECT_EQ(LastKey("Rooms"), "Rooms");
  EXPECT_EQ(LastKey(""), "");
}

TEST(PushKeyTest, KeysSortInCreationOrderAndAreKeySafe) {
  int64_t now = 1'700'000'000'000;
  // `now` is captured by reference, so the changes below move the generator's clock; the fixed
  // seed makes each run the same.
  PushKeyGenerator gen([&] { return now; }, 42);
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    // Seven keys share each millisecond: the first draws new random digits and the other six count
    // up from it.
    if (i % 7 == 0) now += 1;
    // At one millisecond per seven keys the clock passes its old peak again only at i = 1351.
    // Until then Next() must keep the last time and count up.
    if (i == 1000) now -= 50;  // the clock goes back
    keys.push_back(gen.Next());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].size(), kPushKeyLength);
    EXPECT_TRUE(IsValidKey(keys[i])) << keys[i];
    EXPECT_EQ(keys[i].find('/'), std::string::npos);
    if (i) {
      EXPECT_LT(keys[i - 1], keys[i]) << i;
    }
  }
}

TEST(PushKeyTest, TimePrefixOrdersKeysOfDifferentGenerators) {
  int64_t t = 1'000;
  PushKeyGenerator a([&] { return t; }, 1), b([&] { return t; }, 2);
  const std::string first = a.Next();
  // One millisecond is enough: the time characters come first, so the order cannot depend on the
  // two seeds.
  t = 1'001;
  const std::string second = b.Next();
  EXPECT_LT(first, second);
  EXPECT_NE(first.substr(8), second.substr(8));  // random parts differ
}

TEST(PushKeyTest, RandomPartCarriesAcrossDigits) {
  // A seed whose first random part ends in the last digit is not needed: many
  // keys in one millisecond must still be strictly increasing and distinct.
  PushKeyGenerator gen([] { return int64_t{5}; }, 7);
  std::string prev = gen.Next();
  for (int i = 0; i < 100'000; ++i) {
    std::string k = gen.Next();
    ASSERT_LT(prev, k);
    prev = std::move(k);
  }
}

TEST(PushKeyTest, UniqueAcrossThreadsAndGenerators) {
  PushKeyGenerator shared;
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own made[t] and the outer vector keeps its size, so the
      // generator is all they share. `t` is copied because the loop goes on changing it.
      for (int i = 0; i < 5000; ++i) made[t].push_back(shared.Next());
    });
  }
  for (auto& th : threads) th.join();
  PushKeyGenerator other;  // another "run" of the program
  std::set<std::string> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  for (int i = 0; i < 5000; ++i) all.insert(other.Next());
  // The set drops duplicates, so 4 x 5000 shared keys and 5000 others reach 25,000 only if no key
  // repeats.
  EXPECT_EQ(all.size(), 25'000u);
}

}  // namespace
}  // namespace salvo::tree
