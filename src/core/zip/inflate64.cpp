/*
 * Decodes Deflate64 streams: deflate blocks with lengths up to 65,538 and distances up to 65,536.
 * Inflate64::read drives a state machine (block header, stored copy, Huffman codes, done) that
 * writes into a ring buffer. Decoding pauses once 64 KiB waits, and read then copies that pending
 * output to the caller. Compressed bytes are pulled 64 KiB at a time into a
 * least-significant-bit-first bit buffer; past the end zeros are fed in and counted, so truncation
 * is reported only where they are used. The first error text is kept in State.
 */
#include "core/zip/inflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace marlune::zip {
namespace {

constexpr int kFastBits = 10;
constexpr uint32_t kFastMask = (1u << kFastBits) - 1;
constexpr size_t kInSize = 64 * 1024;
// The ring holds the 64 KiB of history a distance may reach back, the output
// not yet handed out, and the longest single match (65,538 bytes) on top.
constexpr size_t kRingSize = 1u << 18;
// kRingSize is a power of two, so absolute positions reduce to ring indices with this mask; 65,536
// history + 65,535 pending + 65,538 match = 196,609 bytes fit in 262,144.
constexpr size_t kRingMask = kRingSize - 1;
// Decoding pauses once this much output waits to be handed out.
constexpr size_t kPending = 64 * 1024;

// Indexed by length symbol minus 257; the last entry is base 3 with 16 extra bits, so that symbol
// encodes 3 to 65,538.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two codes reach 32,769 + 16,383 and 49,153 + 16,383 = 65,536 bytes back.
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11,   12, 12, 13, 13, 14, 14};
constexpr uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Codes are defined most significant bit first but the stream delivers least significant first;
// reverse_bits(0b110, 3) gives 0b011.
uint32_t reverse_bits(uint32_t v, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

// Canonical Huffman decoding: a direct table for short codes, and for longer
// ones a walk over the first codes of each length.
struct Huffman {
  std::array<uint16_t, 1u << kFastBits> fast{};  // (length << 9) | symbol, 0 when longer
  std::array<uint16_t, 16> first_code{};
  // One past the last code of each length, shifted to 16 bits for decode's window; max_code[16] is
  // a sentinel above every window.
  std::array<uint32_t, 17> max_code{};
  std::array<uint16_t, 16> first_symbol{};
  std::array<uint8_t, 320> size{};
  std::array<uint16_t, 320> value{};

  // Zero lengths mark unused symbols; an over-subscribed set returns false, while an incomplete
  // one is accepted and its missing codes fail in decode.
  bool build(const uint8_t* lengths, int count) {
    std::array<int, 17> counts{};
    std::array<uint32_t, 16> next{};
    fast.fill(0);
    for (int i = 0; i < count; ++i) ++counts[lengths[i]];
    counts[0] = 0;
    uint32_t code = 0;
    int k = 0;
    for (int i = 1; i < 16; ++i) {
      next[i] = code;
      first_code[i] = static_cast<uint16_t>(code);
      first_symbol[i] = static_cast<uint16_t>(k);
      code += counts[i];
      // After adding this length's codes, code - 1 is the last one and must fit in i bits; three
      // codes of length 1 give 2 >= 2 and fail.
      if (counts[i] && code - 1 >= (1u << i)) return false;  // over-subscribed
      max_code[i] = code << (16 - i);
      code <<= 1;
      k += counts[i];
    }
    max_code[16] = 0x10000;
    for (int i = 0; i < count; ++i) {
      int s = lengths[i];
      if (!s) continue;
      uint32_t c = next[s] - first_code[s] + first_symbol[s];
      size[c] = static_cast<uint8_t>(s);
      value[c] = static_cast<uint16_t>(i);
      if (s <= kFastBits) {
        // A code of s bits fills every 10-bit window whose low s bits are its reversed code, one
        // entry every 2^s.
        for (uint32_t j = reverse_bits(next[s], s); j < (1u << kFastBits); j += 1u << s)
          fast[j] = static_cast<uint16_t>((s << 9) | i);
      }
      ++next[s];
    }
    return true;
  }
};

}  // namespace

