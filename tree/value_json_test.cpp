/*
 * Checks that values survive the trip to JSON text and back, and that text the tree cannot hold is
 * refused with the right status. Doubles go through ExpectRoundTrip, which compares bits and also
 * holds the text against the fewest digits that snprintf and strtod need. The other tests use
 * tables of cases that pin exact text, number kinds, rounding, depth limits and error messages.
 */
#include "tree/value_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "tree/path.h"

namespace salvo::tree {
namespace {

using Limits = std::numeric_limits<double>;

// The fewest significant digits that read back as d: what a shortest writer
// must produce.
int ShortestDigits(double d) {
  char buf[64];
  for (int digits = 1; digits < 17; ++digits) {
    // "%.*e" prints one digit before the point, hence digits - 1. For 1.5 one digit gives "2e+00",
    // which reads back as 2, and two give "1.5e+00", so the result is 2.
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
    if (std::strtod(buf, nullptr) == d) return digits;
  }
  // 17 significant digits identify every finite double, so this length needs no trial.
  return 17;
}

// Significant digits of a number as ToJsonText writes it ("-1.2345E-7").
int DigitsWritten(const std::string& text) {
  int n = 0;
  // Cutting at 'E' leaves the exponent's digits out: "-1.2345E-7" counts 5. Without an 'E' the
  // whole text is counted.
  for (char c : text.substr(0, text.find('E'))) n += c >= '0' && c <= '9';
  return n;
}

// A double survives writing and reading bit for bit, as a double, written in
// its shortest form.
void ExpectRoundTrip(double d) {
  const Value v(d);
  const std::string text = ToJsonText(v);
  const ValueFromJson back = FromJsonText(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.status.message;
  ASSERT_TRUE(back.value.is_double()) << text;
  EXPECT_EQ(back.value, v) << text;
  // Comparing bits tells -0.0 from 0.0, which floating-point == treats as equal.
  EXPECT_EQ(std::bit_cast<uint64_t>(back.value.as_double()), std::bit_cast<uint64_t>(d)) << text;
  EXPECT_EQ(DigitsWritten(text), ShortestDigits(d)) << text;
  // The parser picks the kind from the text alone: 1.0 has to be written as "1E0", because "1"
  // would come back as an int64.
  EXPECT_NE(text.find_first_of(".E"), std::string::npos)
      << text << " would read back as an integer";
}

TEST(ValueJsonTest, RoundTripKeepsIntegersIntegers) {
  const Value v(
      Value::Map{{"a", 1}, {"b", 2.5}, {"c", "ç"}, {"d", true}, {"e", Value::Map{{"f", -3}}}});
  const std::string text = ToJsonText(v);
  EXPECT_EQ(text, R"({"a":1,"b":2.5E0,"c":"ç","d":true,"e":{"f":-3}})");
  const auto back = FromJsonText(text);
  ASSERT_TRUE(back.ok()) << back.status.message;
  EXPECT_EQ(back.value, v);
  // The kinds are checked on their own, so that 1 turning into 1.0 is caught however == treats the
  // two.
  EXPECT_TRUE(back.value.as_map().at("a").is_int());
  EXPECT_TRUE(back.value.as_map().at("b").is_double());
}

TEST(ValueJsonTest, TextIsWhatTheJsonValueSerializesTo) {
  // ToJsonText writes its text itself: it must be Boost.JSON's, byte for
  // byte, for every kind of value and every character a string may hold.
  std::string every_byte;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  // The strings take both ways through AppendString: "plain" is copied between quotes, while one
  // with a quote, backslash or control character goes through json::serialize. Infinity and NaN
  // become null on both sides.
  const Value values[] = {
      Value(),
      Value(true),
      Value(false),
      Value(int64_t{0}),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(-0.0),
      Value(1e300),
      Value(0.1),
      Value(Limits::infinity()),
      Value(Limits::quiet_NaN()),
      Value(""),
      Value("plain"),
      Value("quote\" back\\ slash / del\x7f tab\t nl\n cr\r ff\f bs\b bell\a nul-free \x01\x1f"),
      Value("Ulaş Çağrı \xe2\x82\xac \xf0\x9f\x9a\xa2"),
      Value(every_byte),
      Value(Value::Map{{"abMi", 3}}),
      Value(Value::Map{{"k\"ey\\", "v"}, {"nested", Value::Map{{"deeper", Value::Map{{"x", 1.5}, {"y", Value()}}}}}}),
  };
  for (const Value& v : values) EXPECT_EQ(ToJsonText(v), boost::json::serialize(ToJson(v)));
}

TEST(ValueJsonTest, DoublesSurviveTextExactly) {
  Value v(2.6666666666666665E44);
  EXPECT_EQ(FromJsonText(ToJsonText(v)).value, v);
  EXPECT_EQ(ToJsonText(v), "2.6666666666666665E44");

  // These sit at the edges of the format: the largest finite values, the smallest normal one, the
  // subnormals below it down to 5e-324, and 9007199254740992 (2^53), from where on neighbouring
  // doubles are 2 apart.
  for (double d : {2.6666666666666665E44,
                   1.1111111111111111E120,
                   0.1,
                   0.30000000000000004,
                   1.0 / 3,
                   1e21,
                   1e22,
                   1e23,
                   1e308,
                   Limits::max(),
                   -Limits::max(),
                   Limits::min(),
                   Limits::denorm_min(),
                   -Limits::denorm_min(),
                   std::nextafter(Limits::min(), 0.0),
                   1e-320,
                   9007199254740992.0,
                   9007199254740994.0,
                   123456789012345680.0,
                   0.0,
                   -0.0,
                   1.0,
                   -2.0,
                   5e-324,
                   2.2250738585072014e-308}) {
    SCOPED_TRACE(d);
    ExpectRoundTrip(d);
  }
  EXPECT_TRUE(std::signbit(FromJsonText(ToJsonText(Value(-0.0))).value.as_double()));
}

TEST(ValueJsonTest, RandomDoublesSurviveTextExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 bits(20240611);
  int checked = 0;
  while (checked < 20000) {
    // Random bits spread over all exponents, where a uniform range would yield hardly any tiny
    // numbers. Infinities and NaNs are skipped uncounted, as JSON text turns them into null.
    double d = std::bit_cast<double>(bits());
    if (!std::isfinite(d)) continue;
    ++checked;
    ExpectRoundTrip(d);
    // An ASSERT inside ExpectRoundTrip leaves only that helper, so the loop has to look for
    // failures itself and stop at the first.
    if (HasFailure()) {
      ADD_FAILURE() << "first failing double: " << d;
      return;
    }
  }
}

// Texts that round in hard ways, against their exact nearest doubles.
TEST(ValueJsonTest, ReadsNumberTextToTheNearestDouble) {
  struct Case {
    const char* text;
    double nearest;
  };
  const double one_up = std::nextafter(1.0, 2.0);
  // 9007199254740993.0 is also a tie, between ...992 and ...994, and goes to the even ...992.
  // 2.4703282292062328e-324 lies just above half the smallest subnormal and so rounds up to it,
  // while 1e-400 is accepted as zero.
  const Case cases[] = {
      {"2.6666666666666665E44", 2.6666666666666665E44},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      // Exactly halfway between 1 and the next double: ties go to the even one.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", one_up},
      {"9007199254740993.0", 9007199254740992.0},
      {"1.7976931348623157e308", Limits::max()},
      {"2.4703282292062328e-324", Limits::denorm_min()},
      {"2.2250738585072011e-308", std::nextafter(Limits::min(), 0.0)},
      {"1e-400", 0.0},
      {"100e-2", 1.0},
      {"1E+2", 100.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000001e79", 1.0},
  };
  for (const Case& c : cases) {
    const ValueFromJson r = FromJsonText(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status.message;
    ASSERT_TRUE(r.value.is_double()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(r.value.as_double()), std::bit_cast<uint64_t>(c.nearest))
        << c.text;
  }
  // A negative number too small for a double still keeps its sign and becomes -0.0.
  const ValueFromJson tiny = FromJsonText("-1e-400");
  ASSERT_TRUE(tiny.ok()) << tiny.status.message;
  EXPECT_TRUE(std::signbit(tiny.value.as_double()));
}

TEST(ValueJsonTest, IntegersStayIntegersWithin64Bits) {
  struct Case {
    const char* text;
    Value value;
  };
  // Only a fraction or an exponent makes a double: "-0" is the integer 0 and loses its sign, while
  // "1e0" is 1.0.
  const Case cases[] = {
      {"9223372036854775807", Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-0", Value(0)},
      {"0", Value(0)},
      {"1.0", Value(1.0)},
      {"1e0", Value(1.0)},
  };
  for (const Case& c : cases) {
    const ValueFromJson r = FromJsonText(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status.message;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.value.is_int(), c.value.is_int()) << c.text;
  }
}

TEST(ValueJsonTest, RejectsWhatTheTreeCannotHold) {
  // Builds kMaxDepth nested objects around a 1. Convert counts the outermost as depth 0, so the
  // innermost is at kMaxDepth - 1 and just passes.
  const std::string deep_ok = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += R"({"k":)";
    return s + "1" + std::string(kMaxDepth, '}');
  }();
  ASSERT_TRUE(FromJsonText(deep_ok).ok()) << FromJsonText(deep_ok).status.message;
  // One object more still parses, since FromJsonText allows the parser one extra level, and
  // Convert then names the limit. The 1000 arrays already fail in the parser, whose wording is not
  // pinned.
  const std::string too_deep = R"({"k":)" + deep_ok + "}";
  const std::string far_too_deep = std::string(1000, '[') + std::string(1000, ']');

  struct Case {
    std::string text;
    std::string error;  // "" for any message
  };
  // The integer errors come from two places: 18446744073709551615 fits a uint64 and is refused by
  // Convert, while -9223372036854775809 reaches on_double, which refuses it for having no fraction
  // or exponent.
  const Case cases[] = {
      {R"([1,2])", "arrays are not supported"},
      {R"({"x":[]})", "arrays are not supported"},
      {R"({"a":{"b/c":1}})", ""},
      {R"({"a.b":1})", ""},
      {R"({"":1})", ""},
      {R"(18446744073709551615)", "integer out of range"},
      {R"(9223372036854775808)", "integer out of range"},
      {R"(-9223372036854775809)", "integer out of range"},
      // From the decoder's fuzzing: Boost.JSON reads a longer integer as a double.
      {R"({"abMi":111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111112,"f":1.5})",
       "integer out of range"},
      {R"(1e400)", "number out of range"},
      {R"({"a":-1.8e308})", "number out of range"},
      {R"(NaN)", ""},
      {R"({"a":Infinity})", ""},
      {R"({"a":)", ""},
      {R"({} {})", ""},
      {R"(1 2)", ""},
      {too_deep, "value nested deeper than 32"},
      {far_too_deep, ""},
  };
  for (const Case& c : cases) {
    const ValueFromJson r = FromJsonText(c.text);
    EXPECT_FALSE(r.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(r.status.code, "invalid_value") << c.text.substr(0, 80);
    if (c.error.empty()) {
      EXPECT_FALSE(r.status.message.empty()) << c.text.substr(0, 80);
    } else {
      EXPECT_EQ(r.status.message, c.error) << c.text.substr(0, 80);
    }
  }
  // at() throws for an absent key, so this tells a kept null from a dropped entry.
  const auto nulls = FromJsonText(R"({"gone":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls.value.as_map().at("gone").is_null());  // kept: in an update it removes
}

TEST(ValueJsonTest, ParseJsonKeepsEveryKindAndItsDepthLimit) {
  const JsonFromText j = ParseJson(
      R"({"id":18446744073709551615,"a":[1,-2,"s",null,true],"d":2.6666666666666665E44})", 3);
  ASSERT_TRUE(j.ok()) << j.status.message;
  // ParseJson keeps the full uint64 range; the int64 limit applies only in FromJson.
  EXPECT_TRUE(j.json.at("id").is_uint64());
  EXPECT_EQ(boost::json::serialize(j.json.at("a")), R"([1,-2,"s",null,true])");
  EXPECT_EQ(j.json.at("d").as_double(), 2.6666666666666665E44);
  // The object and its two arrays make three levels, so a limit of 2 fails and 3 passes.
  EXPECT_FALSE(ParseJson(R"({"a":[[1]]})", 2).ok());
  EXPECT_TRUE(ParseJson(R"({"a":[[1]]})", 3).ok());
  const JsonFromText bad = ParseJson("{\"a\":tru}", 3);
  EXPECT_TRUE(bad.json.is_null());
  EXPECT_EQ(bad.status.code, "invalid_value");
  // rfind from position 0 tests for a prefix; the rest of the message is Boost.JSON's own.
  EXPECT_EQ(bad.status.message.rfind("not JSON: ", 0), 0u) << bad.status.message;
}

TEST(ValueJsonTest, PrettyTextIsIndented) {
  const Value v(Value::Map{{"Rooms", Value::Map{{"r1", Value::Map{{"PlayerA", "u1"}}}}}});
  // Each closing brace lines up with the line that opened it, and no newline follows the last one.
  EXPECT_EQ(ToPrettyJsonText(v),
            "{\n  \"Rooms\": {\n    \"r1\": {\n      \"PlayerA\": \"u1\"\n    }\n  }\n}");
  EXPECT_EQ(ToPrettyJsonText(Value()), "null");
}

}  // namespace
}  // namespace salvo::tree
