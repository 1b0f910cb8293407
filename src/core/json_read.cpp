/*
 * Parses JSON text by hand into either nlohmann values or positioned text nodes. One Parser
 * template scans and checks the text and hands each finished value to a builder: ValueBuilder
 * makes nlohmann values, while TextBuilder keeps byte ranges and keys in written order. Errors are
 * thrown as Failure from deep inside the parser, caught once in run_parser and turned into a
 * message with a line and column. A float whose text the writers would not print back the same is
 * kept as that text in a tagged binary value, which the helpers below read or convert.
 */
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
using detail::kOnes;
using detail::load8;
using detail::utf8_sequence;

// The reader's messages and positions follow one model, so that every text a
// user sees about a broken file reads the same: a message, then the line and
// the column (bytes from the start of the line) of the offending character.
enum class Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidCodePoint,
  ControlCharacter,
  KeyMustBeString,
  LoneSurrogate,
  TrailingComma,
  TrailingCharacters,
  RecursionLimit,
};

const char* code_text(Code c) {
  switch (c) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidCodePoint: return "invalid unicode code point";
    case Code::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString: return "key must be a string";
    case Code::LoneSurrogate: return "lone surrogate";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::RecursionLimit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Thrown by the parser and caught only in run_parser; offset is a byte count that at_position
// turns into a line and column.
struct Failure {
  Code code;
  std::size_t offset;
  std::uint32_t unit = 0;  // the UTF-16 unit of a lone surrogate
};

std::string failure_text(const Failure& f) {
  // JSON text may spell any UTF-16 unit, but half a surrogate pair is no
  // character and cannot become UTF-8; name the unit so the writer can find it.
  if (f.code == Code::LoneSurrogate) return fmt::format("lone surrogate \\u{:04x} in a string", f.unit);
  return code_text(f.code);
}

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }


// Encodes one code point in one to four bytes chosen by its range; 0xE9 gives 0xC3 0xA9. unicode
// refuses surrogate halves before they get here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Builds nlohmann values directly. Array elements wait on one shared stack
// until their array closes, so each array is allocated once at its final size.
struct ValueBuilder {
  using Node = Value;
  Node null(std::size_t, std::size_t) { return Node(nullptr); }
  Node boolean(bool b, std::size_t, std::size_t) { return Node(b); }
  Node unsigned_int(std::uint64_t u, std::size_t, std::size_t) { return Node(u); }
  Node signed_int(std::int64_t i, std::size_t, std::size_t) { return Node(i); }
  Node floating(double d, std::string_view text, std::size_t, std::size_t) {
    // A float whose text would be written back unchanged becomes a double; otherwise the text is
    // kept, so 1.10 is later written as 1.10 rather than 1.1.
    return detail::writes_back_as(text, d) ? Node(d) : detail::kept_number(text);
  }
  Node string(std::string&& s, std::size_t, std::size_t) { return Node(std::move(s)); }

  struct ArrayFrame {
    std::size_t mark;
  };
  // The frame records only where this array's elements begin in pending_. For [1,[2,3]] the outer
  // mark is 0 and pending_ holds 1; the inner mark is 1, 2 and 3 are pushed above it, and closing
  // moves them out and erases them, leaving 1 for the inner array to join.
  ArrayFrame begin_array(std::size_t) { return {pending_.size()}; }
  void push(ArrayFrame&, Node&& v) { pending_.push_back(std::move(v)); }
  Node end_array(ArrayFrame& f, std::size_t) {
    Node a = Node::array();
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(f.mark);
    a.get_ref<Value::array_t&>().assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
    pending_.erase(first, pending_.end());
    return a;
  }

  struct ObjectFrame {
    Node node;
    Value::object_t* map;
  };
  ObjectFrame begin_object(std::size_t) {
    ObjectFrame f{Node::object(), nullptr};
    f.map = &f.node.get_ref<Value::object_t&>();
    return f;
  }
  void member(ObjectFrame& f, std::string&& key, std::size_t, Node&& v) {
    auto& m = *f.map;
    // Files written by us hold their keys in order, so the end is the right
    // place to look first. A key given again keeps its last value; the
    // value is only taken from `v` when the key is new.
    const std::size_t before = m.size();
    auto it = m.try_emplace(m.end(), std::move(key), std::move(v));
    if (m.size() == before) it->second = std::move(v);
  }
  Node end_object(ObjectFrame& f, std::size_t) { return std::move(f.node); }

