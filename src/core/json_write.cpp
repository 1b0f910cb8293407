#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/core.h>

#include "core/json_bytes.hpp"
#include "core/json_doc.hpp"

namespace marlune::json {
namespace {

using detail::has_special;
using detail::load8;
using detail::utf8_sequence;

// ---------------------------------------------------------------------------
// Writers

enum class BadUtf8 { Replace, Refuse };

struct BadText {
  std::size_t index;
  unsigned char byte;
};

// Size of the fixed moves Sink::append_blocks makes.
constexpr std::size_t kBlock = 16;

// The writers' output: a text with room set aside, filled through a cursor,
// so that each piece written costs one inlined bounds check.
class Sink {
 public:
  explicit Sink(std::size_t expected) {
    buf_.resize(std::max<std::size_t>(expected, 64));
    p_ = buf_.data();
    end_ = p_ + buf_.size();
  }
  void operator+=(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* s, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void append(std::size_t n, char c) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    std::memset(p_, c, n);
    p_ += n;
  }
  // `s` between double quotes.
  void append_quoted(const char* s, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n + 2) grow(n + 2);
    *p_++ = '"';
    std::memcpy(p_, s, n);
    p_ += n;
    *p_++ = '"';
  }
  // Appends n bytes of `s` by whole blocks: `s` must hold n rounded up to a
  // block. The bytes copied past the end are written over later.
  void append_blocks(const char* s, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n + kBlock) grow(n + kBlock);
    for (std::size_t k = 0; k < n; k += kBlock) std::memcpy(p_ + k, s + k, kBlock);
    p_ += n;
  }
  std::string take() && {
    buf_.resize(static_cast<std::size_t>(p_ - buf_.data()));
    return std::move(buf_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - buf_.data());
    buf_.resize(std::max(buf_.size() * 2, used + n));
    p_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  std::string buf_;
  char* p_;
  char* end_;
};

// Whether a text can be written as it stands between quotes: plain ASCII
// with nothing to escape, as almost every key and most values are.
bool is_plain(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::size_t i = 0;
    for (; n - i > 8; i += 8) {
      if (has_special(load8(p + i))) return false;
    }
    // The last eight bytes, overlapping bytes already looked at.
    return !has_special(load8(p + n - 8));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_string(Sink& out, std::string_view s, BadUtf8 mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (is_plain(s)) {
    out.append_quoted(s.data(), s.size());
    return;
  }
  const char* p = s.data();
  const std::size_t n = s.size();
  out += '"';
  // Bytes that need nothing are copied in runs; `run` is where the current
  // run began.
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    while (n - i >= 8 && !has_special(load8(p + i))) i += 8;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      if (mode == BadUtf8::Refuse) throw BadText{i, c};
      out.append(p + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    run = ++i;
  }
  out.append(p + run, n - run);
  out += '"';
}

template <class Out, class Int>
void append_int(Out& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A line break and the indentation of the next line, in one append. The
// table is padded to whole 16-byte blocks, which the sink copies in a few
// fixed-size moves (a library copy of a short, varying length costs several
// times more, and pretty text is mostly indentation).
constexpr std::size_t kMostPad = 128;
constexpr auto kPad = [] {
  std::array<char, kMostPad + 1 + kBlock> pad{};
  pad[0] = '\n';
  for (std::size_t k = 1; k < pad.size(); ++k) pad[k] = ' ';
  return pad;
}();

void newline(Sink& out, std::size_t spaces) {
  if (spaces > kMostPad) {
    out += '\n';
    out.append(spaces, ' ');
  } else {
    out.append_blocks(kPad.data(), spaces + 1);
  }
}

template <class Out>
void append_float(Out& out, double d);

// Writes `v`.
template <class J>
void write(Sink& out, const J& v, int indent, int level, BadUtf8 mode) {
  using Doc = J;
  const auto step = static_cast<std::size_t>(indent);
  switch (v.type()) {
    case nlohmann::json::value_t::binary: {
      // A number kept as the file wrote it goes back unchanged.
      const auto& b = *v.template get_ptr<const typename Doc::binary_t*>();
      if (b.has_subtype() && b.subtype() == detail::kKeptNumberSubtype) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
      } else {
        out += "null";
      }
      return;
    }
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += *v.template get_ptr<const typename Doc::boolean_t*>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      const auto i = *v.template get_ptr<const typename Doc::number_integer_t*>();
      append_int(out, i);
      return;
    }
    case nlohmann::json::value_t::number_unsigned:
      append_int(out, *v.template get_ptr<const typename Doc::number_unsigned_t*>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = *v.template get_ptr<const typename Doc::number_float_t*>();
      append_float(out, d);
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, *v.template get_ptr<const typename Doc::string_t*>(), mode);
      return;
    case nlohmann::json::value_t::array: {
      const auto& a = *v.template get_ptr<const typename Doc::array_t*>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, step * static_cast<std::size_t>(level + 1));
        write(out, e, indent, level + 1, mode);
      }
      if (indent > 0) newline(out, step * static_cast<std::size_t>(level));
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      const auto& o = *v.template get_ptr<const typename Doc::object_t*>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto& [key, value] : o) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, step * static_cast<std::size_t>(level + 1));
        write_string(out, key, mode);
        if (indent > 0) {
          out.append(": ", 2);
        } else {
          out += ':';
        }
        write(out, value, indent, level + 1, mode);
      }
      if (indent > 0) newline(out, step * static_cast<std::size_t>(level));
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump(const J& v, int indent, std::size_t expected_size = 0) {
  // A little over the expected size, so that a document that grew by an
  // edit still fits.
  Sink out(expected_size > 0 ? expected_size + expected_size / 16 + 256 : 0);
  write(out, v, indent, 0, BadUtf8::Replace);
  return std::move(out).take();
}

