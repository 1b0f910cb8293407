#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace marlune::text {

// True when `candidate` is newer than `current` (first three numeric parts).
bool compare_versions(std::string_view current, std::string_view candidate);
// Removes ESC sequences.
std::string strip_ansi_codes(std::string_view text);
// Cuts the JSON block out of a tool's mixed output.
std::optional<std::string> extract_json_from_output(std::string_view text);

// Trims ASCII and Unicode white space (the Unicode White_Space set) at both
// ends. Bytes that are not UTF-8 are never trimmed.
std::string trim(std::string_view s);
// The same at the start only.
std::string_view trim_start(std::string_view s);
// Lossy UTF-8 decoding: every invalid sequence becomes U+FFFD, one per
// longest prefix that could have started a valid character, so "\xE2\x82A"
// gives U+FFFD then "A" and "\xC0\xAF" gives two U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view s);

// Full Unicode lower-casing. A text that is not valid UTF-8 is lower-cased
// as ASCII (see lower_ascii): its stray bytes are kept as they are, and an
// ASCII word in it is still found by a search for the lower-case word.
std::string lower_utf8(std::string_view s);
// Lower-cases the ASCII letters A-Z only; every other byte is kept.
std::string lower_ascii(std::string_view s);

// A text as messages and log lines quote it: in double quotes, with the
// escapes of a debugging print ("\n", "\0", "\u{1b}", ...).
std::string debug_quoted(std::string_view s);

// An optional value as log lines and messages show it: "None", or
// "Some(<value>)" with a text quoted as debug_quoted does ("Some(\"v1\")").
std::string some_none(const std::optional<std::string>& v);
template <class N>
  requires std::is_integral_v<N>
std::string some_none(const std::optional<N>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Lines as files and tools' output are read: split at line feeds, one
// carriage return before a feed dropped, no empty line after a final feed
// ("" gives none, "a\r\n\nb" gives "a", "", "b").
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace marlune::text