  std::vector<Value> pending_;
};

// Builds positioned nodes for the record decoder.
struct TextBuilder {
  using Node = detail::TextNode;
  using K = Node::Kind;
  // Each node records the byte range [s, e) it spans; arrays and objects begin empty at s and get
  // their end when they close.
  static Node make(K k, std::size_t s, std::size_t e) {
    Node n;
    n.kind = k;
    n.start = s;
    n.end = e;
    return n;
  }
  Node null(std::size_t s, std::size_t e) { return make(K::Null, s, e); }
  Node boolean(bool b, std::size_t s, std::size_t e) {
    Node n = make(K::Bool, s, e);
    n.boolean = b;
    return n;
  }
  Node unsigned_int(std::uint64_t u, std::size_t s, std::size_t e) {
    Node n = make(K::Unsigned, s, e);
    n.u = u;
    return n;
  }
  Node signed_int(std::int64_t i, std::size_t s, std::size_t e) {
    Node n = make(K::Signed, s, e);
    n.i = i;
    return n;
  }
  // A number to keep as written carries its text (see detail::kept_number).
  Node floating(double d, std::string_view text, std::size_t s, std::size_t e) {
    Node n = make(K::Float, s, e);
    n.f = d;
    // str stays empty for a float that writes back unchanged; to_value and to_ordered use that
    // emptiness to choose the double or the kept text.
    if (!detail::writes_back_as(text, d)) n.str = text;
    return n;
  }
  Node string(std::string&& str, std::size_t s, std::size_t e) {
    Node n = make(K::String, s, e);
    n.str = std::move(str);
    return n;
  }
  using ArrayFrame = Node;
  using ObjectFrame = Node;
  Node begin_array(std::size_t s) { return make(K::Array, s, s); }
  void push(Node& a, Node&& v) { a.items.push_back(std::move(v)); }
  Node end_array(Node& a, std::size_t e) {
    a.end = e;
    return std::move(a);
  }
  Node begin_object(std::size_t s) { return make(K::Object, s, s); }
  void member(Node& o, std::string&& key, std::size_t after, Node&& v) {
    // after is the offset of the colon that follows the key. Repeated keys are all kept here in
    // written order and collapse only on conversion.
    o.keys.push_back({std::move(key), after});
    o.items.push_back(std::move(v));
  }
  Node end_object(Node& o, std::size_t e) {
    o.end = e;
    return std::move(o);
  }
};

template <class B>
class Parser {
 public:
  using Node = typename B::Node;
  Parser(std::string_view s, B& b) : s_(s), b_(b) {}

  // Whitespace after the value is allowed; anything else fails, so "1 2" reports
  // TrailingCharacters at the 2.
  Node run() {
    Node v = value();
    if (skip_ws() != kEof) fail_peek(Code::TrailingCharacters);
    return v;
  }

 private:
  static constexpr int kEof = -1;

  // Errors about a character not yet taken point at that character; errors
  // about one already taken point at the last character taken.
  [[noreturn]] void fail_peek(Code c) { throw Failure{c, std::min(s_.size(), i_ + 1)}; }
  // Offsets are one past a byte index, so at_position gives 1-based columns: in "[1,]" the ']' at
  // index 3 is reported at column 4. fail_here runs after the character is taken, when i_ already
  // equals its column; fail_peek caps at the text's size, so an EOF error points just past the
  // end.
  [[noreturn]] void fail_here(Code c) { throw Failure{c, i_}; }

  // Returns the next non-space byte without taking it, or kEof. The eight-byte loop runs only
  // while eight bytes remain, leaving the tail to the byte loop.
  int skip_ws() {
    // Indentation comes in long runs of spaces.
    while (s_.size() - i_ >= 8 && load8(s_.data() + i_) == kOnes * ' ') i_ += 8;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return kEof;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof; }