template <class J>
Result<std::string> try_dump(const J& v, int indent) {
  Sink out(0);
  try {
    write(out, v, indent, 0, BadUtf8::Refuse);
  } catch (const BadText& b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string msg = "invalid UTF-8 byte at index " + std::to_string(b.index) + ": 0x";
    msg += kHex[b.byte >> 4];
    msg += kHex[b.byte & 0xF];
    return err(std::move(msg));
  }
  return std::move(out).take();
}

// Most stored numbers have a few decimals. When m / 10^k reads back to `a`
// for a whole m of at most 15 digits, the digits of m are the ones the full
// search below would find: numbers of at most 15 significant digits lie at
// least 10^-15 apart relatively, far more than the 2^-52 span of values that
// read back to one double, so only one of them can read back to `a`. Fills
// the digits (no trailing zeros) and kk, where a = 0.DIGITS × 10^kk.
bool short_decimal(double a, char* digits, std::size_t& length, int& kk) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 1e15) return false;
    const double m = std::nearbyint(scaled);
    if (m == 0 || m / kPow10[k] != a) continue;
    auto whole = static_cast<std::uint64_t>(m);
    int exp = -k;
    while (whole % 10 == 0) {
      whole /= 10;
      ++exp;
    }
    const auto r = std::to_chars(digits, digits + 16, whole);
    length = static_cast<std::size_t>(r.ptr - digits);
    kk = static_cast<int>(length) + exp;
    return true;
  }
  return false;
}

// The shortest digits that read back to `d`, laid out the way the writers
// print floating values ("3.0", "1.5", "1e20", "0.001").
template <class Out>
void append_float(Out& out, double d) {
  if (d != d || d - d != 0) {  // NaN or infinite: JSON has no form
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  char digit_buf[32];
  std::size_t length_u = 0;
  int kk = 0;  // the value is 0.DIGITS times 10^kk
  if (!short_decimal(d, digit_buf, length_u, kk)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e_pos = sci.find('e');
    for (char c : sci.substr(0, e_pos)) {
      if (c != '.') digit_buf[length_u++] = c;
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    kk = exp10 + 1;
  }
  const std::string_view digits(digit_buf, length_u);
  const int length = static_cast<int>(length_u);
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

}  // namespace

namespace detail {

std::string float_text(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

}  // namespace detail

std::string pretty(const Value& v) { return dump(v, 2); }
std::string pretty(const Value& v, std::size_t expected_size) { return dump(v, 2, expected_size); }
std::string pretty(const Ordered& v) { return dump(v, 2); }

std::string compact(const Value& v) { return dump(v, 0); }
std::string compact(const Ordered& v) { return dump(v, 0); }
Result<std::string> try_pretty(const Value& v) { return try_dump(v, 2); }
Result<std::string> try_pretty(const Ordered& v) { return try_dump(v, 2); }
Result<std::string> try_compact(const Value& v) { return try_dump(v, 0); }

}  // namespace marlune::json
