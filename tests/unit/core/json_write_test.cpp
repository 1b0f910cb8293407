#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_doc.hpp"

namespace marlune::json {
namespace {

// Significant digits of a number's text: no sign, point, exponent, leading
// or trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9' && !(out.empty() && c == '0')) out += c;
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out;
}

// Every double is written with the shortest digits that read back to it: the
// same digits as the library's shortest conversion, whichever way the writer
// found them.
TEST(JsonWrite, FloatsAreShortestAndReadBack) {
  std::mt19937_64 rng(20261214);
  std::vector<double> values = {0.3, 0.1 + 0.2, 1.5, 123.456, 1e15 - 0.5, 999999999999999.0, 1e15, 4503599627370497.0,
                                5e-324, 1.7976931348623157e308, 0.000123, 2.5e-8, 1.0 / 3};
  for (int i = 0; i < 200000; ++i) {
    const int shape = i % 4;
    double d;
    if (shape == 0) {  // few decimals
      const auto m = static_cast<double>(rng() % 1000000000000000ULL);
      d = m / std::pow(10.0, static_cast<int>(rng() % 12));
    } else if (shape == 1) {  // few digits anywhere
      d = static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    } else if (shape == 2) {  // any finite bit pattern
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {  // arithmetic results
      d = static_cast<double>(rng() % 100000) / static_cast<double>(rng() % 999 + 1);
    }
    values.push_back(i % 8 == 3 ? -d : d);
  }
  for (const double d : values) {
    if (d == 0) continue;
    const std::string text = compact(Value(d));
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(buf, r.ptr - buf)))
        << text << " for " << std::string_view(buf, r.ptr - buf);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // No padding zeros after the point, other than the ".0" of whole numbers.
    const std::string mantissa = text.substr(0, text.find('e'));
    const std::string fraction = mantissa.substr(std::min(mantissa.size(), mantissa.find('.') + 1));
    ASSERT_TRUE(fraction.empty() || fraction == "0" || fraction.back() != '0') << text;
  }
}

struct WriteCase {
  std::string input;
  std::string pretty;
  std::string compact;
};

TEST(JsonWrite, PrettyAndCompactForms) {
  const WriteCase cases[] = {
      {R"({"a":1})", "{\n  \"a\": 1\n}", R"({"a":1})"},
      {R"({"b":1,"a":{"d":[],"c":{}}})",
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}",
       R"({"a":{"c":{},"d":[]},"b":1})"},
      {R"({"a":1,"Z":2})", "{\n  \"Z\": 2,\n  \"a\": 1\n}", R"({"Z":2,"a":1})"},
      {R"({"ab":1,"a":2,"b":3})", "{\n  \"a\": 2,\n  \"ab\": 1,\n  \"b\": 3\n}", R"({"a":2,"ab":1,"b":3})"},
      {"[1,[2,[]],{}]", "[\n  1,\n  [\n    2,\n    []\n  ],\n  {}\n]", "[1,[2,[]],{}]"},
      {"[]", "[]", "[]"},
      {"[18446744073709551615,-9223372036854775808,1e300,0.5]",
       "[\n  18446744073709551615,\n  -9223372036854775808,\n  1e300,\n  0.5\n]",
       "[18446744073709551615,-9223372036854775808,1e300,0.5]"},
      {"{}", "{}", "{}"},
      {"null", "null", "null"},
      {"[true,false,3.0,-2]", "[\n  true,\n  false,\n  3.0,\n  -2\n]", "[true,false,3.0,-2]"},
      {R"("中文 / \t \u001f \u007f \"q\" \\")", "\"中文 / \\t \\u001f \x7f \\\"q\\\" \\\\\"",
       "\"中文 / \\t \\u001f \x7f \\\"q\\\" \\\\\""},
      {R"("\u0000\u0008\u000c\u001b")", R"("\u0000\b\f\u001b")", R"("\u0000\b\f\u001b")"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error();
    EXPECT_EQ(pretty(*v), c.pretty) << c.input;
    EXPECT_EQ(compact(*v), c.compact) << c.input;
    auto back = parse(pretty(*v));
    ASSERT_TRUE(back);
    EXPECT_EQ(pretty(*back), c.pretty) << "round trip of " << c.input;
  }
}

TEST(JsonWrite, OrderedKeepsInsertionOrderAndBigNumbers) {
  Ordered o;
  o["z"] = 1;
  o["a"] = std::uint64_t{18446744073709551615u};
  o["m"] = 3.0;
  o["e"] = Ordered::array();
  EXPECT_EQ(compact(o), R"({"z":1,"a":18446744073709551615,"m":3.0,"e":[]})");
  EXPECT_EQ(pretty(o), "{\n  \"z\": 1,\n  \"a\": 18446744073709551615,\n  \"m\": 3.0,\n  \"e\": []\n}");
}

TEST(JsonWrite, BadUtf8IsReplacedOrRefused) {
  Value v = Value::object();
  v["k"] = std::string("a\xff" "b");
  EXPECT_EQ(compact(v), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
  auto r = try_pretty(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid UTF-8 byte at index 1: 0xFF");
  Value ok = Value::object();
  ok["k"] = "中";
  ASSERT_TRUE(try_pretty(ok));
  EXPECT_EQ(*try_pretty(ok), "{\n  \"k\": \"中\"\n}");
}

TEST(JsonWrite, ExpectedSizeOnlyReservesRoom) {
  auto v = parse(R"({"a":[1,2,{"b":"c"}],"d":"中文","e":1.5})");
  ASSERT_TRUE(v);
  for (std::size_t expected : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{100000}}) {
    EXPECT_EQ(pretty(*v, expected), pretty(*v)) << expected;
  }
}

}  // namespace
}  // namespace marlune::json
