#pragma once
// The per-method decoders behind EntryReader. Internal to the zip module.
#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "core/zip/zip.hpp"

namespace marlune::zip::detail {

// Compressed input, bounded to one entry's data.
using Pull = std::function<Result<size_t>(uint8_t* buf, size_t n)>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Up to n bytes of output; 0 once the compressed stream has ended.
  // Errors are complete texts in the reader's three forms.
  virtual Result<size_t> read(uint8_t* out, size_t n) = 0;
};

Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry, Pull pull, const Limits& limits);

}  // namespace marlune::zip::detail
