// Standard base64 for file bytes on the bridge.
#include "core/base64.hpp"
#include "shell/plugins.hpp"

namespace marlune::shell {

// Encoding goes to the shared core encoder in its padded standard form; only decoding is done
// here.
std::string base64_encode(std::string_view in) { return base64::encode(in, base64::Form::Standard); }

Result<std::string> base64_decode(std::string_view in) {
  // Maps one character to its six-bit value, or -1 for anything outside the standard alphabet, so
  // '=' in a wrong place and the URL-safe '-' and '_' are refused.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Each group of four characters yields up to three bytes, so other lengths are refused; empty
  // text passes and decodes to an empty string.
  if (in.size() % 4 != 0) return err("invalid base64 length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' counts as padding only in the third or fourth place of the last group and shifts in
      // zero bits; a real character after it fails. For example, "TWE=" gives pad 1 and two bytes,
      // "Ma".
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return err("invalid base64 text");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace marlune::shell