// wpos and rpos are absolute counts: wpos - rpos is output not yet handed out, and wpos bounds how
// far back a distance may reach.
struct Inflate64::State {
  enum class Mode { Header, Stored, Codes, Done };

  Pull pull;
  std::vector<uint8_t> in = std::vector<uint8_t>(kInSize);
  const uint8_t* in_pos = nullptr;
  const uint8_t* in_end = nullptr;
  bool in_eof = false;
  size_t padded = 0;  // zero bytes fed in past the end of the input
  std::string error;

  uint64_t bits = 0;
  int nbits = 0;

  std::vector<uint8_t> ring = std::vector<uint8_t>(kRingSize);
  uint64_t wpos = 0;
  uint64_t rpos = 0;

  Mode mode = Mode::Header;
  bool final_block = false;
  uint32_t stored_left = 0;
  Huffman lit, dist;

  bool fill_input() {
    if (in_eof) return false;
    auto got = pull(in.data(), in.size());
    if (!got) {
      error = got.error();
      return false;
    }
    if (*got == 0) {
      in_eof = true;
      return false;
    }
    in_pos = in.data();
    in_end = in.data() + *got;
    return true;
  }

  // Tops the bit buffer up to at least 56 bits. Past the end of the input
  // zeros are fed in and counted; truncated() tells whether any were used.
  void refill() {
    // With eight bytes at hand, whole bytes are added until 56 to 63 bits are held: at nbits 5
    // seven bytes go in and nbits becomes 61, at nbits 10 six bytes and 58.
    if (in_end - in_pos >= 8) {
      uint64_t v;
      std::memcpy(&v, in_pos, 8);
      bits |= v << nbits;
      in_pos += (63 - nbits) >> 3;
      nbits |= 56;
      return;
    }
    while (nbits <= 56) {
      if (in_pos == in_end && !fill_input()) {
        ++padded;
        nbits += 8;
        continue;
      }
      bits |= static_cast<uint64_t>(*in_pos++) << nbits;
      nbits += 8;
    }
  }
  // Padding zeros sit above the real bits, so fewer bits held than padded means some were used:
  // padded 2 with nbits 10 means 6 made-up bits were taken.
  bool truncated() const { return padded * 8 > static_cast<size_t>(nbits); }

  uint32_t take(int n) {
    uint32_t v = static_cast<uint32_t>(bits & ((1ull << n) - 1));
    bits >>= n;
    nbits -= n;
    return v;
  }

  // Decodes one symbol; the buffer must hold at least 15 bits. -1: no code.
  int decode(const Huffman& h) {
    uint16_t f = h.fast[bits & kFastMask];
    if (f) {
      int s = f >> 9;
      bits >>= s;
      nbits -= s;
      return f & 511;
    }
    // A window that matches no code runs to the sentinel or fails the slot check, giving -1.
    uint32_t k = reverse_bits(static_cast<uint32_t>(bits & 0xffff), 16);
    int s = kFastBits + 1;
    while (k >= h.max_code[s]) ++s;
    if (s >= 16) return -1;
    uint32_t b = (k >> (16 - s)) - h.first_code[s] + h.first_symbol[s];
    if (b >= h.size.size() || h.size[b] != s) return -1;
    bits >>= s;
    nbits -= s;
    return h.value[b];
  }

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool read_header();
  bool read_dynamic_tables();
  bool copy_stored();
  bool decode_codes();
};