  Node value() {
    int c = skip_ws();
    std::size_t start = i_;
    // Each case dispatches on the first character, and the builder receives [start, i_) once the
    // value is complete.
    switch (c) {
      // fail_peek and fail_here never return, so no case falls into the next.
      case kEof: fail_peek(Code::EofValue);
      case 'n': ++i_; ident("ull"); return b_.null(start, i_);
      case 't': ++i_; ident("rue"); return b_.boolean(true, start, i_);
      case 'f': ++i_; ident("alse"); return b_.boolean(false, start, i_);
      // The minus is taken here, so number sees only digits and positive carries the sign.
      case '-': ++i_; return number(false, start);
      case '"': {
        ++i_;
        std::string s = str();
        return b_.string(std::move(s), start, i_);
      }
      case '[': return array(start);
      case '{': return object(start);
      default:
        if (is_digit(c)) return number(true, start);
        fail_peek(Code::ExpectedValue);
    }
  }

  // Compares the rest of a literal byte by byte: "nul" at the end fails with EofValue, "nulx" with
  // ExpectedIdent at the x.
  void ident(std::string_view rest) {
    for (char e : rest) {
      if (i_ >= s_.size()) fail_here(Code::EofValue);
      if (s_[i_++] != e) fail_here(Code::ExpectedIdent);
    }
  }

  void enter() {
    // The depth is checked before the bracket is taken, so the error points at the 129th opening
    // bracket; each container decrements depth_ again when it closes.
    if (++depth_ > kMaxDepth) fail_peek(Code::RecursionLimit);
    ++i_;
  }

  Node array(std::size_t start) {
    enter();
    auto a = b_.begin_array(start);
    // Only the first pass needs no comma; later passes need a comma and then a value, so "[1,]" is
    // TrailingComma and "[1 2]" is ExpectedListCommaOrEnd.
    for (bool first = true;; first = false) {
      int c = skip_ws();
      if (c == ']') break;
      if (c == kEof) fail_peek(Code::EofList);
      if (!first) {
        if (c != ',') fail_peek(Code::ExpectedListCommaOrEnd);
        ++i_;
        c = skip_ws();
        if (c == ']') fail_peek(Code::TrailingComma);
        if (c == kEof) fail_peek(Code::EofValue);
      }
      b_.push(a, value());
    }
    // Takes the closing bracket, so the array's end offset is one past it.
    ++i_;
    --depth_;
    return b_.end_array(a, i_);
  }

  Node object(std::size_t start) {
    enter();
    auto o = b_.begin_object(start);
    for (bool first = true;; first = false) {
      int c = skip_ws();
      if (c == '}') break;
      if (c == kEof) fail_peek(Code::EofObject);
      if (!first) {
        if (c != ',') fail_peek(Code::ExpectedObjectCommaOrEnd);
        ++i_;
        c = skip_ws();
        if (c == '}') fail_peek(Code::TrailingComma);
        if (c == kEof) fail_peek(Code::EofValue);
      }
      // Keys go through str directly and never through the builder's string method.
      if (c != '"') fail_peek(Code::KeyMustBeString);
      ++i_;
      std::string key = str();
      c = skip_ws();
      // Whitespace after the key is skipped first, so after is the offset of the colon itself.
      std::size_t after = i_;
      if (c == kEof) fail_peek(Code::EofObject);
      if (c != ':') fail_peek(Code::ExpectedColon);
      ++i_;
      Node v = value();
      b_.member(o, std::move(key), after, std::move(v));
    }
    ++i_;
    --depth_;
    return b_.end_object(o, i_);
  }

