#pragma once
// Text that arrives in blocks cut anywhere (a file read a block at a time):
// its characters one by one, and whether the whole of it is UTF-8. Defined
// in text.cpp, with the decoder the rest of core/text uses.
#include <cstddef>
#include <string>
#include <string_view>

namespace marlune::text {

// The character `s` (not empty) starts with: its length in bytes, whether it
// is UTF-8 and whether it is white space (trim's set). Bytes that are not
// UTF-8 make one character as long as lossy_utf8 replaces by one U+FFFD,
// never white space. `cut` is set when `s` ends inside a sequence that more
// bytes may still complete.
struct CharAt {
  size_t len = 0;
  bool valid = false;
  bool space = false;
  bool cut = false;
};
CharAt char_at(std::string_view s);

// is_valid_utf8 over a text handed over in blocks: feed each block in order,
// then ask `finish` whether the whole text was UTF-8. Keeps at most the three
// bytes of a character cut by a block's end.
class Utf8Stream {
 public:
  // False as soon as the text is known not to be UTF-8.
  bool feed(std::string_view block);
  bool finish() const { return ok_ && carry_.empty(); }

 private:
  bool ok_ = true;
  std::string carry_;
};

}  // namespace marlune::text
