#pragma once
// The JSON layer. Generic documents are nlohmann::json (objects keep their
// keys sorted by UTF-8 bytes); records that fix their key order are written
// through ordered_json or the record encoder (core/record.hpp).
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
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
Result<std::string> try_compact(const Value& v);

// Frees every part of a document and leaves it null. Same result as letting
// it go out of scope, but several times cheaper for large documents: the
// library's own destructor first moves every node onto a heap-allocated stack.
void dispose(Value& v);

// Lenient field readers for documents written by hand or answered by a peer:
// a missing object, a missing key or a value of another kind reads as nothing.
// The member `key` of an object, or nullptr.
const Value* member(const Value* obj, std::string_view key);
// The member `first` when the object has that key at all (whatever its
// value), else the member `second`.
const Value* first_member(const Value* obj, std::string_view first, std::string_view second);
// A text; a non-negative integer (no sign, fraction or exponent) that fits
// 64 bits.
std::optional<std::string> as_string(const Value* v);
std::optional<std::uint64_t> as_u64(const Value* v);
// The same, read from the member `key`.
std::optional<std::string> string_field(const Value* obj, std::string_view key);
std::optional<std::uint64_t> u64_field(const Value* obj, std::string_view key);
// The strings of the array under `key` (other items skipped).
std::vector<std::string> string_items(const Value* obj, std::string_view key);

// JSON pointers (RFC 6901; "~1" is "/", "~0" is "~", array steps are decimal
// indexes without leading zeros).
// The unescaped steps of a pointer; nullopt for a text that is not one.
std::optional<std::vector<std::string>> pointer_steps(std::string_view pointer);
// One step written back in pointer form.
std::string escape_step(std::string_view step);
// The index an array step names, or nullopt.
std::optional<std::size_t> array_index(std::string_view step);
// The value at `pointer`, or nullptr when a key is missing, an index is out of
// range, a level has another type or the pointer is malformed.
const Value* find_at_pointer(const Value& doc, std::string_view pointer);
Value* find_at_pointer(Value& doc, std::string_view pointer);
// The text at `pointer`, or nullptr when there is none or it is not a text.
const std::string* find_text_at_pointer(const Value& doc, std::string_view pointer);

}  // namespace marlune::json