  // Keeps the JSON number grammar: an integer part with no leading zero, then an optional fraction
  // and exponent, each needing a digit. "01" fails at the 1, "1." at the end with EofValue, "1.x"
  // with InvalidNumber, "1e+" with EofValue.
  Node number(bool positive, std::size_t start) {
    std::size_t digits_start = i_;
    if (i_ >= s_.size()) fail_here(Code::EofValue);
    char first = s_[i_++];
    if (first == '0') {
      if (is_digit(peek())) fail_peek(Code::InvalidNumber);
    } else if (is_digit(first)) {
      while (is_digit(peek())) ++i_;
    } else {
      // Reached after a minus with no digit, as in "-x" or "-.5".
      fail_here(Code::InvalidNumber);
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      is_float = true;
      std::size_t d = i_;
      while (is_digit(peek())) ++i_;
      if (i_ == d) fail_peek(i_ < s_.size() ? Code::InvalidNumber : Code::EofValue);
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) fail_here(Code::EofValue);
      if (!is_digit(s_[i_++])) fail_here(Code::InvalidNumber);
      while (is_digit(peek())) ++i_;
    }
    if (!is_float) {
      std::uint64_t u = 0;
      std::errc ec{};
      if (int_end - digits_start <= 19) {
        // Nineteen digits always fit in 64 bits.
        for (std::size_t j = digits_start; j < int_end; ++j) u = u * 10 + static_cast<std::uint64_t>(s_[j] - '0');
      } else {
        // Twenty or more digits go through from_chars, which reports a value over 2^64-1 as an
        // error; such an integer, like 18446744073709551616, falls through to a double.
        ec = std::from_chars(s_.data() + digits_start, s_.data() + int_end, u).ec;
      }
      if (ec == std::errc()) {
        if (positive) return b_.unsigned_int(u, start, i_);
        // "-0" and magnitudes beyond the signed range become floating values.
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          // For -9223372036854775808, u is 2^63 and the cast of 0 - u gives INT64_MIN; one more in
          // magnitude becomes a double.
          return b_.signed_int(static_cast<std::int64_t>(0 - u), start, i_);
        }
      }
    }
    // Floats and integers too large for 64 bits are built from the full text including the minus,
    // which is what writes_back_as compares. "-0" is kept as its text this way, since the writers
    // print -0.0.
    return b_.floating(to_double(start, int_end), s_.substr(start, i_ - start), start, i_);
  }

  // magnitude counts integer digits after leading zeros, or minus the zeros just after the point
  // when the integer part is zero, then adds the exponent. A positive result means the value is at
  // least 1, so the failure can only be overflow: "1e400" gives 401 and fails, "0.001e-400" gives
  // -402 and reads as zero.
  double to_double(std::size_t start, std::size_t int_end) {
    double d = 0;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (ec == std::errc()) return d;
    // Out of range: overflow is an error, underflow reads as zero.
    bool negative = s_[start] == '-';
    std::size_t k = negative ? start + 1 : start;
    long magnitude = 0;  // decimal position of the first significant digit
    bool all_zero = true;
    for (std::size_t j = k; j < int_end; ++j) {
      if (s_[j] != '0') all_zero = false;
      if (!all_zero) ++magnitude;
    }
    std::size_t j = int_end;
    if (j < i_ && s_[j] == '.') {
      for (++j; j < i_ && is_digit(s_[j]); ++j) {
        if (!all_zero) continue;
        if (s_[j] == '0') {
          --magnitude;
        } else {
          all_zero = false;
        }
      }
    }
    if (all_zero) return negative ? -0.0 : 0.0;
    if (j < i_) {  // exponent
      ++j;
      bool neg_exp = false;
      if (s_[j] == '+' || s_[j] == '-') neg_exp = s_[j++] == '-';
      long e = 0;
      // The exponent is capped so that a long run of digits cannot overflow e.
      for (; j < i_; ++j) e = std::min<long>(e * 10 + (s_[j] - '0'), 100000000);
      magnitude += neg_exp ? -e : e;
    }
    // The error points at the number's last character.
    if (magnitude > 0) fail_here(Code::NumberOutOfRange);
    return negative ? -0.0 : 0.0;
  }

  // A string's bytes are taken as they stand until the first escape; only
  // then is a copy built piece by piece. Bytes that are not UTF-8 are noted
  // and refused once the string has ended, so that a broken escape or a
  // missing quote further on is reported first.
  std::string str() {
    const char* p = s_.data();
    const std::size_t n = s_.size();
    // run marks where bytes not yet copied to out begin; it moves past each escape.
    std::size_t run = i_;
    bool bad_utf8 = false;
    std::string out;
    for (;;) {
      while (n - i_ >= 8 && !has_special(load8(p + i_))) i_ += 8;
      if (i_ >= n) fail_here(Code::EofString);
      const unsigned char c = static_cast<unsigned char>(p[i_]);
      if (c >= 0x80) {
        // utf8_sequence gives the length of a well-formed sequence at i_, or 0; a bad byte is
        // stepped over alone so scanning can still reach the closing quote.
        const std::size_t len = utf8_sequence(s_, i_);
        if (len == 0) {
          bad_utf8 = true;
          ++i_;
        } else {
          i_ += len;
        }
        continue;
      }
      if (c == '"') {
        // out is still empty only when no escape has been met, since each escape appends at least
        // one byte; a string without escapes is then built in one copy.
        if (out.empty()) {
          out = std::string(p + run, i_ - run);
        } else {
          out.append(p + run, i_ - run);
        }
        ++i_;
        break;
      }
      if (c == '\\') {
        out.append(p + run, i_ - run);
        ++i_;
        escape(out);
        run = i_;
        continue;
      }
      // Plain ASCII that the eight-byte loop stopped short of is taken here one byte at a time; a
      // control byte is taken first so the error points at it.
      ++i_;
      if (c < 0x20) fail_here(Code::ControlCharacter);
    }
    // Reported after the closing quote is taken, so the offset is just past it.
    if (bad_utf8) fail_here(Code::InvalidCodePoint);
    return out;
  }

  void escape(std::string& out) {
    // Called with the backslash already taken; a backslash ending the text is EofString.
    if (i_ >= s_.size()) fail_here(Code::EofString);
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': unicode(out); break;
      default: fail_here(Code::InvalidEscape);
    }
  }

  std::uint32_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here(Code::EofString);
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        i_ += 4;
        fail_here(Code::InvalidEscape);
      }
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i_ += 4;
    return v;
  }

  void unicode(std::string& out) {
    std::uint32_t n1 = hex4();
    const std::size_t after_first = i_;
    // Lone-surrogate errors name the first unit and point at the end of its four digits, even when
    // the fault lies in what follows.
    const auto lone = [&]() { throw Failure{Code::LoneSurrogate, after_first, n1}; };
    // A low half first is lone at once; a unit outside the surrogate range is a character by
    // itself.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) lone();
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) fail_here(Code::EofString);
      if (s_[i_++] != expected) lone();
    }
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) lone();
    append_utf8(out, 0x10000 + (((n1 - 0xD800) << 10) | (n2 - 0xDC00)));
  }

  std::string_view s_;
  B& b_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

