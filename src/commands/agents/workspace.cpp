#include "commands/agents/workspace.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/file_blocks.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/text_blocks.hpp"
#include "gateway/paths.hpp"

namespace marlune::agents {

namespace {

std::string file_path(const std::string& folder, std::string_view file) {
  return folder + "/" + std::string(file);
}

// A value on one identity line: any line break becomes a blank.
std::string one_line(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
      if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
      continue;
    }
    // U+2028 and U+2029 end a line for many readers as well.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < v.size() &&
        static_cast<unsigned char>(v[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      out += ' ';
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

constexpr std::string_view kSoul =
    "# SOUL.md - Persona & Boundaries\n\n## 人格特质\n- Tone:\n- Communication style:\n- Personality:\n\n"
    "## 行为边界\n- Can do:\n- Cannot do:\n- Limitations:\n\n## 语气风格\n- Greeting style:\n"
    "- Response length:\n- Use of emojis:\n";
constexpr std::string_view kAgents =
    "# AGENTS.md - Capabilities & Safety\n\n## 能力范围\n- Primary functions:\n- Specialized skills:\n"
    "- Tools available:\n\n## 安全准则\n- Data privacy:\n- Content restrictions:\n"
    "- Verification requirements:\n\n## 工作流程\n- Task prioritization:\n- Error handling:\n- Escalation:\n";
constexpr std::string_view kUser =
    "# USER.md - User Profile\n\n## 基础信息\n- Name:\n- Preferred address:\n- Pronouns (optional):\n"
    "- Timezone (optional):\n\n## 偏好设置\n- Communication preferences:\n- Topic interests:\n"
    "- Feedback style:\n\n## 备注\n- Notes:\n";
constexpr std::string_view kMemory =
    "# MEMORY.md - Interaction History\n\n## 重要记录\n### 首次互动\n- Date:\n- Context:\n\n## 偏好历史\n"
    "## 重要事项\n## 待跟进\n";

// ---------------------------------------------------------------------------
// The identity lines of a file
//
// Only lines of the text itself count. An HTML comment (a line opening with
// "<!--", up to the line holding "-->") and a fenced code block (a line
// opening, after at most three columns of blanks, with three or more ``` or
// ~~~, up to a fence of the same character at least as long, indented as
// little) hold templates, examples and notes, not the agent's name: they are
// neither read nor rewritten, and each of their lines stays as it is. Only
// one that is closed holds anything: an opening line with no end below it is
// a line like any other (a row of "~~~~~~~~~~" under a title is decoration).
// A block between "---" lines at the top is read like the rest.
//
// Of the lines of one key (name, emoji, description, avatar), the one that
// counts is the last one holding a value: the one the list has always shown
// (a name line in a later section such as "## Mine" was already the name the
// list showed, so a rename rewrites that line and shows). When no line of the
// key holds a value, the first line of the key counts (a template's empty
// "- Description:" is filled in place). The reader reads the value of that
// line and the editor rewrites that line; both find it here.
//
// A file is never held whole: it is read in blocks, twice (first where
// comments and fences could close, then the lines themselves), and each line
// is worked out as its bytes go by. What stays is the few facts of the lines
// that count, the values they hold, and the closing fences each longer than
// every one below it (a handful in any real file; a file made of fences of
// ever shorter rows keeps one per row length, fewer than the square root of
// twice its size).

constexpr std::string_view kChanged = "IDENTITY.md changed while it was read";

// Where the bytes of an identity text come from: a text in memory or an open
// file, read in blocks from any offset.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status read_at(uint64_t offset, const std::function<bool(std::string_view)>& take) const = 0;
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  Status read_at(uint64_t offset, const std::function<bool(std::string_view)>& take) const override {
    if (offset < text_.size()) take(text_.substr(offset));
    return {};
  }

 private:
  std::string_view text_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Status read_at(uint64_t offset, const std::function<bool(std::string_view)>& take) const override {
    return fs::read_blocks_at(fd_, offset, take);
  }

 private:
  int fd_;
};

// Hands the bytes [begin, end) of a source to `out`.
Status copy_range(const Source& src, uint64_t begin, uint64_t end,
                  const std::function<Status(std::string_view)>& out) {
  if (begin >= end) return {};
  uint64_t at = begin;
  Status written;
  auto read = src.read_at(begin, [&](std::string_view block) {
    block = block.substr(0, std::min<uint64_t>(block.size(), end - at));
    at += block.size();
    written = out(block);
    return written.ok() && at < end;
  });
  if (!read) return read;
  if (!written) return written;
  if (at != end) return err(std::string(kChanged));
  return {};
}

Result<std::string> read_range(const Source& src, uint64_t begin, uint64_t end) {
  std::string out;
  auto read = copy_range(src, begin, end, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!read) return std::move(read).take_err();
  return out;
}

enum IdentityKey : size_t { kName, kEmoji, kDescription, kAvatar, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {"name", "emoji", "description", "avatar"};

// One line: its text [begin, body_end) and its line break [body_end, end),
// "\n" or "\r\n", or nothing on a last line without one.
struct LineSpan {
  uint64_t begin = 0;
  uint64_t body_end = 0;
  uint64_t end = 0;
};

// What one line holds.
struct LineFacts {
  LineSpan span;
  char first = 0;              // its first byte (0 when it is empty)
  bool blank = true;           // nothing but white space
  bool comment_opens = false;  // "<!--" after blanks
  bool comment_closes = false; // "-->" anywhere
  char fence = 0;              // '`' or '~' first after the blanks
  uint64_t indent = 0;         // the columns of blanks before it (a tab to the next multiple of four)
  uint64_t run = 0;            // how many of that character in a row
  bool only_blanks_after = true;
  bool backtick_after = false;
  // An identity line: its key, and where its value lies (empty when it has
  // none).
  std::optional<IdentityKey> key;
  uint64_t value_begin = 0;
  uint64_t value_end = 0;

  bool has_value() const { return key && value_end > value_begin; }
  // A run of backticks followed by another backtick on the line is code
  // within the line, not a fence; four columns of blanks make code of their
  // own, not a fence.
  bool fence_opens() const { return fence && indent <= 3 && run >= 3 && (fence == '~' || !backtick_after); }
  bool fence_closes(char c, uint64_t length) const {
    return fence == c && indent <= 3 && run >= length && run >= 3 && only_blanks_after;
  }
};

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Works out the facts of one line as its bytes go by, keeping none of them.
//
// An identity line is "- Name: Ada", "**Name:** Ada", "- **Name**: Ada" and
// the like: the line trimmed, its leading dashes and the blanks after them
// taken off; the key is the text before the first colon without its stars
// and underscores, trimmed and lower-cased; the value is the text after the
// colon without the stars at either end, trimmed.
class LineScanner {
 public:
  explicit LineScanner(bool keyed) : keyed_(keyed) {}

  void start(uint64_t begin) {
    const bool keyed = keyed_;
    *this = LineScanner(keyed);
    facts_.span.begin = begin;
    at_ = begin;
    if (!keyed) key_phase_ = KeyPhase::done;
  }

  // The next bytes of the line (a carriage return included, never a line
  // feed).
  void feed(std::string_view piece) {
    if (piece.empty()) return;
    if (!seen_any_) facts_.first = piece[0];
    seen_any_ = true;
    structure(piece);
    if (key_phase_ != KeyPhase::done) characters(piece);
    at_ += piece.size();
  }

  LineFacts finish(uint64_t body_end, uint64_t end) {
    if (!carry_.empty() && key_phase_ != KeyPhase::done) {
      // A sequence cut short by the end of the line: one character that is
      // not UTF-8.
      on_char(carry_, text::CharAt{carry_.size(), false, false, false}, carry_at_);
    }
    facts_.blank = key_phase_ == KeyPhase::lead && keyed_;
    if (key_phase_ == KeyPhase::value) {
      facts_.key = key_;
      if (value_begin_ && value_end_ > *value_begin_) {
        facts_.value_begin = *value_begin_;
        facts_.value_end = value_end_;
      }
    }
    facts_.span.body_end = body_end;
    facts_.span.end = end;
    return facts_;
  }

 private:
  enum class Shape { lead, run, after };
  enum class KeyPhase { lead, dashes, lead_after_dashes, key, value, done };

  void structure(std::string_view piece) {
    // "-->" anywhere, also across the pieces.
    if (!facts_.comment_closes) {
      const std::string joined = tail_ + std::string(piece.substr(0, std::min<size_t>(piece.size(), 2)));
      if (joined.find("-->") != std::string::npos || piece.find("-->") != std::string_view::npos) {
        facts_.comment_closes = true;
      }
      tail_ = (tail_ + std::string(piece.substr(piece.size() - std::min<size_t>(piece.size(), 2))));
      tail_ = tail_.substr(tail_.size() - std::min<size_t>(tail_.size(), 2));
    }
    size_t i = 0;
    for (; i < piece.size() && (shape_ != Shape::after || (comment_ > 0 && comment_ < 4)); ++i) {
      const char c = piece[i];
      if (comment_ > 0 && comment_ < 4) {
        comment_ = c == "<!--"[comment_] ? comment_ + 1 : -1;
        if (comment_ == 4) facts_.comment_opens = true;
      }
      switch (shape_) {
        case Shape::lead:
          if (c == ' ') {
            ++facts_.indent;
          } else if (c == '\t') {
            facts_.indent = (facts_.indent / 4 + 1) * 4;
          } else {
            comment_ = c == '<' ? 1 : -1;
            if (c == '`' || c == '~') {
              facts_.fence = c;
              facts_.run = 1;
              shape_ = Shape::run;
            } else {
              shape_ = Shape::after;
              facts_.only_blanks_after = false;
            }
          }
          break;
        case Shape::run:
          if (c == facts_.fence) {
            ++facts_.run;
          } else {
            shape_ = Shape::after;
            after_run(piece.substr(i, 1));
          }
          break;
        case Shape::after:
          break;
      }
    }
    if (shape_ == Shape::after && facts_.fence && i < piece.size()) after_run(piece.substr(i));
  }

  void after_run(std::string_view rest) {
    if (facts_.only_blanks_after &&
        std::any_of(rest.begin(), rest.end(), [](char c) { return !is_blank_byte(c); })) {
      facts_.only_blanks_after = false;
    }
    if (rest.find('`') != std::string_view::npos) facts_.backtick_after = true;
  }

  void characters(std::string_view piece) {
    size_t i = 0;
    if (!carry_.empty()) {
      const size_t had = carry_.size();
      text::CharAt c = text::char_at(carry_);
      while (c.cut && i < piece.size()) {
        carry_ += piece[i++];
        c = text::char_at(carry_);
      }
      if (c.cut) return;
      i = c.len - had;
      const std::string ch = carry_.substr(0, c.len);
      carry_.clear();
      on_char(ch, c, carry_at_);
    }
    while (i < piece.size() && key_phase_ != KeyPhase::done) {
      const std::string_view rest = piece.substr(i);
      const text::CharAt c = text::char_at(rest);
      if (c.cut) {
        carry_.assign(rest);
        carry_at_ = at_ + i;
        return;
      }
      on_char(rest.substr(0, c.len), c, at_ + i);
      i += c.len;
    }
  }

  void on_char(std::string_view ch, const text::CharAt& c, uint64_t at) {
    const char b = ch.size() == 1 ? ch[0] : 0;
    switch (key_phase_) {
      case KeyPhase::lead:
        if (c.space) return;
        if (b == '-') {
          key_phase_ = KeyPhase::dashes;
          return;
        }
        key_phase_ = KeyPhase::key;
        return key_char(b, c);
      case KeyPhase::dashes:
        if (b == '-') return;
        if (c.space) {
          key_phase_ = KeyPhase::lead_after_dashes;
          return;
        }
        key_phase_ = KeyPhase::key;
        return key_char(b, c);
      case KeyPhase::lead_after_dashes:
        if (c.space) return;
        key_phase_ = KeyPhase::key;
        return key_char(b, c);
      case KeyPhase::key:
        return key_char(b, c);
      case KeyPhase::value:
        return value_char(b, c, at, at + ch.size());
      case KeyPhase::done:
        return;
    }
  }

  // The key: only the four names count, so a key that can no longer be one
  // of them ends the work on the line.
  void key_char(char b, const text::CharAt& c) {
    if (b == ':') {
      for (size_t k = 0; k < kKeyCount; ++k) {
        if (key_text_ == kKeyNames[k]) {
          key_ = static_cast<IdentityKey>(k);
          key_phase_ = KeyPhase::value;
          return;
        }
      }
      key_phase_ = KeyPhase::done;
      return;
    }
    if (b == '*' || b == '_') return;
    if (c.space) {
      blank_after_key_ = !key_text_.empty();
      return;
    }
    if (blank_after_key_ || b == 0 || static_cast<unsigned char>(b) >= 0x80 || key_text_.size() >= 11) {
      key_phase_ = KeyPhase::done;
      return;
    }
    key_text_ += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
  }

  // The value: the stars that open it go, blanks around it go, and stars
  // that end it (before the blanks that end the line) go.
  void value_char(char b, const text::CharAt& c, uint64_t at, uint64_t end) {
    if (leading_stars_) {
      if (b == '*') return;
      leading_stars_ = false;
    }
    if (c.space) {
      if (star_pending_) blank_after_star_ = true;
      return;
    }
    if (!value_begin_) value_begin_ = at;
    if (b == '*') {
      if (star_pending_ && blank_after_star_) value_end_ = std::max(value_end_, star_end_);
      star_pending_ = true;
      blank_after_star_ = false;
      star_end_ = end;
      return;
    }
    value_end_ = end;
    star_pending_ = false;
    blank_after_star_ = false;
  }

  bool keyed_;
  LineFacts facts_;
  uint64_t at_ = 0;
  bool seen_any_ = false;
  std::string tail_;
  Shape shape_ = Shape::lead;
  int comment_ = 0;
  std::string carry_;
  uint64_t carry_at_ = 0;
  KeyPhase key_phase_ = KeyPhase::lead;
  std::string key_text_;
  bool blank_after_key_ = false;
  IdentityKey key_ = kName;
  bool leading_stars_ = true;
  std::optional<uint64_t> value_begin_;
  uint64_t value_end_ = 0;
  bool star_pending_ = false;
  bool blank_after_star_ = false;
  uint64_t star_end_ = 0;
};

// Walks the lines of a source, handing each one's facts to `visit`, and
// answers the size of the source. With `utf8`, every block goes through it
// as well, and the walk stops at the first block that is not UTF-8.
Result<uint64_t> scan_lines(const Source& src, bool keyed, text::Utf8Stream* utf8,
                            const std::function<void(const LineFacts&)>& visit) {
  LineScanner line(keyed);
  line.start(0);
  uint64_t base = 0;
  uint64_t line_begin = 0;
  char last = 0;
  auto read = src.read_at(0, [&](std::string_view block) {
    if (utf8 && !utf8->feed(block)) return false;
    size_t i = 0;
    while (i < block.size()) {
      const size_t nl = block.find('\n', i);
      const size_t stop = nl == std::string_view::npos ? block.size() : nl;
      if (stop > i) {
        line.feed(block.substr(i, stop - i));
        last = block[stop - 1];
      }
      if (nl == std::string_view::npos) break;
      const uint64_t at = base + nl;
      visit(line.finish(at > line_begin && last == '\r' ? at - 1 : at, at + 1));
      line_begin = at + 1;
      last = 0;
      line.start(line_begin);
      i = nl + 1;
    }
    base += block.size();
    return true;
  });
  if (!read) return std::move(read).take_err();
  if (base > line_begin) visit(line.finish(base, base));
  return base;
}

// The line that counts for each key, and the first lines of the text (where
// new lines go).
struct IdentityLines {
  bool utf8 = true;
  uint64_t size = 0;
  std::array<std::optional<LineFacts>, kKeyCount> line;
  std::vector<LineFacts> first;
};

Result<IdentityLines> find_identity_lines(const Source& src, bool need_utf8) {
  IdentityLines found;
  // First pass: the lines that could end a comment or a fence. Of the
  // closing fences of one character, only those longer than every later one
  // can answer whether an opening fence is closed: a fence is closed when
  // the first of them below it is at least as long.
  std::array<std::vector<std::pair<uint64_t, uint64_t>>, 2> closing;
  std::optional<uint64_t> last_comment_end;
  text::Utf8Stream utf8;
  auto size = scan_lines(src, false, need_utf8 ? &utf8 : nullptr, [&](const LineFacts& l) {
    if (l.comment_closes) last_comment_end = l.span.begin;
    if (l.fence && l.fence_closes(l.fence, 3)) {
      auto& longer = closing[l.fence == '~'];
      while (!longer.empty() && longer.back().second <= l.run) longer.pop_back();
      longer.emplace_back(l.span.begin, l.run);
    }
  });
  if (!size) return std::move(size).take_err();
  if (need_utf8 && !utf8.finish()) {
    found.utf8 = false;
    return found;
  }
  found.size = *size;

  // Second pass: the lines themselves.
  std::array<size_t, 2> next_closing = {0, 0};
  const auto closed_below = [&](const LineFacts& l) {
    const auto& longer = closing[l.fence == '~'];
    size_t& i = next_closing[l.fence == '~'];
    while (i < longer.size() && longer[i].first <= l.span.begin) ++i;
    return i < longer.size() && longer[i].second >= l.run;
  };
  enum class In { text, comment, fence } in = In::text;
  char fence = 0;
  uint64_t fence_length = 0;
  auto read = scan_lines(src, true, nullptr, [&](const LineFacts& l) {
    if (found.first.size() < 3) found.first.push_back(l);
    switch (in) {
      case In::comment:
        if (l.comment_closes) in = In::text;
        return;
      case In::fence:
        if (l.fence_closes(fence, fence_length)) in = In::text;
        return;
      case In::text:
        break;
    }
    if (l.comment_opens) {
      if (l.comment_closes) return;
      if (last_comment_end && *last_comment_end > l.span.begin) {
        in = In::comment;
        return;
      }
    } else if (l.fence_opens() && closed_below(l)) {
      in = In::fence;
      fence = l.fence;
      fence_length = l.run;
      return;
    }
    if (!l.key) return;
    auto& counts = found.line[*l.key];
    if (l.has_value() || !counts) counts = l;
  });
  if (!read) return std::move(read).take_err();
  // The text changed between the passes: what the first one found no longer
  // says where things close.
  if (*read != found.size) return err(std::string(kChanged));
  return found;
}

Result<std::optional<IdentityFileFields>> read_identity(const Source& src, bool need_utf8) {
  auto found = find_identity_lines(src, need_utf8);
  if (!found) return std::move(found).take_err();
  if (!found->utf8) return std::optional<IdentityFileFields>();
  std::array<std::optional<std::string>, kKeyCount> values;
  for (size_t k = 0; k < kKeyCount; ++k) {
    const auto& line = found->line[k];
    if (!line || !line->has_value()) continue;
    auto value = read_range(src, line->value_begin, line->value_end);
    if (!value) return std::move(value).take_err();
    values[k] = std::move(*value);
  }
  IdentityFileFields f{std::move(values[kName]), std::move(values[kEmoji]), std::move(values[kDescription]),
                       std::move(values[kAvatar])};
  if (!f.name && !f.emoji && !f.description) return std::optional<IdentityFileFields>();
  return std::optional<IdentityFileFields>(std::move(f));
}

// Writes the edited text to `out`, piece by piece: the name, emoji and
// description lines set to the given values in the short form's spelling
// (see edit_identity_text), every other byte copied as it is.
Status write_edited(const Source& src, const IdentityLines& found, std::string_view name,
                    const std::optional<std::string>& emoji, const std::optional<std::string>& description,
                    const std::function<Status(std::string_view)>& out) {
  const uint64_t size = found.size;
  const auto byte_at = [&](uint64_t at) -> Result<char> {
    auto b = read_range(src, at, at + 1);
    if (!b) return std::move(b).take_err();
    return (*b)[0];
  };

  // The edit as a list of splices into the old text: a line's text
  // replaced, a line removed, a new line inserted. Everything between them
  // is copied as it is.
  struct Splice {
    uint64_t at;
    int order;  // among splices at one offset: new lines first, in key order, then their blank, then the rest
    uint64_t erase;
    std::string text;
    bool open_end;  // a new line after a last line without a line break
  };
  std::vector<Splice> splices;

  struct Field {
    IdentityKey key;
    std::string_view label;
    std::optional<std::string> value;
    // Where the field's line is, once known: the offsets just before and
    // just after it in the old text (the same offset for a new line).
    std::optional<uint64_t> before, after;
  };
  std::array<Field, 3> fields = {Field{kName, "Name", std::string(name), {}, {}},
                                 Field{kEmoji, "Emoji", emoji, {}, {}},
                                 Field{kDescription, "Description", description, {}, {}}};
  const auto written = [](const Field& f) { return "- " + std::string(f.label) + ": " + one_line(*f.value); };

  // Values go into the lines that count; a line whose value is gone goes.
  for (auto& f : fields) {
    const auto& line = found.line[f.key];
    if (!line) continue;
    const LineSpan& span = line->span;
    f.before = span.begin;
    f.after = span.end;
    if (f.value) {
      splices.push_back({span.begin, 9, span.body_end - span.begin, written(f), false});
    } else {
      splices.push_back({span.begin, 9, span.end - span.begin, {}, false});
    }
  }

  // A missing line goes next to its neighbours in the short form's order,
  // else below a leading title, set apart from the text that follows.
  for (size_t k = 0; k < fields.size(); ++k) {
    Field& f = fields[k];
    if (f.before || !f.value) continue;
    std::optional<uint64_t> pos;
    for (size_t j = k; !pos && j-- > 0;) pos = fields[j].after;
    for (size_t j = k + 1; !pos && j < fields.size(); ++j) pos = fields[j].before;
    bool separate = false;
    if (!pos) {
      uint64_t p = 0;
      if (!found.first.empty() && found.first[0].first == '#') {
        p = found.first[0].span.end;
        if (p < size && found.first.size() > 1 && found.first[1].blank) p = found.first[1].span.end;
      }
      pos = p;
      for (const auto& l : found.first) {
        if (l.span.begin == p && p < size) separate = !l.blank;
      }
    }
    // The new line ends the way the line before it does. At the end of a
    // text whose last line has no line break, the new line ends the text as
    // that line did, and a break goes before it (when the text written so
    // far does not end with one).
    std::string line = written(f);
    bool open_end = false;
    if (*pos == size && size > 0) {
      auto last = byte_at(size - 1);
      if (!last) return std::move(last).take_err();
      open_end = *last != '\n';
    }
    if (*pos == 0) {
      line += "\n";
    } else if (!open_end) {
      bool crlf = false;
      if (*pos >= 2) {
        auto b = byte_at(*pos - 2);
        if (!b) return std::move(b).take_err();
        crlf = *b == '\r';
      }
      line += crlf ? "\r\n" : "\n";
    }
    splices.push_back({*pos, static_cast<int>(k), 0, std::move(line), open_end});
    if (separate) splices.push_back({*pos, 3, 0, "\n", false});
    f.before = f.after = *pos;
  }

  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.at != b.at ? a.at < b.at : a.order < b.order;
  });
  char last = 0;
  bool any = false;
  const auto emit = [&](std::string_view piece) -> Status {
    if (piece.empty()) return {};
    last = piece.back();
    any = true;
    return out(piece);
  };
  uint64_t copied = 0;
  for (const auto& sp : splices) {
    if (auto c = copy_range(src, copied, sp.at, emit); !c) return c;
    if (sp.open_end && any && last != '\n') {
      if (auto e = emit("\n"); !e) return e;
    }
    if (auto e = emit(sp.text); !e) return e;
    copied = sp.at + sp.erase;
  }
  return copy_range(src, copied, size, emit);
}

}  // namespace

bool is_workspace_file_name(std::string_view name) {
  for (auto f : WORKSPACE_FILE_NAMES) {
    if (f == name) return true;
  }
  return false;
}

std::string workspace_template(std::string_view file, std::string_view name,
                               const std::optional<std::string>& emoji) {
  if (file == "IDENTITY.md") {
    std::string s = "# IDENTITY.md - Agent Identity\n\n- Name: " + one_line(name) + "\n";
    if (emoji) s += "- Emoji: " + one_line(*emoji) + "\n";
    s += "- Description:\n\n## 基础信息\n- Role:\n- Expertise:\n- Goals:\n";
    return s;
  }
  if (file == "SOUL.md") return std::string(kSoul);
  if (file == "AGENTS.md") return std::string(kAgents);
  if (file == "USER.md") return std::string(kUser);
  return std::string(kMemory);
}

std::string identity_text(std::string_view name, const std::optional<std::string>& emoji,
                          const std::optional<std::string>& description) {
  std::string s = "# Agent Identity\n\n- Name: " + one_line(name) + "\n";
  if (emoji) s += "- Emoji: " + one_line(*emoji) + "\n";
  if (description) s += "- Description: " + one_line(*description) + "\n";
  return s;
}

std::optional<IdentityFileFields> parse_identity_text(std::string_view text) {
  auto read = read_identity(TextSource(text), false);
  return read ? std::move(*read) : std::nullopt;
}

std::string edit_identity_text(std::string_view text, std::string_view name, const std::optional<std::string>& emoji,
                               const std::optional<std::string>& description) {
  const TextSource src(text);
  auto found = find_identity_lines(src, false);
  std::string out;
  out.reserve(text.size() + 64);
  // A text in memory cannot fail to be read.
  if (found) {
    (void)write_edited(src, *found, name, emoji, description, [&](std::string_view piece) -> Status {
      out.append(piece);
      return {};
    });
  }
  return out;
}

std::optional<IdentityFileFields> parse_identity_file(const std::string& workspace_dir) {
  auto opened = fs::open_file_if_exists(file_path(workspace_dir, "IDENTITY.md"));
  if (!opened || !*opened) return std::nullopt;
  const fs::UniqueFd fd(**opened);
  auto read = read_identity(FileSource(fd.fd), true);
  return read ? std::move(*read) : std::nullopt;
}

Status write_identity_file(const std::string& workspace_dir, std::string_view name,
                           const std::optional<std::string>& emoji,
                           const std::optional<std::string>& description) {
  const std::string path = file_path(workspace_dir, "IDENTITY.md");
  std::lock_guard hold(fs::lock_for(path));
  if (auto w = fs::write_file_creating_dirs(path, identity_text(name, emoji, description)); !w) {
    return err("更新 IDENTITY.md 失败: " + w.error());
  }
  return {};
}

Status update_identity_file(const std::string& workspace_dir, std::string_view name,
                            const std::optional<std::string>& emoji,
                            const std::optional<std::string>& description) {
  const std::string path = file_path(workspace_dir, "IDENTITY.md");
  std::lock_guard hold(fs::lock_for(path));
  auto opened = fs::open_file_if_exists(path);
  // A file that cannot be read may hold anything: it is not replaced.
  if (!opened) return err("更新 IDENTITY.md 失败: " + opened.error());
  if (!*opened) {
    if (auto w = fs::write_file_creating_dirs(path, identity_text(name, emoji, description)); !w) {
      return err("更新 IDENTITY.md 失败: " + w.error());
    }
    return {};
  }
  // The file goes through to its replacement as it is read: only the
  // identity lines are made anew, so the cost does not grow with the file.
  const fs::UniqueFd fd(**opened);
  const FileSource src(fd.fd);
  auto found = find_identity_lines(src, false);
  if (!found) return err("更新 IDENTITY.md 失败: " + found.error());
  auto w = fs::write_file_creating_dirs_streamed(path, [&](const std::function<Status(std::string_view)>& write) {
    return write_edited(src, *found, name, emoji, description, write);
  });
  if (!w) return err("更新 IDENTITY.md 失败: " + w.error());
  return {};
}

Status create_workspace_files(const std::string& workspace_dir, std::string_view name,
                              const std::optional<std::string>& emoji) {
  // An empty folder text would put the files at the root of the file system.
  if (workspace_dir.empty()) return err("创建工作区目录失败: 工作区目录为空");
  // Only "nothing there" is a folder to make. A path whose state cannot be
  // read (a loop of links, a name too long) is not taken for one that is
  // there: the agent would be stored with no folder and no files.
  if (auto there = fs::entry_exists(workspace_dir); !there) {
    return err("创建工作区目录失败: " + there.error());
  } else if (!*there) {
    if (auto made = gateway::create_gateway_dirs(workspace_dir); !made) return err("创建工作区目录失败: " + made.error());
  } else if (!fs::is_dir_stat(workspace_dir)) {
    return err("创建工作区目录失败: " + fs::os_error_text(ENOTDIR));
  }
  for (auto file : WORKSPACE_FILE_NAMES) {
    const std::string path = file_path(workspace_dir, file);
    std::lock_guard hold(fs::lock_for(path));
    auto there = fs::entry_exists(path);
    if (!there) return err("创建 " + std::string(file) + " 失败: " + there.error());
    if (*there) continue;
    if (auto w = fs::write_file_creating_dirs(path, workspace_template(file, name, emoji)); !w) {
      return err("创建 " + std::string(file) + " 失败: " + w.error());
    }
  }
  return {};
}

json::Ordered list_workspace_files(const std::string& workspace_dir, std::string_view shown_dir,
                                   void (*warn)(std::string_view file, std::string_view error)) {
  json::Ordered files = json::Ordered::array();
  for (auto file : WORKSPACE_FILE_NAMES) {
    json::Ordered e = json::Ordered::object();
    e["filename"] = file;
    std::string content;
    bool exists = false;
    auto r = fs::read_file_if_exists(file_path(workspace_dir, file));
    if (!r) {
      warn(file, r.error());
    } else if (*r) {
      if (text::is_valid_utf8(**r)) {
        content = std::move(**r);
        exists = true;
      } else {
        warn(file, "stream did not contain valid UTF-8");
      }
    }
    e["content"] = std::move(content);
    e["exists"] = exists;
    files.push_back(std::move(e));
  }
  json::Ordered out = json::Ordered::object();
  out["workspace_dir"] = shown_dir;
  out["files"] = std::move(files);
  return out;
}

Status save_workspace_file(const std::string& workspace_dir, std::string_view filename,
                           std::string_view content) {
  const std::string path = file_path(workspace_dir, filename);
  std::lock_guard hold(fs::lock_for(path));
  if (auto w = fs::write_file_creating_dirs(path, content); !w) return err("写入文件失败: " + w.error());
  return {};
}

}  // namespace marlune::agents
