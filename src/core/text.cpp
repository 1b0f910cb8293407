#include "core/text.hpp"
#include "core/text_blocks.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

#include <cstdio>

#include <cstdint>
#include <vector>

namespace marlune::text {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns its length and code point, or
// a length of 0 with `bad` set to the number of bytes forming the longest
// valid-looking prefix (at least 1) when the bytes there are not UTF-8. The
// prefix rule is the "maximal subpart" one: one U+FFFD per such prefix.
struct Decoded {
  size_t len = 0;
  char32_t cp = 0;
  size_t bad = 0;
};

Decoded decode(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, b0, 0};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {0, 0, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, 0, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp, 0};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the last whole, valid UTF-8 sequence ending right before `end`.
std::optional<Decoded> decode_back(std::string_view s, size_t end, size_t& start) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    const size_t i = end - back;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking back
    const Decoded d = decode(s, i);
    if (d.len == back) {
      start = i;
      return d;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

size_t leading_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Decoded d = decode(s, b);
    if (d.len == 0 || !is_space(d.cp)) break;
    b += d.len;
  }
  return b;
}

std::string_view trim_view(std::string_view s) {
  const size_t b = leading_space(s);
  size_t e = s.size();
  while (e > b) {
    size_t start = 0;
    const auto d = decode_back(s, e, start);
    if (!d || start < b || !is_space(d->cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::vector<uint32_t> version_numbers(std::string_view v) {
  v = trim_view(v);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<uint32_t> out;
  while (true) {
    const auto dot = v.find('.');
    if (auto n = parse_u32(v.substr(0, dot))) out.push_back(*n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_block(std::string_view line) {
  const std::string_view t = trim_view(line);
  if (t.empty()) return false;
  if (t[0] == '{') return true;
  if (t[0] != '[' || t.size() < 2) return false;
  const char c = t[1];
  return c == '"' || c == '[' || c == '{' || (c >= '0' && c <= '9');
}

bool ends_block(std::string_view line) {
  const std::string_view t = trim_view(line);
  if (t.empty()) return false;
  return t.back() == '}' || t == "]" || t == "}," || t == "],";
}

}  // namespace

bool compare_versions(std::string_view current, std::string_view candidate) {
  const auto a = version_numbers(current);
  const auto b = version_numbers(candidate);
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0;
    const uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string strip_ansi_codes(std::string_view text) {
  // Byte-wise is enough: the escape character, "[" and the final letters are
  // ASCII, and no byte of a multi-byte character is ASCII.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !is_ascii_letter(text[j])) ++j;
      i = j;  // the letter itself is skipped by the loop step
    }
  }
  return out;
}

std::optional<std::string> extract_json_from_output(std::string_view text) {
  const std::string clean = strip_ansi_codes(text);
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  while (true) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::optional<size_t> start, end;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!start && starts_block(lines[i])) start = i;
    if (ends_block(lines[i])) end = i;
  }
  if (!start || !end || *start > *end) return std::nullopt;
  std::string out;
  for (size_t i = *start; i <= *end; ++i) {
    if (i != *start) out += '\n';
    out += lines[i];
  }
  return out;
}

CharAt char_at(std::string_view s) {
  const Decoded d = decode(s, 0);
  if (d.len) return {d.len, true, is_space(d.cp), false};
  const unsigned char b0 = static_cast<unsigned char>(s[0]);
  const bool lead = b0 >= 0xC2 && b0 <= 0xF4;
  return {d.bad, false, false, lead && d.bad == s.size()};
}

bool Utf8Stream::feed(std::string_view block) {
  if (!ok_) return false;
  if (!carry_.empty()) {
    // Complete the character the last block cut.
    size_t taken = 0;
    CharAt c = char_at(carry_);
    while (c.cut && taken < block.size()) {
      carry_ += block[taken++];
      c = char_at(carry_);
    }
    if (c.cut) return true;
    if (!c.valid) return ok_ = false;
    block.remove_prefix(taken - (carry_.size() - c.len));
    carry_.clear();
  }
  // A character cut by this block's end waits for the next block.
  size_t body = block.size();
  for (size_t back = 1; back <= 3 && back <= block.size(); ++back) {
    const unsigned char b = static_cast<unsigned char>(block[block.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0 && char_at(block.substr(block.size() - back)).cut) body = block.size() - back;
    break;
  }
  carry_.assign(block.substr(body));
  ok_ = is_valid_utf8(block.substr(0, body));
  return ok_;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }
std::string_view trim_start(std::string_view s) { return s.substr(leading_space(s)); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode(bytes, i);
    if (d.len) {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += d.bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Long runs of ASCII (log files, JSON) are checked a word at a time.
    while (i + 16 <= s.size()) {
      uint64_t a, b;
      std::memcpy(&a, s.data() + i, 8);
      std::memcpy(&b, s.data() + i + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    if (i >= s.size()) break;
    const Decoded d = decode(s, i);
    if (!d.len) return false;
    i += d.len;
  }
  return true;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string some_none(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower_utf8(std::string_view s) {
  // glib's lower-casing reads past a broken sequence; only checked text goes in.
  if (!is_valid_utf8(s)) return lower_ascii(s);
  // It also stops at a NUL, so each run between NULs goes in on its own and
  // the NULs are kept.
  std::string out;
  out.reserve(s.size());
  while (true) {
    const size_t nul = s.find('\0');
    const std::string_view run = s.substr(0, nul);
    if (!run.empty()) {
      gchar* down = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
      out += down ? down : "";
      g_free(down);
    }
    if (nul == std::string_view::npos) break;
    out += '\0';
    s.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace marlune::text
