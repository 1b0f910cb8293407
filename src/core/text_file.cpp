/*
 * Reads a file whole and refuses its bytes with kNotUtf8 unless they are valid UTF-8; a missing
 * file stays Ok(nullopt).
 */
#include "core/text_file.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

namespace marlune::fs {

Result<std::optional<std::string>> read_text_file_if_exists(const std::string& path) {
  auto raw = read_file_if_exists(path);
  if (!raw) return raw;
  if (raw->has_value() && !text::is_valid_utf8(**raw)) return err(kNotUtf8);
  return raw;
}

}  // namespace marlune::fs
