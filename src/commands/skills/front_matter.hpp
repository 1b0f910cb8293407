#pragma once
// The front matter of a SKILL.md file: the YAML block between its first two
// "---" lines, read as JSON, and the scalars written into a new one.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlune::skills {

// Limits of the front-matter reader: bigger, deeper or larger (aliases
// expanded, in nodes or in the text of its scalars) front matter counts as
// none.
inline constexpr std::size_t kFrontMatterMaxBytes = 256 * 1024;
inline constexpr int kFrontMatterMaxDepth = 64;
inline constexpr std::size_t kFrontMatterMaxNodes = 100000;
inline constexpr std::size_t kFrontMatterMaxExpandedBytes = 1024 * 1024;

// The YAML between the first two "---" of the text, as JSON; nullopt when the
// text has none that reads (or it breaks the limits above).
std::optional<json::Value> parse_skill_front_matter(std::string_view content);
// The same, shared rather than copied (nullptr for none).
using FrontMatter = std::shared_ptr<const json::Value>;
FrontMatter read_front_matter(std::string_view content);
// The two steps of read_front_matter: the trimmed YAML between the first two
// markers (nullopt when there is none, or it is far beyond the size limit),
// and that YAML parsed within the limits.
std::optional<std::string> front_matter_yaml(std::string_view content);
FrontMatter parse_front_matter_yaml(const std::string& yaml);

// The start of a file as far as its front matter goes: from the opening
// marker (white space before it dropped) through the closing one, which is
// all front_matter_yaml looks at. The rest of the file is never read, and at
// most the size limit (and a little) is held. nullopt when the file is
// missing or cannot be read, or has no front matter within the limit.
std::optional<std::string> read_front_matter_head(const std::string& path);

// A text as one YAML scalar that reads back as exactly that text: plain when
// plain reads back, else double-quoted with escapes (a "---" never appears in
// the output, since it would end the front matter).
std::string yaml_scalar(std::string_view text);
// Always the double-quoted form (also a JSON string when the text needs no
// escape beyond JSON's own).
std::string yaml_quoted(std::string_view text);

}  // namespace marlune::skills
