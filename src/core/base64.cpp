/*
 * Encodes bytes three at a time into four six-bit indices into the chosen alphabet, then turns a
 * one- or two-byte tail into two or three characters, padding with "=" only in the standard form.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace marlune::base64 {

std::string encode(std::string_view in, Form form) {
  const char* alpha = form == Form::Standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const bool pad = form == Form::Standard;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(in[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
  out += alpha[v >> 18];
  out += alpha[(v >> 12) & 63];
  if (rest == 2) out += alpha[(v >> 6) & 63];
  // A one-byte tail yields two characters and "==", a two-byte tail three characters and "=", so
  // padded output is always a multiple of four long.
  if (pad) out += rest == 1 ? "==" : "=";
  return out;
}

}  // namespace marlune::base64
