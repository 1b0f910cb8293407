#pragma once
// Parsed JSON text that remembers where each value stood, for the record
// decoder: stored records are read straight from file text, and their error
// messages name the line and column the way the generic reader does. Objects
// keep every member in file order, duplicates included, so the decoder can
// refuse a field given twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::json::detail {

struct TextNode {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string str;  // String: the text; Object: unused
  std::size_t start = 0;  // byte offset of the first character
  std::size_t end = 0;    // byte offset just past the last character
  // Array: the elements. Object: the member values, parallel to `keys`.
  std::vector<TextNode> items;
  struct Key {
    std::string text;
    std::size_t after = 0;  // offset of the ":" that follows the key
  };
  std::vector<Key> keys;
};

// Same rules and messages as json::parse.
Result<TextNode> parse_text(std::string_view text);
// The generic value of a node (a key given twice keeps its last value).
Value to_value(const TextNode& node);
// " at line L column C" for a byte offset, counted the way the reader counts.
std::string at_position(std::string_view text, std::size_t offset);
// The shortest text that reads back to `d`, as the writers print it
// ("3.0", "1.5", "1e20", "0.001").
std::string float_text(double d);

}  // namespace marlune::json::detail
