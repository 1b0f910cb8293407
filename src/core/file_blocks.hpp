#pragma once
// Files read and written in blocks, never held whole: for readers that pass
// over a file more than once and keep only what they find in it, and for
// writers that make a file's new text as they go. Defined in fs.cpp, beside
// the whole-file readers and writers they share their rules with.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::fs {

// Opens a file to be read with read_blocks_at, as often as needed and from
// any offset. Opened as read_file_if_exists opens it (a FIFO, socket or
// device is refused at once, never waited on); Ok(nullopt) only when the path
// is missing. The caller closes the descriptor (UniqueFd).
Result<std::optional<int>> open_file_if_exists(const std::string& path);
// Hands the bytes of an open file from `offset` on to `take`, block by block,
// until it answers false or the file ends. Errors are os_error_text.
Status read_blocks_at(int fd, uint64_t offset, const std::function<bool(std::string_view)>& take);

// Makes a file's text piece by piece: it is handed a `write` to call with
// each piece in order. Its failure, or that of a `write`, is the write's.
using ContentWriter = std::function<Status(const std::function<Status(std::string_view)>& write)>;
// write_file_creating_dirs for a text made piece by piece: the pieces go to
// the temporary file as they come, and a failure on the way leaves the old
// file as it was.
Status write_file_creating_dirs_streamed(const std::string& path, const ContentWriter& produce);

}  // namespace marlune::fs