template <class B>
Result<typename B::Node> run_parser(std::string_view text) {
  // A fresh builder per parse, so ValueBuilder's pending_ starts empty each time.
  B builder;
  Parser<B> p(text, builder);
  try {
    return p.run();
  } catch (const Failure& f) {
    // Only Failure is caught here; other exceptions reach the caller.
    return err(failure_text(f) + detail::at_position(text, f.offset));
  }
}

}  // namespace

namespace detail {

Result<TextNode> parse_text(std::string_view text) { return run_parser<TextBuilder>(text); }

// Rebuilds an nlohmann value from text nodes; insert_or_assign lets a later repeated key replace
// an earlier one, as ValueBuilder does.
Value to_value(const TextNode& n) {
  using K = TextNode::Kind;
  switch (n.kind) {
    case K::Null: return Value(nullptr);
    case K::Bool: return Value(n.boolean);
    case K::Unsigned: return Value(n.u);
    case K::Signed: return Value(n.i);
    case K::Float: return n.str.empty() ? Value(n.f) : kept_number(n.str);
    case K::String: return Value(n.str);
    case K::Array: {
      Value a = Value::array();
      for (const auto& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case K::Object: {
      Value o = Value::object();
      auto& m = o.get_ref<Value::object_t&>();
      for (std::size_t k = 0; k < n.keys.size(); ++k) {
        m.insert_or_assign(n.keys[k].text, to_value(n.items[k]));
      }
      return o;
    }
  }
  return Value(nullptr);
}

// Consumes the nodes, moving their strings and children out; assigning through operator[] also
// leaves the last value of a repeated key.
Ordered to_ordered(TextNode&& n) {
  using K = TextNode::Kind;
  switch (n.kind) {
    case K::Null: return nullptr;
    case K::Bool: return n.boolean;
    case K::Unsigned: return n.u;
    case K::Signed: return n.i;
    case K::Float: return n.str.empty() ? Ordered(n.f) : Ordered(kept_number(n.str));
    case K::String: return std::move(n.str);
    case K::Array: {
      Ordered out = Ordered::array();
      for (auto& item : n.items) out.push_back(to_ordered(std::move(item)));
      return out;
    }
    case K::Object: {
      Ordered out = Ordered::object();
      for (std::size_t k = 0; k < n.keys.size(); ++k) out[n.keys[k].text] = to_ordered(std::move(n.items[k]));
      return out;
    }
  }
  return nullptr;
}

bool writes_back_as(std::string_view text, double d) {
  // Most stored numbers have a few decimals in the writers' own layout:
  // "12.5", "0.25", "3.0". Such a text of at most 15 significant digits is
  // the shortest that reads back to its double, so the writers print it
  // unchanged; anything else is compared with what they print.
  std::string_view t = text;
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  const std::size_t dot = t.find('.');
  // Worked cases: "12.5" has 3 significant digits and passes at once; "3.10" is padded and
  // "0.000001" is tiny, so both go to float_text, which gives "3.1" and "1e-6", and both texts are
  // kept.
  if (dot != std::string_view::npos && dot > 0 && dot <= 16 && t.find_first_of("eE") == std::string_view::npos) {
    const std::string_view whole = t.substr(0, dot), fraction = t.substr(dot + 1);
    std::size_t significant = whole == "0" ? 0 : whole.size();
    std::size_t leading_zeros = 0;
    if (whole == "0") {
      while (leading_zeros < fraction.size() && fraction[leading_zeros] == '0') ++leading_zeros;
    }
    significant += fraction.size() - leading_zeros;
    // A trailing zero as in "2.50" is dropped by the writers, but a lone "0" as in "3.0" is what
    // they print.
    const bool padded = fraction.size() > 1 && fraction.back() == '0';
    // Five or more zeros after "0." are excluded because the writers switch to exponent form
    // there.
    const bool tiny = whole == "0" && leading_zeros > 4 && leading_zeros < fraction.size();
    if (!fraction.empty() && !padded && !tiny && significant <= 15) return true;
  }
  return float_text(d) == text;
}

Value kept_number(std::string_view text) {
  // The text is stored byte for byte as binary tagged with kKeptNumberSubtype, which write prints
  // back unchanged.
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kKeptNumberSubtype);
}

std::optional<std::string_view> kept_number_text(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  // Binary values with another subtype or none are not kept numbers.
  if (!b.has_subtype() || b.subtype() != kKeptNumberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Copies the tree with each kept number replaced by its double; other values are copied as they
// are.
Value with_numbers_as_read(const Value& v) {
  if (auto d = kept_number_value(v)) return Value(*d);
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [key, member] : v.items()) out[key] = with_numbers_as_read(member);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(with_numbers_as_read(item));
    return out;
  }
  return v;
}

std::optional<double> kept_number_value(const Value& v) {
  const auto text = kept_number_text(v);
  if (!text) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), d);
  // The reader refuses numbers too large for a double, so a range error is
  // a magnitude too small for one.
  if (ec == std::errc::result_out_of_range) return text->front() == '-' ? -0.0 : 0.0;
  // A kept text that from_chars cannot read gives nullopt.
  if (ec != std::errc()) return std::nullopt;
  return d;
}

