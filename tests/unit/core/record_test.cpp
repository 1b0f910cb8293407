/*
 * Tests for the record layer that maps C++ structs to and from JSON. The sample namespace declares
 * enums, plain records, an array-capable record, a tagged record and a record with skippable
 * defaults through the MARLUNE_ macros, each field wrapped in a rule such as req, opt or def.
 * decode reads a parsed json::Value, decode_text reads text and adds a line and column to each
 * error, and encode writes a Value whose compact form the tests compare. Error texts and field
 * order are checked exactly.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sample {

enum class Mode { Off, NonMain, All };
// Each enumerator is paired with its exact JSON name. Matching is case-sensitive, and a map with
// that name as its single key and a null value is accepted too.
MARLUNE_ENUM(Mode, {Mode::Off, "off"}, {Mode::NonMain, "non-main"}, {Mode::All, "all"});
enum class Side { Left, Right };
MARLUNE_ENUM(Side, {Side::Left, "left"}, {Side::Right, "right"});
enum class Only { It };
MARLUNE_ENUM(Only, {Only::It, "it"});

struct Inner {
  std::uint32_t n = 0;
};
MARLUNE_RECORD(Inner, marlune::rec::req("n", &Inner::n));

struct Job {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::optional<std::int64_t> hidden;
  bool enabled = true;
  std::vector<Inner> steps;
  std::map<std::string, std::int32_t> weights;
  Mode mode = Mode::Off;
  marlune::json::Value extra;
};
// req fields must be present. opt turns a missing or null key into an empty optional and is
// written as null, while opt_skip is left out when empty. def keeps the member's initialiser when
// the key is missing but refuses null. Unknown keys are ignored.
MARLUNE_RECORD(Job,
               marlune::rec::req("name", &Job::name),
               marlune::rec::req("count", &Job::count),
               marlune::rec::opt("note", &Job::note),
               marlune::rec::opt_skip("hidden", &Job::hidden),
               marlune::rec::def("enabled", &Job::enabled),
               marlune::rec::def("steps", &Job::steps),
               marlune::rec::def("weights", &Job::weights),
               marlune::rec::def("mode", &Job::mode),
               marlune::rec::def("extra", &Job::extra));

// A small record for the array form.
struct Pair {
  std::uint32_t a = 0;
  std::string b;
  bool c = false;
};
// In array form the elements follow declaration order, and a trailing def field may be left off.
MARLUNE_RECORD(Pair,
               marlune::rec::req("a", &Pair::a),
               marlune::rec::req("b", &Pair::b),
               marlune::rec::def("c", &Pair::c));

struct Bounds {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  Side side = Side::Left;
  Only only = Only::It;
  long long ll = 0;
};
// Every member is def, so each case can set just the one key it tests. long long is named i64 in
// errors.
MARLUNE_RECORD(Bounds,
               marlune::rec::def("u8", &Bounds::u8),
               marlune::rec::def("u16", &Bounds::u16),
               marlune::rec::def("u32", &Bounds::u32),
               marlune::rec::def("u64", &Bounds::u64),
               marlune::rec::def("i32", &Bounds::i32),
               marlune::rec::def("i64", &Bounds::i64),
               marlune::rec::def("f64", &Bounds::f64),
               marlune::rec::def("side", &Bounds::side),
               marlune::rec::def("only", &Bounds::only),
               marlune::rec::def("ll", &Bounds::ll));

// A tagged record: "type" names the variant.
struct Shape {
  enum class Kind { Dot, Line };
  Kind kind = Kind::Dot;
  std::uint32_t x = 0;                 // Dot
  std::optional<std::string> label;    // Dot
  std::uint32_t length = 0;            // Line
  std::vector<std::string> tags;       // Line
};
// The "type" key selects the alternative whose first string it matches, and the second string
// names that alternative in errors. Only that alternative's fields are read or written.
MARLUNE_TAGGED(Shape, "type", &Shape::kind,
               marlune::rec::alt("dot", "Shape::Dot", Shape::Kind::Dot,
                                 marlune::rec::req("x", &Shape::x),
                                 marlune::rec::opt_skip("label", &Shape::label)),
               marlune::rec::alt("line", "Shape::Line", Shape::Kind::Line,
                                 marlune::rec::req("length", &Shape::length),
                                 marlune::rec::def_skip_empty("tags", &Shape::tags)));

struct Drawing {
  std::vector<Shape> shapes;
};
MARLUNE_RECORD(Drawing, marlune::rec::req("shapes", &Drawing::shapes));

// Every kind of member left out while it holds its default.
struct Sparse {
  std::string id;
  bool flag = false;
  std::uint32_t level = 3;
  Side side = Side::Right;
  std::string label = "none";
  std::vector<std::string> tags;
};
// def_skip_default leaves a member out while it equals its initialiser (level 3, side right, label
// "none"). def_skip_empty leaves out an empty vector.
MARLUNE_RECORD(Sparse,
               marlune::rec::req("id", &Sparse::id),
               marlune::rec::def_skip_default("flag", &Sparse::flag),
               marlune::rec::def_skip_default("level", &Sparse::level),
               marlune::rec::def_skip_default("side", &Sparse::side),
               marlune::rec::def_skip_default("label", &Sparse::label),
               marlune::rec::def_skip_empty("tags", &Sparse::tags));

}  // namespace sample

namespace marlune::rec {
namespace {

using sample::Bounds;
using sample::Job;
using sample::Pair;

// A parse failure is recorded as a test failure, and a null Value is returned so the caller still
// has something to decode.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error();
  return v ? *v : json::Value();
}

struct Refusal {
  std::string input;
  std::string message;  // from a json::Value
};

// Each input must be refused with exactly the given message. The ASSERT returns from this helper,
// not from the calling test, on an unexpected success.
template <class T>
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = decode<T>(parsed(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
}

TEST(RecordDecode, PresenceRules) {
  struct Case {
    std::string input;
    std::function<void(const Job&)> check;
  };
  const Case cases[] = {
      {R"({"name":"a","count":1})",
       [](const Job& j) {
         EXPECT_EQ(j.name, "a");
         EXPECT_FALSE(j.note);
         EXPECT_TRUE(j.enabled);  // defaulted: keeps the initialiser
         EXPECT_EQ(j.mode, sample::Mode::Off);
         EXPECT_TRUE(j.extra.is_null());
       }},
      {R"({"name":"a","count":1,"note":null,"hidden":null})",
       [](const Job& j) {
         EXPECT_FALSE(j.note);
         EXPECT_FALSE(j.hidden);
       }},
      {R"({"name":"a","count":1,"note":"n","unknown":[1,{"x":2}],"enabled":false})",
       [](const Job& j) {
         EXPECT_EQ(j.note, "n");
         EXPECT_FALSE(j.enabled);
       }},
      {R"({"name":"a","count":1,"steps":[{"n":2},{"n":3}],"weights":{"x":-1},"mode":"non-main","extra":{"k":[1]}})",
       [](const Job& j) {
         ASSERT_EQ(j.steps.size(), 2u);
         EXPECT_EQ(j.steps[1].n, 3u);
         EXPECT_EQ(j.weights.at("x"), -1);
         EXPECT_EQ(j.mode, sample::Mode::NonMain);
         EXPECT_EQ(j.extra["k"][0], 1);
       }},
  };
  for (const auto& c : cases) {
    auto r = decode<Job>(parsed(c.input));
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    c.check(*r);
  }
  // A null def field is a type error, unlike opt. A missing-field report names the first absent
  // required field in declaration order, so both {} and {"count":1} report `name`.
  const Refusal refusals[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","count":1,"enabled":null})", "invalid type: null, expected a boolean"},
  };
  expect_refusals<Job>(refusals);
}

TEST(RecordDecode, TypeErrorsNameWhatWasFound) {
  // Each message names what was found. Integers and floats appear as their text, strings are
  // quoted with JSON escapes, and arrays and objects appear only as sequence and map.
  const Refusal cases[] = {
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":"a"})", "invalid type: string \"a\", expected u32"},
      {R"({"name":"a","count":"q\"\n"})", "invalid type: string \"q\\\"\\n\", expected u32"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","count":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"name":"a","count":[]})", "invalid type: sequence, expected u32"},
      {R"({"name":"a","count":{}})", "invalid type: map, expected u32"},
      {R"({"name":"a","count":1,"steps":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","count":1,"steps":[5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"name":"a","count":1,"weights":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","count":1,"weights":{"x":"y"}})", "invalid type: string \"y\", expected i32"},
      {R"(5)", "invalid type: integer `5`, expected struct Job"},
      {R"("job")", "invalid type: string \"job\", expected struct Job"},
      {R"(null)", "invalid type: null, expected struct Job"},
      // The first failing key in key order is the one reported.
      {R"({"name":1,"count":"x"})", "invalid type: string \"x\", expected u32"},
  };
  // In the last row "count" sorts before "name", so its error is the one reported, even though
  // "name" comes first in the text.
  expect_refusals<Job>(cases);
}

TEST(RecordDecode, IntegerBounds) {
  // A whole number outside the target's range is an invalid value. A number too large even for u64
  // is read as a float, so that row reports an invalid type with 1.8446744073709552e19.
  const Refusal cases[] = {
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"ll":1.5})", "invalid type: floating point `1.5`, expected i64"},
  };
  expect_refusals<Bounds>(cases);
  // The exact limit of each width is accepted, and the integer 2 fills a double.
  auto ok = decode<Bounds>(parsed(
      R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808,"f64":2})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->u32, 4294967295u);
  EXPECT_EQ(ok->u64, 18446744073709551615u);
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_EQ(ok->f64, 2.0);
}

// A number the reader keeps as written is still the number it denotes to a
// record, whether decoded from a parsed value or from the text.
TEST(RecordDecode, NumbersKeptAsWrittenReadAsNumbers) {
  struct Case {
    std::string text;
    double value;
  };
  // "1E5" gives 100000, "1.50" gives 1.5 and the 20-digit integer becomes the nearest double, by
  // either decode path.
  const Case cases[] = {{"1E5", 1e5}, {"1.50", 1.5}, {"-0", -0.0}, {"18446744073709551616", 18446744073709551616.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string doc = R"({"f64":)" + c.text + "}";
    auto from_value = decode<Bounds>(parsed(doc));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(from_value->f64, c.value);
    auto from_text = decode_text<Bounds>(doc);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(from_text->f64, c.value);
  }
  // A number written as 1E5 is a float even though its value is whole, so integer fields still
  // refuse it.
  auto refused = decode<Bounds>(parsed(R"({"u64":1E5})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: floating point `100000.0`, expected u64");
}

TEST(RecordDecode, EnumVariants) {
  // Two names are listed with "or", three or more with "one of". Non-string, non-map values, map
  // values other than null, and maps without exactly one key are all refused.
  const Refusal cases[] = {
      {R"({"side":"up"})", "unknown variant `up`, expected `left` or `right`"},
      {R"({"only":"x"})", "unknown variant `x`, expected `it`"},
      {R"({"side":"Left"})", "unknown variant `Left`, expected `left` or `right`"},
      {R"({"side":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"side":{"left":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"side":{}})", "invalid value: map, expected map with a single key"},
      {R"({"side":{"left":null,"right":null}})", "invalid value: map, expected map with a single key"},
  };
  expect_refusals<Bounds>(cases);
  const Refusal job_cases[] = {
      {R"({"name":"a","count":1,"mode":"none"})",
       "unknown variant `none`, expected one of `off`, `non-main`, `all`"},
  };
  expect_refusals<Job>(job_cases);
  // The map form with a null value selects the variant named by its key.
  auto ok = decode<Bounds>(parsed(R"({"side":{"right":null}})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->side, sample::Side::Right);
}

TEST(RecordDecode, ArrayForm) {
  auto full = decode<Pair>(parsed(R"([7,"x",true])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->a, 7u);
  EXPECT_EQ(full->b, "x");
  EXPECT_TRUE(full->c);
  auto without_default = decode<Pair>(parsed(R"([7,"x"])"));
  ASSERT_TRUE(without_default) << without_default.error();
  EXPECT_FALSE(without_default->c);
  // A short array is measured against all three fields even though c has a default, and an
  // overlong one is refused outright.
  const Refusal cases[] = {
      {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
      {R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"([1,"x",true,4])", "invalid length 4, expected fewer elements in array"},
      {R"(["1","x"])", "invalid type: string \"1\", expected u32"},
      {R"([{"n":1}])", "invalid type: map, expected u32"},
  };
  expect_refusals<Pair>(cases);
  // The second element is an empty array, and because Inner has a single field the message uses
  // the singular "element".
  auto inner = decode<std::vector<sample::Inner>>(parsed(R"([[1],[]])"));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "invalid length 0, expected struct Inner with 1 element");
}

struct TextCase {
  std::string text;
  std::string message;
};

TEST(RecordDecodeText, ErrorsCarryPositions) {
  // Columns count from 1 and point at the last character read. The duplicate "name" ends at column
  // 28, a missing field is reported at the closing brace, and empty text gives column 0. From
  // text, an enum given as a number or as a two-key map is reported as "expected value".
  const TextCase cases[] = {
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {"{\"name\":\"a\",\n \"count\":1,\n \"count\" : 2}", "duplicate field `count` at line 3 column 9"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","count":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
      {R"({"name":"a","count":1,"mode":"x"})",
       "unknown variant `x`, expected one of `off`, `non-main`, `all` at line 1 column 32"},
      {R"({"name":"a","count":1,"mode":3})", "expected value at line 1 column 30"},
      {R"({"name":"a","count":1,"mode":{"all":null, "off":null}})", "expected value at line 1 column 40"},
      {R"({"name":"a","count":1,"mode":{"all":1}})", "invalid type: integer `1`, expected unit at line 1 column 37"},
      {R"({"name":"a","count":1,"steps":[{}]})", "missing field `n` at line 1 column 33"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Job>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // Reading [1,"x",true,4] stops at the "4" in column 13 with "trailing characters", not the
  // "fewer elements" message of the Value path.
  const TextCase array_cases[] = {
      {R"([1,"x",true,4])", "trailing characters at line 1 column 13"},
      {R"([1])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 3"},
      {R"([1, 2])", "invalid type: integer `2`, expected a string at line 1 column 5"},
  };
  for (const auto& c : array_cases) {
    auto r = decode_text<Pair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Only record fields refuse duplicates. Inside a map or a free Value, the later key replaces the
// earlier one.
TEST(RecordDecodeText, DuplicatesOutsideRecordsKeepTheLastValue) {
  auto r = decode_text<Job>(
      R"({"name":"a","count":1,"weights":{"x":1,"x":2},"extra":{"k":1,"k":[2]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->weights.at("x"), 2);
  EXPECT_EQ(r->extra["k"][0], 2);
}

TEST(RecordEncode, FieldOrderAndOptionalForms) {
  struct Case {
    Job job;
    std::string compact;
  };
  Job base;
  base.name = "n";
  base.count = 2;
  Job full = base;
  full.note = "中";
  full.hidden = -3;
  full.enabled = false;
  full.steps = {sample::Inner{4}};
  // Map keys and the keys inside the free Value are written in sorted byte order ("Z" before "b",
  // "a" before "y"), and 1.0 keeps its decimal point.
  full.weights = {{"b", 1}, {"Z", 2}};
  full.mode = sample::Mode::All;
  full.extra = parsed(R"({"y":1.0,"a":null})");
  const Case cases[] = {
      {base,
       R"({"name":"n","count":2,"note":null,"enabled":true,"steps":[],"weights":{},"mode":"off","extra":null})"},
      {full,
       R"({"name":"n","count":2,"note":"中","hidden":-3,"enabled":false,"steps":[{"n":4}],"weights":{"Z":2,"b":1},"mode":"all","extra":{"a":null,"y":1.0}})"},
  };
  // Each encoding must decode back and re-encode to the same text, so encode and decode_text are
  // checked against each other.
  for (const auto& c : cases) {
    std::string text = json::compact(encode(c.job));
    EXPECT_EQ(text, c.compact);
    auto back = decode_text<Job>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::compact(encode(*back)), c.compact);
  }
}

TEST(RecordEncode, DefaultsAreLeftOutAndReadBack) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Output follows declaration order whatever the input order. A value that differs from its
  // initialiser, such as level 0 or an empty label, is written.
  const Case cases[] = {
      {R"({"id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a","flag":false,"level":3,"side":"right","label":"none","tags":[]})", R"({"id":"a"})"},
      {R"({"id":"a","flag":true})", R"({"id":"a","flag":true})"},
      {R"({"tags":["t"],"label":"","side":"left","level":0,"id":"a"})",
       R"({"id":"a","level":0,"side":"left","label":"","tags":["t"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = decode<sample::Sparse>(parsed(c.input));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::compact(encode(*r)), c.written);
  }
  // A defaulted key may be missing, but null is still no flag.
  auto refused = decode<sample::Sparse>(parsed(R"({"id":"a","flag":null})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: null, expected a boolean");
}

TEST(RecordTagged, ReadAndWritten) {
  struct Case {
    const char* text;
    const char* result;  // the compact encoding, or the error from text
  };
  // "type" is written first, and a Line drops the stray "x" because only its own fields are read.
  // In array form the tag comes first and then the fields in order, so ["line",2] lacks tags and
  // is counted against 2 elements.
  const Case cases[] = {
      {R"({"x":1,"type":"dot"})", R"({"type":"dot","x":1})"},
      {R"({"type":"line","length":2,"tags":[],"x":9})", R"({"type":"line","length":2})"},
      {R"({"type":"line","length":2,"tags":["a"]})", R"({"type":"line","length":2,"tags":["a"]})"},
      {R"({"type":"dot","x":1,"label":null})", R"({"type":"dot","x":1})"},
      {R"(["dot",3,"l"])", R"({"type":"dot","x":3,"label":"l"})"},
      {R"(["line",2])", "invalid length 1, expected struct variant Shape::Line with 2 elements at line 1 column 10"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"x":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"dot","type":"dot","x":1})", "duplicate field `type` at line 1 column 20"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Dot","x":1})", "unknown variant `Dot`, expected `dot` or `line` at line 1 column 13"},
      {R"({"type":"dot"})", "missing field `x` at line 1 column 14"},
      {R"({"type":"dot","x":1,"x":2})", "duplicate field `x` at line 1 column 23"},
      {R"({"type":"line","length":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 37"},
      {R"("dot")", "invalid type: string \"dot\", expected internally tagged enum Shape at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_text<sample::Shape>(c.text);
    // A success is compared by its compact encoding and a failure by its message, so both fit in
    // one column of the table.
    EXPECT_EQ(r ? json::compact(encode(*r)) : r.error(), c.result);
  }
  // Values already parsed give the same results without positions, and a
  // tagged record nests like any other.
  auto v = decode<sample::Drawing>(parsed(R"({"shapes":[{"type":"line","length":4},{"x":5,"type":"dot"}]})"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::compact(encode(*v)), R"({"shapes":[{"type":"line","length":4},{"type":"dot","x":5}]})");
  // Decoding from a Value gives the same message without a position.
  EXPECT_EQ(decode<sample::Shape>(parsed(R"({"type":"dot"})")).error(), "missing field `x`");
}

}  // namespace
}  // namespace marlune::rec
