#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace marlune::json {
namespace {

using J = nlohmann::json;

TEST(JsonFields, OtherKindsReadAsNothing) {
  const J doc = J::parse(R"({"s":"x","n":7,"neg":-1,"f":1.5,"big":18446744073709551615,
                            "nul":null,"list":["a",1,"b",null],"obj":{"s":"in"}})");
  struct Case {
    const J* obj;
    const char* key;
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
  };
  const J not_an_object = J::array({1});
  const Case cases[] = {
      {&doc, "s", "x", std::nullopt},
      {&doc, "n", std::nullopt, 7},
      {&doc, "neg", std::nullopt, std::nullopt},
      {&doc, "f", std::nullopt, std::nullopt},
      {&doc, "big", std::nullopt, 18446744073709551615ULL},
      {&doc, "nul", std::nullopt, std::nullopt},
      {&doc, "missing", std::nullopt, std::nullopt},
      {&doc, "obj", std::nullopt, std::nullopt},
      {&not_an_object, "0", std::nullopt, std::nullopt},
      {nullptr, "s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(string_field(c.obj, c.key), c.text);
    EXPECT_EQ(u64_field(c.obj, c.key), c.number);
    EXPECT_EQ(as_string(member(c.obj, c.key)), c.text);
    EXPECT_EQ(as_u64(member(c.obj, c.key)), c.number);
  }
  EXPECT_EQ(string_items(&doc, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_items(&doc, "s").empty());
  EXPECT_TRUE(string_items(nullptr, "list").empty());
}

TEST(JsonFields, FirstMemberPrefersAPresentKeyWhateverItsValue) {
  struct Case {
    const char* doc;
    std::optional<J> expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", J(1)},
      {R"({"a":null,"b":2})", J(nullptr)},
      {R"({"b":2})", J(2)},
      {R"({"c":3})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const J doc = J::parse(c.doc);
    const J* v = first_member(&doc, "a", "b");
    ASSERT_EQ(v != nullptr, c.expected.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.expected);
    }
  }
}

TEST(JsonFields, PointerReadsFindNothingOnAMismatch) {
  const J doc = {{"a", {{"list", J::array({10, 20})}, {"s", "x"}}}, {"m~n", 1}, {"p/q", 2}};
  struct Case {
    const char* pointer;
    std::optional<J> expected;
  };
  const Case cases[] = {
      {"/a/list/1", J(20)}, {"/a/list/2", std::nullopt}, {"/a/list/01", std::nullopt},
      {"/a/s/x", std::nullopt}, {"/a/missing", std::nullopt}, {"/m~0n", J(1)}, {"/p~1q", J(2)},
      {"", doc}, {"a", std::nullopt}, {"/a/list/-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const json::Value* v = find_at_pointer(doc, c.pointer);
    ASSERT_EQ(v != nullptr, c.expected.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.expected);
    }
    const std::string* text = find_text_at_pointer(doc, c.pointer);
    EXPECT_EQ(text != nullptr, c.expected && c.expected->is_string());
  }
  EXPECT_EQ(*find_text_at_pointer(doc, "/a/s"), "x");
}

TEST(JsonFields, PointerEditsThroughTheMutableForm) {
  J doc = {{"a", {{"b", 1}}}};
  J* v = find_at_pointer(doc, "/a/b");
  ASSERT_NE(v, nullptr);
  *v = 2;
  EXPECT_EQ(doc, (J{{"a", {{"b", 2}}}}));
  EXPECT_EQ(find_at_pointer(doc, "/a/c"), nullptr);
}

TEST(JsonFields, StepsAreUnescapedAndEscapedBack) {
  struct Case {
    const char* pointer;
    std::optional<std::vector<std::string>> steps;
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"/", std::vector<std::string>{""}},
      {"/a~1b/~0c/~2", std::vector<std::string>{"a/b", "~c", "~2"}},
      {"x/y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const auto steps = pointer_steps(c.pointer);
    EXPECT_EQ(steps, c.steps);
    if (steps && !steps->empty()) {
      std::string back;
      for (const auto& s : *steps) back += "/" + escape_step(s);
      EXPECT_EQ(back, c.pointer == std::string("/a~1b/~0c/~2") ? std::string("/a~1b/~0c/~02") : std::string(c.pointer));
    }
  }
}

}  // namespace
}  // namespace marlune::json
