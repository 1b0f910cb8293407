#pragma once
// Helpers shared by the chat command files.
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "core/json.hpp"

namespace marlune::chat::detail {

// Field reading of the gateway's answers: a value of another kind counts as
// missing.
std::optional<std::string> text_field(const json::Value& obj, std::string_view key);
// A non-negative integer (no sign, fraction or exponent) that fits 64 bits.
std::optional<uint64_t> u64_field(const json::Value& obj, std::string_view key);
// The value of `first` when the object has that key at all, else `second`.
const json::Value* first_present(const json::Value& obj, std::string_view first, std::string_view second);
std::optional<std::string> as_text(const json::Value* v);
std::optional<uint64_t> as_u64(const json::Value* v);

}  // namespace marlune::chat::detail
