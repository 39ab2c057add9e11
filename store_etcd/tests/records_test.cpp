#include "store_etcd/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store_etcd/client.h"

namespace salvo::etcd {
namespace {

TEST(Records, KeysMapToRecordsAndBack) {
  struct Case {
    const char* key;
    const char* top;  // nullptr: not a record key
    const char* record;
  };
  const Case cases[] = {
      {"salvo/Rooms/-Nx1", "Rooms", "-Nx1"},
      {"salvo/Users/u 1", "Users", "u 1"},
      {"salvo/AcceptedInvites/g", "AcceptedInvites", "g"},
      {"salvo/OrtakDB/r", "OrtakDB", "r"},
      {"salvo/Invites/r", "Invites", "r"},
      {"salvo/Rooms", nullptr, nullptr},      // a whole top-level node
      {"salvo/Rooms/", nullptr, nullptr},     // an empty record key
      {"salvo/Rooms/a/b", nullptr, nullptr},  // below a record
      {"salvo/Games/r", nullptr, nullptr},    // no such top-level node
      {"salvo/Rooms/a.b", nullptr, nullptr},  // not a valid key
      {"other/Rooms/r", nullptr, nullptr},    // outside the prefix
      {"salvo-commit/x", nullptr, nullptr},   // the committer's marker
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RecordName n = ParseRecordKey("salvo/", c.key);
    if (!c.top) {
      EXPECT_FALSE(n.ok());
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error;
    EXPECT_EQ(n.top, c.top);
    EXPECT_EQ(n.record, c.record);
    EXPECT_EQ(RecordKey("salvo/", n.top, n.record), c.key);
  }
  EXPECT_NE(PrefixError("salvo"), "");
  EXPECT_NE(PrefixError(""), "");
  EXPECT_EQ(PrefixError("a/b/"), "");
}

TEST(Records, ValuesAreCanonicalJson) {
  // Equal records are equal bytes: keys in order, nulls and empty maps gone.
  Value::Map room{{"PlayerB", Value("none")},
                  {"PlayerA", Value("u1")},
                  {"Gone", Value()},
                  {"Empty", Value(Value::Map{})},
                  {"Score", Value(int64_t{7})}};
  std::string json = EncodeRecord(Value(room));
  EXPECT_EQ(json, R"({"PlayerA":"u1","PlayerB":"none","Score":7})");
  DecodedRecord back = DecodeRecord(json);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(EncodeRecord(*back.value), json);
  EXPECT_TRUE(back.value->as_map().at("Score").is_int());
  Value ratio(Value::Map{{"Ratio", Value(0.1)}, {"Minus", Value(-0.0)}});
  DecodedRecord ratio_back = DecodeRecord(EncodeRecord(ratio));
  ASSERT_TRUE(ratio_back.ok());
  EXPECT_EQ(*ratio_back.value, ratio);  // doubles come back bit for bit
  EXPECT_TRUE(std::signbit(ratio_back.value->as_map().at("Minus").as_double()));
  EXPECT_EQ(EncodeRecord(Value()), "");
  EXPECT_EQ(EncodeRecord(Value(Value::Map{{"a", Value()}})), "");
  EXPECT_EQ(EncodeRecord(Value("plain")), R"("plain")");
  // A value another writer stored uncanonical (nulls, empty maps) is read
  // back as the tree holds it; one holding nothing else is no record.
  DecodedRecord loose = DecodeRecord(R"({"b":null,"a":{"x":{}},"c":1})");
  ASSERT_TRUE(loose.ok()) << loose.error;
  EXPECT_EQ(*loose.value, Value(Value::Map{{"c", Value(int64_t{1})}}));
  Value into;
  EXPECT_EQ(DecodeRecordInto(R"({"b":null,"a":{"x":{}},"c":1})", &into), "");
  EXPECT_EQ(into, *loose.value);
  EXPECT_NE(DecodeRecordInto(R"({"a":{"x":null}})", &into), "");

  for (const char* bad : {"", "[1,2]", "{\"a\":[1]}", "{\"a.b\":1}", "{}", "null", "{\"a\":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRecord(bad).ok());
  }
}

TEST(Records, PrefixEndsAndEndpoints) {
  EXPECT_EQ(PrefixEnd("salvo/"), "salvo0");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));

  std::string error;
  EXPECT_EQ(ParseEndpoints("127.0.0.1:2379,localhost:22379", &error),
            (std::vector<std::string>{"127.0.0.1:2379", "localhost:22379"}));
  EXPECT_EQ(error, "");
  for (const char* bad : {"", "host", "host:", ":2379", "h:2379,", "h:99999", "h:23a9"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseEndpoints(bad, &error).empty());
    EXPECT_NE(error, "");
  }
}

}  // namespace
}  // namespace salvo::etcd
