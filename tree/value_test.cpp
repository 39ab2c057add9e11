/*
 * Pins down how Value turns into text and how DataSnapshot walks and reads a tree of values. The
 * snapshot tests wrap a Value in a shared_ptr to const, pair it with a key, then check path
 * lookups, child listing and typed reads. Lookups and reads that cannot succeed are expected to
 * give an empty snapshot or nullopt.
 */
#include <gtest/gtest.h>

#include "platform/database.h"

namespace salvo {
namespace {

Value::Map Room() {
  // Keys stand in ascending order, which is also the order expected from Children(); the nested
  // map gives two-step paths something to reach.
  return {
      {"PlayerA", "u1"}, {"PlayerBReady", false}, {"Score", 12}, {"Ust", Value::Map{{"abMi", 2}}}};
}

TEST(ValueTest, TextOfEachKind) {
  EXPECT_EQ(Value("abc").ToText(), "abc");
  EXPECT_EQ(Value(-42).ToText(), "-42");
  EXPECT_EQ(Value(int64_t{1} << 40).ToText(), "1099511627776");
  EXPECT_EQ(Value(true).ToText(), "True");
  EXPECT_EQ(Value(false).ToText(), "False");
  EXPECT_EQ(Value(1.5).ToText(), "1.5");
  EXPECT_EQ(Value(12.0).ToText(), "12");
  EXPECT_EQ(Value().ToText(), "");
  EXPECT_EQ(Value(Room()).ToText(), "");
}

TEST(SnapshotTest, ChildrenAndPaths) {
  DataSnapshot s("r1", std::make_shared<const Value>(Room()));
  EXPECT_TRUE(s.Exists());
  EXPECT_TRUE(s.HasChild("PlayerA"));
  EXPECT_TRUE(s.HasChild("Ust/abMi"));
  // A prefix of "PlayerBReady" must not match; keys compare whole.
  EXPECT_FALSE(s.HasChild("PlayerB"));
  EXPECT_EQ(s.Child("Ust/abMi").Key(), "abMi");
  EXPECT_EQ(s.Child("Ust/abMi").AsInt32(), 2);
  // "PlayerA" holds a string, so stepping below it must give a snapshot that does not exist.
  EXPECT_FALSE(s.Child("PlayerA/deeper").Exists());
  EXPECT_EQ(s.Child("Missing").Key(), "Missing");
  EXPECT_TRUE(s.Child("Missing").GetValue().is_null());
  std::vector<std::string> keys;
  for (const auto& c : s.Children()) keys.push_back(c.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"PlayerA", "PlayerBReady", "Score", "Ust"}));
  EXPECT_TRUE(DataSnapshot().Children().empty());
  EXPECT_FALSE(DataSnapshot().Exists());
}

TEST(SnapshotTest, ChildOutlivesParentSnapshot) {
  DataSnapshot child;
  {
    DataSnapshot s("r1", std::make_shared<const Value>(Room()));
    // The parent dies at the closing brace, so the child must keep the data alive itself.
    child = s.Child("Ust");
  }
  EXPECT_EQ(child.Child("abMi").Text(), "2");
}

TEST(SnapshotTest, AsInt32ParsesTheDecimalText) {
  struct Case {
    Value v;
    std::optional<int32_t> want;
  };
  // Limits are tested on both sides: 2147483647 parses, 2147483648 gives nullopt. A double passes
  // when its text is whole, so 3.0 reads as 3 and 3.5 fails.
  const Case cases[] = {
      {Value("12"), 12},
      {Value(12), 12},
      {Value(-7), -7},
      {Value("x"), std::nullopt},
      {Value("12x"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(int64_t{2147483647}), 2147483647},
      {Value(int64_t{2147483648}), std::nullopt},
      {Value(int64_t{-2147483648LL}), -2147483647 - 1},
      {Value(int64_t{-2147483649LL}), std::nullopt},
      {Value(true), std::nullopt},
      {Value(3.0), 3},
      {Value(3.5), std::nullopt},
      {Value(), std::nullopt},
      {Value(Room()), std::nullopt},
  };
  for (const auto& c : cases) {
    DataSnapshot s("k", std::make_shared<const Value>(c.v));
    EXPECT_EQ(s.AsInt32(), c.want) << "value text \"" << c.v.ToText() << "\"";
  }
}

TEST(SnapshotTest, AsBoolOnlyForBooleans) {
  auto snap = [](Value v) {
    return DataSnapshot("k", std::make_shared<const Value>(std::move(v)));
  };
  EXPECT_EQ(snap(true).AsBool(), true);
  EXPECT_EQ(snap(false).AsBool(), false);
  // The string shares its text with the boolean true, yet only the kind counts.
  EXPECT_EQ(snap("True").AsBool(), std::nullopt);
  EXPECT_EQ(snap(1).AsBool(), std::nullopt);
  EXPECT_EQ(snap(Value()).AsBool(), std::nullopt);
}

TEST(DependencyStatusTest, Names) {
  EXPECT_STREQ(DependencyStatusName(DependencyStatus::Available), "Available");
  EXPECT_STREQ(DependencyStatusName(DependencyStatus::UnavailableOther), "UnavailableOther");
  EXPECT_STREQ(DependencyStatusName(DependencyStatus::UnavailableUpdaterequired),
               "UnavailableUpdaterequired");
}

}  // namespace
}  // namespace salvo