std::string at_position(std::string_view text, std::size_t offset) {
  // For "[1,\n2,]" with offset 7, the last newline before it is at index 3, so the line starts at
  // 4, the line is 2 and the column is 7 - 4 = 3, the ']'.
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(
                             std::count(before.begin(), before.begin() + line_start, '\n'));
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace detail

// Repeated keys keep their last value and floats that would not write back unchanged are kept as
// text.
Result<Value> parse(std::string_view text) { return run_parser<ValueBuilder>(text); }

namespace {

// Deeper parts are left to the library's destructor, which does not recurse.
constexpr int kMaxDisposeDepth = 256;

// Clears containers children-first, so each level is freed with its children already empty; below
// kMaxDisposeDepth the remaining subtree is left whole.
void empty_children(Value& v, int depth) {
  if (depth > kMaxDisposeDepth) return;
  if (auto* o = v.get_ptr<Value::object_t*>()) {
    for (auto& member : *o) empty_children(member.second, depth + 1);
    o->clear();
  } else if (auto* a = v.get_ptr<Value::array_t*>()) {
    for (auto& e : *a) empty_children(e, depth + 1);
    a->clear();
  }
}

}  // namespace

void dispose(Value& v) {
  empty_children(v, 0);
  // Assigning null frees what is left of the tree and leaves v as null.
  v = nullptr;
}

}  // namespace marlune::json
