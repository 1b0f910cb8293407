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

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, RefusesBrokenTextWithLineAndColumn) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{}  x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n\"a\": 1,\n", "EOF while parsing a value at line 3 column 0"},
      {"{\n\"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
      {"{\n  \"a\": 1\n ", "EOF while parsing an object at line 3 column 1"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      // Half a surrogate pair, as JSON.stringify writes it, is named as such.
      {"\"\\uDC00\"", "lone surrogate \\udc00 in a string at line 1 column 7"},
      {"\"\\uD800x\"", "lone surrogate \\ud800 in a string at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone surrogate \\ud800 in a string at line 1 column 7"},
      {"\"\\ud800\"", "lone surrogate \\ud800 in a string at line 1 column 7"},
      {"{\"key\": \"ab\\udbff\\n\"}", "lone surrogate \\udbff in a string at line 1 column 17"},
      {"[\n  \"\\ud83d\\ud83d\"]", "lone surrogate \\ud83d in a string at line 2 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(JsonParse, NestingLimit) {
  const int allowed = 128;
  std::string ok = std::string(allowed, '[') + std::string(allowed, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(allowed + 1, '[') + std::string(allowed + 1, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i <= allowed; ++i) objects += "{\"a\":";
  auto r2 = parse(objects);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().rfind("recursion limit exceeded", 0), 0u) << r2.error();
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // `written` empty: the number is written back exactly as it was read.
  struct Case {
    std::string text;
    Value::value_t kind;
    std::string written;
  };
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"3.0", Value::value_t::number_float, "3.0"},
      {"-0.0", Value::value_t::number_float, "-0.0"},
      {"1.5", Value::value_t::number_float, "1.5"},
      {"1e-7", Value::value_t::number_float, "1e-7"},
      {"0.0001", Value::value_t::number_float, "0.0001"},
      {"0.00001", Value::value_t::number_float, "0.00001"},
      {"1e16", Value::value_t::number_float, "1e16"},
      {"1000000000000000.0", Value::value_t::number_float, "1000000000000000.0"},
      {"123456789012345.6", Value::value_t::number_float, "123456789012345.6"},
      {"1.25e300", Value::value_t::number_float, "1.25e300"},
      {"0.1", Value::value_t::number_float, "0.1"},
      {"0.30000000000000004", Value::value_t::number_float, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->type(), c.kind) << c.text;
    EXPECT_EQ(compact(*r), c.written) << c.text;
  }
}

// Numbers whose text a trip through a double or a 64-bit integer would
// change are written back as they were read, and still read as the numbers
// they denote.
TEST(JsonParse, NumbersKeepTheirText) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-0", -0.0},
      {"1e2", 100.0},
      {"1E5", 1e5},
      {"1E-7", 1e-7},
      {"1.0e+2", 100.0},
      {"1.50", 1.5},
      {"0.1e1", 1.0},
      {"100.00", 100.0},
      {"123456.789e3", 123456789.0},
      {"1e15", 1e15},
      {"0.000001", 1e-6},
      {"3.14159265358979323846264338327950288", 3.14159265358979323846},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string doc = "{\"n\": " + c.text + ", \"l\": [" + c.text + "]}";
    auto r = parse(doc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(compact(*r), "{\"l\":[" + c.text + "],\"n\":" + c.text + "}");
    EXPECT_EQ(pretty(*r), "{\n  \"l\": [\n    " + c.text + "\n  ],\n  \"n\": " + c.text + "\n}");
    auto t = detail::parse_text(doc);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(detail::to_value(*t), *r);
    const auto value = detail::kept_number_value((*r)["n"]);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value));
    // The lenient readers take only whole numbers that fit, as before.
    EXPECT_FALSE(as_u64(&(*r)["n"]).has_value());
  }
}

TEST(JsonParse, StringsAndDuplicates) {
  auto r = parse(R"({"a": 1, "b": "x", "a": 2, "s": "\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["a"], 2);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t");
  auto top = parse(" null ");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_null());
}

TEST(JsonText, KeepsPositionsAndDuplicates) {
  auto r = detail::parse_text("{\"a\": [1, \"x\"],\n \"a\" : null}");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->keys.size(), 2u);
  EXPECT_EQ(r->keys[1].text, "a");
  EXPECT_EQ(r->keys[1].after, 21u);
  EXPECT_EQ(r->items[0].start, 6u);
  EXPECT_EQ(r->items[0].end, 14u);
  EXPECT_EQ(detail::at_position("{\"a\": [1, \"x\"],\n \"a\" : null}", 21), " at line 2 column 5");
  EXPECT_TRUE(detail::to_value(*r)["a"].is_null());
}

