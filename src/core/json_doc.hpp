#pragma once
// Parsed JSON text that remembers where each value stood, for the record
// decoder: stored records are read straight from file text, and their error
// messages name the line and column the way the generic reader does. Objects
// keep every member in file order, duplicates included, so the decoder can
// refuse a field given twice.
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The same as an ordered document: keys keep their file order, a key given
// twice its first place and last value. The node's texts are moved out.
Ordered to_ordered(TextNode&& node);
// " at line L column C" for a byte offset, counted the way the reader counts.
std::string at_position(std::string_view text, std::size_t offset);
// The shortest text that reads back to `d`, as the writers print it
// ("3.0", "1.5", "1e20", "0.001").
std::string float_text(double d);

// Numbers kept as written. A number whose text would not survive being read
// as a double or a 64-bit integer and printed again (an integer beyond 64
// bits, "-0", a long mantissa, "1E5", "1.50") is read as a value of its own
// kind holding that text, which every writer prints unchanged. Files the
// gateway wrote thus keep each number nobody changed, byte for byte.
// The record decoder reads such a value as the number it denotes.
// The subtype that marks a binary value as a kept number; parsed documents
// hold no other binary values.
inline constexpr std::uint8_t kKeptNumberSubtype = 0x6E;
// Whether the writers print `d` as exactly `text` (a number's text as read).
bool writes_back_as(std::string_view text, double d);
// The value of a kept number; `text` must be a JSON number.
Value kept_number(std::string_view text);
// The text of a kept number, or nullopt for any other value.
std::optional<std::string_view> kept_number_text(const Value& v);
// A copy of `v` with every kept number replaced by the double it denotes,
// for texts shown in the program's own number form ("1e20", not "1e+20").
Value with_numbers_as_read(const Value& v);
// The number a kept number denotes (a magnitude too small for a double
// reads as zero), or nullopt for any other value.
std::optional<double> kept_number_value(const Value& v);

}  // namespace marlune::json::detail
