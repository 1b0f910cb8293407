#pragma once
// The JSON layer. Generic documents are nlohmann::json (objects keep their
// keys sorted by UTF-8 bytes); records that fix their key order are written
// through ordered_json or the record encoder (core/record.hpp).
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlune::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Strict reader: RFC 8259 only (no comments, no trailing commas), valid UTF-8,
// nothing but white space after the value, nesting of at most 128 levels.
// A duplicate key keeps its last value. Integers that fit i64/u64 stay exact;
// every other number is a double. Error texts name the problem with its line
// and column, e.g. "expected value at line 1 column 1".
Result<Value> parse(std::string_view text);

// Pretty form used for every file Marlune writes: two-space indentation,
// empty containers inline, non-ASCII written as UTF-8, "/" unescaped, floats
// keep ".0", no trailing newline.
std::string pretty(const Value& v);
// The same text, with room for about `expected_size` bytes set aside first
// (say the size of the file the document was read from), which spares the
// repeated growing of a large text.
std::string pretty(const Value& v, std::size_t expected_size);
std::string pretty(const Ordered& v);
// Compact form used for command answers and events.
std::string compact(const Value& v);
std::string compact(const Ordered& v);
// Texts holding bytes that are not UTF-8 cannot be written faithfully: the
// forms above replace each bad sequence by U+FFFD; these refuse instead, with
// "invalid UTF-8 byte at index N: 0xXX", for writers that must not alter data.
Result<std::string> try_pretty(const Value& v);
Result<std::string> try_pretty(const Ordered& v);

// Frees every part of a document and leaves it null. Same result as letting
// it go out of scope, but several times cheaper for large documents: the
// library's own destructor first moves every node onto a heap-allocated stack.
void dispose(Value& v);

// Lenient field readers for documents written by hand: the string under
// `key`, or the strings of the array under `key` (other items skipped).
// A missing object, a missing key or another type reads as nothing.
std::optional<std::string> string_field(const Value* obj, std::string_view key);
std::vector<std::string> string_items(const Value* obj, std::string_view key);

}  // namespace marlune::json