// The ordered form keeps keys in file order at every depth, numbers as
// written, and a key given twice at its first place with its last value.
TEST(JsonText, OrderedFormKeepsFileOrder) {
  auto r = detail::parse_text(R"({"z": {"b": 1.50, "a": [2, "x", null]}, "k": 1, "m": true, "k": 123456789012345678901234567890})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pretty(detail::to_ordered(std::move(*r))),
            "{\n  \"z\": {\n    \"b\": 1.50,\n    \"a\": [\n      2,\n      \"x\",\n      null\n    ]\n  },\n"
            "  \"k\": 123456789012345678901234567890,\n  \"m\": true\n}");
}

// Strings are scanned eight bytes at a time; every kind of byte that needs a
// closer look must be found wherever it falls inside such a block.
TEST(JsonLongText, SpecialBytesAtEveryOffset) {
  struct Case {
    std::string raw;      // as it stands in the JSON text
    std::string decoded;  // the value read
    std::string written;  // as the writers put it back
  };
  const Case cases[] = {
      {"\\\"", "\"", "\\\""},
      {"\\\\", "\\", "\\\\"},
      {"\\n", "\n", "\\n"},
      {"\\u001f", "\x1f", "\\u001f"},
      {"\\u00e9", "\xc3\xa9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x7f", "\x7f", "\x7f"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a');
      const std::string tail(20 - before, 'b');
      auto v = parse("\"" + head + c.raw + tail + "\"");
      ASSERT_TRUE(v) << c.raw << " after " << before << ": " << v.error();
      EXPECT_EQ(v->get<std::string>(), head + c.decoded + tail) << c.raw << " after " << before;
      EXPECT_EQ(compact(*v), "\"" + head + c.written + tail + "\"") << c.raw << " after " << before;
    }
  }

  struct ErrorCase {
    std::string raw;
    std::string message;
    std::size_t column;  // counted without the padding before the bad bytes
    bool at_end;         // reported past the closing quote, whatever the padding
  };
  const ErrorCase errors[] = {
      {"\t", "control character (\\u0000-\\u001F) found while parsing a string", 2, false},
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string", 2, false},
      {"\\q", "invalid escape", 3, false},
      // Bytes that are not UTF-8 are refused once the string has ended.
      {"\xff", "invalid unicode code point", 23, true},
      {"\xc3", "invalid unicode code point", 23, true},
      {"\xe4\xb8", "invalid unicode code point", 24, true},
      {"\xed\xa0\x80", "invalid unicode code point", 25, true},
  };
  for (const auto& e : errors) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a');
      const std::string tail(20 - before, 'b');
      auto v = parse("\"" + head + e.raw + tail + "\"");
      ASSERT_FALSE(v) << e.raw << " after " << before;
      EXPECT_EQ(v.error(), e.message + " at line 1 column " + std::to_string(e.at_end ? e.column : e.column + before))
          << e.raw << " after " << before;
    }
  }

  // A text ending inside a long string, and bad bytes next to long runs when
  // writing.
  auto open = parse("\"" + std::string(40, 'x'));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "EOF while parsing a string at line 1 column 41");
  for (std::size_t before = 0; before <= 17; ++before) {
    Value bad = std::string(before, 'a') + "\xff" + std::string(12, 'b');
    EXPECT_EQ(compact(bad), "\"" + std::string(before, 'a') + "\xef\xbf\xbd" + std::string(12, 'b') + "\"");
    auto refused = try_pretty(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid UTF-8 byte at index " + std::to_string(before) + ": 0xFF");
  }
}

TEST(JsonParse, KeysInAnyOrderAndGivenAgain) {
  struct Case {
    std::string input;
    std::string compact;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {R"({"c":1,"b":2,"a":3})", R"({"a":3,"b":2,"c":1})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"b":2,"b":[3]})", R"({"a":1,"b":[3]})"},
      {R"({"a":[1,{"x":[2,3]},4],"b":[[],[5]]})", R"({"a":[1,{"x":[2,3]},4],"b":[[],[5]]})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error();
    EXPECT_EQ(compact(*v), c.compact) << c.input;
  }
}

TEST(JsonDispose, LeavesNullAtAnyDepth) {
  for (int depth : {0, 1, 5, 255, 256, 257, 1000}) {
    Value v = Value::object();
    Value* cur = &v;
    for (int i = 0; i < depth; ++i) {
      (*cur)["k"] = i % 2 == 0 ? Value::array({1, "text that is longer than fifteen bytes"}) : Value::object();
      cur = i % 2 == 0 ? &(*cur)["k"][0] : &(*cur)["k"];
      *cur = Value::object();
    }
    dispose(v);
    EXPECT_TRUE(v.is_null()) << depth;
  }
  Value leaf = "x";
  dispose(leaf);
  EXPECT_TRUE(leaf.is_null());
}

}  // namespace
}  // namespace marlune::json
