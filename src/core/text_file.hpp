#pragma once
// Text files: read whole, and refused when their bytes are not UTF-8.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace marlune::fs {

// The error of a file whose bytes are not UTF-8 text.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// read_file_if_exists, and then the text must be valid UTF-8 (strict: no
// overlong forms, no surrogates), else the error is kNotUtf8. Ok(nullopt)
// only for a missing file (ENOENT, ENOTDIR).
Result<std::optional<std::string>> read_text_file_if_exists(const std::string& path);

}  // namespace marlune::fs
