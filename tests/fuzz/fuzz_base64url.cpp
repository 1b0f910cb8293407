// base64url, both ways. Any text either decodes or is refused with the
// codec's message; a text that decodes is the one canonical encoding of its
// bytes. Any bytes encode to a text of the expected length that decodes back
// to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "gateway/client/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune::gateway;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = decode_base64url(text);
  if (decoded) {
    fuzz::check(encode_base64url(*decoded) == text, "a decoded text is the canonical encoding of its bytes");
  } else {
    fuzz::check(decoded.error().starts_with("Base64 解码失败: "), "a refusal carries the codec's message");
  }

  const std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = encode_base64url(bytes);
  fuzz::check(encoded.size() == (size * 4 + 2) / 3, "the encoding has no padding and no extra symbols");
  fuzz::check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                  std::string::npos,
              "the encoding uses the URL-safe alphabet only");
  auto back = decode_base64url(encoded);
  fuzz::check(back.ok(), "an encoding decodes");
  fuzz::check(*back == std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "an encoding decodes to its bytes");
  return 0;
}
