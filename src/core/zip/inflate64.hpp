#pragma once
// A streaming inflater for Deflate64 ("enhanced deflate"), which zlib does not
// read: a 64 KiB window, length code 285 meaning 3 plus 16 extra bits, and
// distance codes 30 and 31. Input is pulled through a callback; output is
// handed out in pieces, so memory stays fixed whatever the entry's size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace marlune::zip {

class Inflate64 {
 public:
  // `pull` fills the buffer with up to n bytes of compressed input and
  // answers how many it gave (0 at the end of the input) or an error text.
  using Pull = std::function<Result<size_t>(uint8_t* buf, size_t n)>;

  explicit Inflate64(Pull pull);
  ~Inflate64();
  Inflate64(const Inflate64&) = delete;
  Inflate64& operator=(const Inflate64&) = delete;

  // Up to n bytes of output; 0 once the final block has been decoded.
  // Damaged data gives an error text describing it ("invalid ..." phrases
  // without a prefix; the caller adds its own).
  Result<size_t> read(uint8_t* out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace marlune::zip