bool Inflate64::State::read_header() {
  refill();
  final_block = take(1) != 0;
  uint32_t type = take(2);
  if (type == 0) {
    // Refill adds whole bytes, so nbits modulo 8 is the rest of the current byte; dropping it
    // aligns to the stored data.
    take(nbits & 7);
    uint32_t len = take(16);
    uint32_t nlen = take(16);
    if (truncated()) return fail("unexpected end of compressed data");
    if ((len ^ 0xffff) != nlen) return fail("invalid stored block lengths");
    stored_left = len;
    mode = Mode::Stored;
    return true;
  }
  if (type == 1) {
    std::array<uint8_t, 320> l{};
    // The fixed code's length sets; both are valid, so the result of build is not checked.
    std::fill(l.begin(), l.begin() + 144, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    std::fill(l.begin() + 280, l.begin() + 288, 8);
    lit.build(l.data(), 288);
    std::array<uint8_t, 32> d{};
    d.fill(5);
    dist.build(d.data(), 32);
    mode = Mode::Codes;
    return true;
  }
  if (type == 2) {
    if (!read_dynamic_tables()) return false;
    mode = Mode::Codes;
    return true;
  }
  return fail("invalid block type");
}

bool Inflate64::State::read_dynamic_tables() {
  refill();
  int hlit = static_cast<int>(take(5)) + 257;
  int hdist = static_cast<int>(take(5)) + 1;
  int hclen = static_cast<int>(take(4)) + 4;
  // The 5-bit count allows 288 literal/length codes but only 286 are accepted; all 32 distance
  // codes may be used.
  if (hlit > 286) return fail("invalid literal/length code count");
  std::array<uint8_t, 19> clen{};
  for (int i = 0; i < hclen; ++i) {
    if (nbits < 3) refill();
    clen[kClenOrder[i]] = static_cast<uint8_t>(take(3));
  }
  Huffman cl;
  if (!cl.build(clen.data(), 19)) return fail("invalid code lengths set");
  std::array<uint8_t, 286 + 32> lengths{};
  int n = 0;
  // Repeats may cross from the literal/length part into the distance part, since both share one
  // array.
  while (n < hlit + hdist) {
    refill();
    int c = decode(cl);
    if (c < 0) return fail("invalid code lengths set");
    if (c < 16) {
      lengths[n++] = static_cast<uint8_t>(c);
      continue;
    }
    int repeat;
    uint8_t fillv = 0;
    // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to 138
    // zeros.
    if (c == 16) {
      if (n == 0) return fail("invalid bit length repeat");
      fillv = lengths[n - 1];
      repeat = 3 + static_cast<int>(take(2));
    } else if (c == 17) {
      repeat = 3 + static_cast<int>(take(3));
    } else {
      repeat = 11 + static_cast<int>(take(7));
    }
    if (n + repeat > hlit + hdist) return fail("invalid bit length repeat");
    std::fill(lengths.begin() + n, lengths.begin() + n + repeat, fillv);
    n += repeat;
  }
  if (truncated()) return fail("unexpected end of compressed data");
  if (lengths[256] == 0) return fail("invalid code -- missing end-of-block");
  if (!lit.build(lengths.data(), hlit)) return fail("invalid literal/lengths set");
  if (!dist.build(lengths.data() + hlit, hdist)) return fail("invalid distances set");
  return true;
}

bool Inflate64::State::copy_stored() {
  while (stored_left > 0 && wpos - rpos < kPending) {
    // Whole bytes still in the bit buffer come first.
    if (nbits >= 8) {
      if (padded * 8 >= static_cast<size_t>(nbits)) return fail("unexpected end of compressed data");
      ring[wpos++ & kRingMask] = static_cast<uint8_t>(take(8));
      --stored_left;
      continue;
    }
    if (in_pos == in_end && !fill_input()) {
      return fail(error.empty() ? "unexpected end of compressed data" : error);
    }
    // The bit buffer may hold a look-ahead of the bytes copied directly here.
    bits = 0;
    size_t room = kPending - (wpos - rpos);
    // n is bounded by the block, the buffered input, the room below kPending and the ring's end,
    // so one memcpy never wraps.
    size_t n = std::min<size_t>({stored_left, static_cast<size_t>(in_end - in_pos), room,
                                 kRingSize - (wpos & kRingMask)});
    std::memcpy(ring.data() + (wpos & kRingMask), in_pos, n);
    in_pos += n;
    wpos += n;
    stored_left -= static_cast<uint32_t>(n);
  }
  if (stored_left == 0) mode = final_block ? Mode::Done : Mode::Header;
  return true;
}

bool Inflate64::State::decode_codes() {
  uint8_t* w = ring.data();
  while (wpos - rpos < kPending) {
    if (nbits < 15) refill();
    int sym = decode(lit);
    if (sym < 0) return fail("invalid literal/length code");
    if (sym < 256) {
      w[wpos++ & kRingMask] = static_cast<uint8_t>(sym);
      continue;
    }
    if (sym == 256) {
      if (truncated()) return fail("unexpected end of compressed data");
      mode = final_block ? Mode::Done : Mode::Header;
      return true;
    }
    sym -= 257;
    if (sym >= 29) return fail("invalid literal/length code");
    // Up to 16 length extra bits plus a 15-bit distance code need 31 bits; the distance extra bits
    // need up to 14.
    if (nbits < 31) refill();
    uint32_t len = kLenBase[sym] + take(kLenExtra[sym]);
    int dsym = decode(dist);
    if (dsym < 0 || dsym >= 32) return fail("invalid distance code");
    if (nbits < 14) refill();
    uint32_t d = kDistBase[dsym] + take(kDistExtra[dsym]);
    if (truncated()) return fail("unexpected end of compressed data");
    if (d > wpos) return fail("invalid distance too far back");
    size_t to = wpos & kRingMask;
    size_t from = (wpos - d) & kRingMask;
    // Without a wrap, a non-overlapping copy uses memcpy, and an overlapping one copies forward
    // byte by byte to repeat the last d bytes: d 1 and len 5 writes one byte five times.
    if (to + len <= kRingSize && from + len <= kRingSize) {
      if (d >= len) {
        std::memcpy(w + to, w + from, len);
      } else {
        uint8_t* p = w + to;
        const uint8_t* q = w + from;
        for (uint32_t i = 0; i < len; ++i) p[i] = q[i];
      }
    } else {
      for (uint32_t i = 0; i < len; ++i) w[(wpos + i) & kRingMask] = w[(wpos - d + i) & kRingMask];
    }
    wpos += len;
  }
  return true;
}

Inflate64::Inflate64(Pull pull) : s_(std::make_unique<State>()) {
  s_->pull = std::move(pull);
  s_->in_pos = s_->in_end = s_->in.data();
}

Inflate64::~Inflate64() = default;

// Decodes only while nothing is pending, then hands out up to n pending bytes in at most two
// copies around the ring's end; returns 0 once the final block is done and drained.
Result<size_t> Inflate64::read(uint8_t* out, size_t n) {
  State& s = *s_;
  while (s.wpos == s.rpos && s.mode != State::Mode::Done) {
    bool ok = true;
    switch (s.mode) {
      case State::Mode::Header: ok = s.read_header(); break;
      case State::Mode::Stored: ok = s.copy_stored(); break;
      case State::Mode::Codes: ok = s.decode_codes(); break;
      case State::Mode::Done: break;
    }
    if (!ok) return err(s.error);
  }
  size_t avail = static_cast<size_t>(s.wpos - s.rpos);
  size_t give = std::min(n, avail);
  size_t done = 0;
  while (done < give) {
    size_t at = s.rpos & kRingMask;
    size_t chunk = std::min(give - done, kRingSize - at);
    std::memcpy(out + done, s.ring.data() + at, chunk);
    done += chunk;
    s.rpos += chunk;
  }
  return done;
}

}  // namespace marlune::zip
