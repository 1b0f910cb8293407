/*
 * Table tests for the text helpers: version comparison, colour-code removal, finding JSON in tool
 * output, trimming, UTF-8 checks and lossy decoding, quoting of optionals, line splitting and
 * lowercasing. Each case runs under SCOPED_TRACE with its input, so a failure names the case.
 */
#include "core/text.hpp"
#include "core/text_blocks.hpp"

#include <gtest/gtest.h>

namespace marlune::text {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  // compare_versions is true only when the candidate is strictly newer. In 1..2 the empty piece is
  // lost, so it reads as 1, 2 and equals 1.2.0. In 1.4294967295.0 the largest piece still parses,
  // so the candidate's 4294967294 in second place makes it older whatever follows.
  const Case cases[] = {
      {"1.2.3", "1.2.4", true},
      {"1.2.4", "1.2.3", false},
      {"1.2.3", "1.2.3", false},
      {"v1.0.9", "1.0.10", true},  // numbers, not text
      {"1.0", "1.0.0", false},     // a missing part is 0
      {"1.2.3", "1.2.3.1", false}, // the fourth part is ignored
      {" 1.2.3\n", "1.2.3", false},
      {"\u3000v1.2.3\u00a0", "1.2.4", true},  // Unicode white space is trimmed too
      {"vv2.0.1", "2.0.1", false},
      {"2.0.0", "2.0.0-beta.1", true},  // 2, 0, 1 once "0-beta" is dropped
      {"V1.2.3", "1.2.3", false},       // current is 2, 3
      {"1.+2.3", "1.2.3", false},
      {"", "0.0.1", true},
      {"1.4294967296.0", "1.0.0", false},  // the overflowing piece is dropped
      {"1.4294967295.0", "1.4294967294.9", false},
      {"1.-2.3", "1.3.0", false},  // current is 1, 3
      {"1..2", "1.2.0", false},
      {"0.9.9", "1.0.0", true},
      {"2.0.0", "10.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.current + "' vs '" + c.candidate + "'");
    EXPECT_EQ(compare_versions(c.current, c.candidate), c.newer);
  }
}

TEST(StripAnsiCodes, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only ESC followed by [ starts a sequence, which is removed up to and including its final
  // letter. Any other ESC is dropped alone and the bytes after it stay, as the title case shows;
  // ESC ESC [0m loses the first ESC and then the whole sequence.
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32m✓\x1b[0m ok", "✓ ok"},
      {"a\x1b" "b", "ab"},
      {"a\x1b[12", "a"},  // an unfinished sequence runs to the end
      {"\x1b]0;title\x07x", "]0;title\x07x"},
      {"\x1b\x1b[0mz", "z"},
      {"\x1b[38;5;208m中文\x1b[K", "中文"},
      {"trailing\x1b", "trailing"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_ansi_codes(c.in), c.out);
  }
}

TEST(ExtractJsonFromOutput, Table) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<std::string> out;
  };
  // The block runs from the first start line to the last closing line, whole lines kept after
  // colour codes are removed, so indentation and carriage returns survive. A line opening with [
  // followed by a word or by nothing starts no block, which is why the pretty array begins at its
  // inner object. A one-line object closes itself, but a one-line array does not.
  const Case cases[] = {
      {"log line, object, closing word", "[plugins] loaded\n{\n  \"ok\": true\n}\ndone",
       "{\n  \"ok\": true\n}"},
      {"bracketed log lines never start a block", "[info] starting\n[warn] slow\n", std::nullopt},
      {"a one-line array starts but does not end", "result:\n[1,2]\n", std::nullopt},
      {"pretty array starts at its first inner object", "[\n  {\n    \"id\": 1\n  }\n]\n",
       "  {\n    \"id\": 1\n  }\n]"},
      {"one-line object then text", "{\"a\":1}\nbye", "{\"a\":1}"},
      {"end before start", "}\n{", std::nullopt},
      {"no JSON at all", "hello\nworld", std::nullopt},
      {"empty", "", std::nullopt},
      {"colour codes removed first", "\x1b[32m{\x1b[0m\n  \"a\": 1\n\x1b[32m}\x1b[0m\n",
       "{\n  \"a\": 1\n}"},
      {"indentation and carriage returns stay", "log\r\n  {\"a\": 1}\r\nend\r\n", "  {\"a\": 1}\r"},
      {"array of arrays and strings start blocks", "[[1],\n[\"x\"]\n],\n", "[[1],\n[\"x\"]\n],"},
      {"nested closing lines: the last one ends", "{\n \"a\": {\n },\n}\ntail", "{\n \"a\": {\n },\n}"},
      {"a lone [ is not a start line", "[\n]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json_from_output(c.in), c.out);
  }
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Unicode white space such as ideographic and no-break spaces is trimmed from both ends, but
  // zero-width spaces and invalid bytes count as text.
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0\u2003x\u2029\u0085", "x"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
      {" \n\t ", ""},
      {"", ""},
      {"\xff a \xfe", "\xff a \xfe"},  // invalid bytes are left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(Utf8, LossyDecodingAndValidity) {
  struct Case {
    std::string in;
    std::string lossy;
  };
  const std::string r = "\uFFFD";
  // A sequence cut short by the end or by a byte that cannot continue it gives one replacement.
  // Each byte of an overlong form, a surrogate or a code point past U+10FFFF gives its own. So in
  // the case with ( in the middle, the ( stays between two replacements.
  const Case cases[] = {
      {"plain", "plain"},
      {"中文✓🐚", "中文✓🐚"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                                // a cut-off sequence is one replacement
      {"\xe2\x82" "a", r + "a"},
      {"\xf0\x9f\x90", r},
      {"\xc0\xaf", r + r},                            // overlong lead bytes never start a sequence
      {"\xe0\x80\xaf", r + r + r},                    // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},                    // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},            // past U+10FFFF
      {"\xf0\x80\x80", r + r + r},
      {"\x80\x80", r + r},                            // stray continuation bytes
      {"\xe2\x28\xa1", r + "(" + r},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
    // A text is valid exactly when lossy decoding changes nothing; the embedded NUL case shows
    // that NUL counts as valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(SomeNone, NumbersAndQuotedTexts) {
  // Present values print as Some(value) and absent ones as None; texts are quoted, with quote,
  // newline and escape byte escaped as the case below shows.
  EXPECT_EQ(some_none(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(some_none(std::optional<int>(-1)), "Some(-1)");
  EXPECT_EQ(some_none(std::optional<int>(0)), "Some(0)");
  EXPECT_EQ(some_none(std::optional<int>()), "None");
  EXPECT_EQ(some_none(std::optional<size_t>(12)), "Some(12)");
  EXPECT_EQ(some_none(std::optional<std::string>()), "None");
  EXPECT_EQ(some_none(std::optional<std::string>("v1.2")), "Some(\"v1.2\")");
  EXPECT_EQ(some_none(std::optional<std::string>("a\"b\n\x1b")), "Some(\"a\\\"b\\n\\u{1b}\")");
  // Bytes that are not UTF-8 are shown, never thrown over.
  EXPECT_EQ(some_none(std::optional<std::string>("\xff")), "Some(\"\xff\")");
}

TEST(SplitLines, FeedsCarriageReturnsAndTheLastLine) {
  struct Case {
    const char* text;
    std::vector<std::string_view> lines;
  };
  // Only a newline ends a line, and one carriage return just before it is removed. A last line
  // without a newline still counts, a closing newline adds no empty line, and a carriage return at
  // the very end of the text is removed too, as the b line shows.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n\nb", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b"}},  // one carriage return per line end
      {"x\ry", {"x\ry"}},            // a lone one stays inside the line
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

// One rule for broken text: its ASCII letters are lowered and every other
// byte stays, so nothing is lost and an ASCII word in it is still found.
TEST(Lower, UnicodeAsciiAndBrokenText) {
  using namespace std::string_literals;
  struct Case {
    std::string in, utf8, ascii;
  };
  // The case that opens with a broken byte shows the fallback covers the whole text: lower_utf8
  // leaves even the valid Ä after that byte upper case. In the NUL case the text is valid, so Ä is
  // lowered there.
  const Case cases[] = {
      {"Hello World", "hello world", "hello world"},
      {"ÄÖÜ Straße", "äöü straße", "ÄÖÜ straße"},
      {"ΣΟΦΙΑ", "σοφια", "ΣΟΦΙΑ"},
      {"ＡＢＣ", "ａｂｃ", "ＡＢＣ"},
      {"EVAL(\xff", "eval(\xff", "eval(\xff"},
      {"\xC3Ä", "\xC3Ä", "\xC3Ä"},
      {"A\0B\0Ä"s, "a\0b\0ä"s, "a\0b\0Ä"s},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_utf8(c.in), c.utf8);
    EXPECT_EQ(lower_ascii(c.in), c.ascii);
  }
}

// A text handed over in blocks, cut anywhere (inside a character too), is
// UTF-8 exactly when it is so whole.
TEST(Utf8Stream, AgreesWithTheWholeCheckWhereverTheTextIsCut) {
  const std::string texts[] = {"",         "abc",           "🦉x",           "\xE2\x82",           "\xE2\x82" "A",
                               "\xC0\xAF", "a\xED\xA0\x80", "\xF4\x90\x80\x80", "é\xF0\x9F\xA6",   "x\xF0\x9F\xA6\x89",
                               "\xFF",     "\u3000ok"};
  for (const auto& t : texts) {
    // Every pair of cut points i ≤ j is tried, empty pieces included, so a text of n bytes gives
    // (n+1)(n+2)/2 splits, 10 for abc.
    for (size_t i = 0; i <= t.size(); ++i) {
      for (size_t j = i; j <= t.size(); ++j) {
        SCOPED_TRACE(testing::Message() << debug_quoted(t) << " cut at " << i << " and " << j);
        Utf8Stream s;
        s.feed(std::string_view(t).substr(0, i));
        s.feed(std::string_view(t).substr(i, j - i));
        s.feed(std::string_view(t).substr(j));
        EXPECT_EQ(s.finish(), is_valid_utf8(t));
      }
    }
  }
}

TEST(CharAt, LengthSpaceAndCut) {
  struct Case {
    std::string s;
    size_t len;
    bool valid, space, cut;
  };
  // len is the byte length of the first character or broken piece, space marks white space, and
  // cut marks a sequence the text ends inside. The same two bytes followed by A are broken rather
  // than cut, and len is still 2.
  const Case cases[] = {
      {"a", 1, true, false, false},         {" x", 1, true, true, false},
      {"\u3000x", 3, true, true, false},    {"\xE3\x80", 2, false, false, true},
      {"\xE3\x80" "A", 2, false, false, false}, {"\xFF", 1, false, false, false},
      {"🦉", 4, true, false, false},        {"\xF0\x9F\xA6", 3, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quoted(c.s));
    const CharAt got = char_at(c.s);
    EXPECT_EQ(got.len, c.len);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.space, c.space);
    EXPECT_EQ(got.cut, c.cut);
  }
}

}  // namespace
}  // namespace marlune::text
