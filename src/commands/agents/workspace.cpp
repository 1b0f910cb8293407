#include "commands/agents/workspace.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/fs.hpp"
#include "gateway/paths.hpp"
#include "core/text.hpp"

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

std::string strip_stars(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && v[b] == '*') ++b;
  while (e > b && v[e - 1] == '*') --e;
  return std::string(v.substr(b, e - b));
}

// The key and value of an identity line ("- Name: Ada", "**Name:** Ada",
// "- **Name**: Ada"...): the key lower-cased without its marks, the value
// trimmed. Nothing for a line without a colon.
struct KeyedLine {
  std::string key;
  std::string value;
};
std::optional<KeyedLine> keyed_line(std::string_view raw) {
  std::string line = text::trim(raw);
  size_t dashes = 0;
  while (dashes < line.size() && line[dashes] == '-') ++dashes;
  line = text::trim(std::string_view(line).substr(dashes));
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string key;
  for (char c : std::string_view(line).substr(0, colon)) {
    if (c != '*' && c != '_') key += c;
  }
  return KeyedLine{text::lower_utf8(text::trim(key)),
                   text::trim(strip_stars(std::string_view(line).substr(colon + 1)))};
}

// ---------------------------------------------------------------------------
// The identity lines of a file
//
// Only lines of the text itself count. An HTML comment (a line opening with
// "<!--", up to the line holding "-->"), a fenced code block (``` or ~~~, up
// to a closing fence of the same kind at least as long), each running to the
// end of the file when it is not closed, and a front matter at the very top
// ("---" up to "---" or "...") hold
// templates, examples and notes, not the agent's name: they are neither read
// nor rewritten, and each of their lines stays as it is.
//
// Of the lines of one key (name, emoji, description, avatar), the one that
// counts is the last one holding a value: the one the list has always shown
// (a name line in a later section such as "## Mine" was already the name the
// list showed, so a rename rewrites that line and shows). When no line of the
// key holds a value, the first line of the key counts (a template's empty
// "- Description:" is filled in place). The reader reads the value of that
// line and the editor rewrites that line; both find it here.

// One line: its text [begin, body_end) and its line break [body_end, end),
// "\n" or "\r\n", or nothing on a last line without one.
struct LineSpan {
  size_t begin = 0;
  size_t body_end = 0;
  size_t end = 0;
};

LineSpan line_at(std::string_view text, size_t begin) {
  const size_t nl = text.find('\n', begin);
  if (nl == std::string_view::npos) return {begin, text.size(), text.size()};
  size_t body_end = nl;
  if (body_end > begin && text[body_end - 1] == '\r') --body_end;
  return {begin, body_end, nl + 1};
}

std::string_view body_of(std::string_view text, const LineSpan& l) {
  return text.substr(l.begin, l.body_end - l.begin);
}

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool only_blanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The length of the run of `c` that `s` starts with.
size_t run_of(std::string_view s, char c) {
  size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

// Where a front matter at the top ends (the offset after its closing line),
// or 0 when the text does not open with one. A "---" with no closing line is
// a plain rule, not a front matter.
size_t front_matter_end(std::string_view text) {
  const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  LineSpan l = line_at(text, start);
  const std::string_view first = body_of(text, l);
  if (!first.starts_with("---") || !only_blanks(first.substr(3))) return 0;
  while (l.end < text.size()) {
    l = line_at(text, l.end);
    const std::string_view b = body_of(text, l);
    if ((b.starts_with("---") || b.starts_with("...")) && only_blanks(b.substr(3))) return l.end;
  }
  return 0;
}

// Walks the lines of a text, telling each one that is part of the text from
// one inside a comment, a fenced code block or the front matter.
class LineWalker {
 public:
  explicit LineWalker(std::string_view text) : text_(text), front_matter_end_(front_matter_end(text)) {}

  // The next line and whether it is text; false after the last line.
  bool next(LineSpan& line, bool& text_line) {
    if (pos_ >= text_.size()) return false;
    line = line_at(text_, pos_);
    pos_ = line.end;
    text_line = false;
    const std::string_view body = body_of(text_, line);
    if (line.begin < front_matter_end_) return true;
    if (in_comment_) {
      in_comment_ = body.find("-->") == std::string_view::npos;
      return true;
    }
    const std::string_view s = skip_blanks(body);
    if (fence_ != 0) {
      const size_t n = run_of(s, fence_);
      if (n >= fence_length_ && only_blanks(s.substr(n))) fence_ = 0;
      return true;
    }
    if (s.starts_with("<!--")) {
      in_comment_ = s.find("-->") == std::string_view::npos;
      return true;
    }
    for (const char c : {'`', '~'}) {
      const size_t n = run_of(s, c);
      // A run of backticks followed by another backtick on the line is code
      // within the line, not a fence.
      if (n >= 3 && (c == '~' || s.substr(n).find('`') == std::string_view::npos)) {
        fence_ = c;
        fence_length_ = n;
        return true;
      }
    }
    text_line = true;
    return true;
  }

 private:
  std::string_view text_;
  size_t front_matter_end_;
  size_t pos_ = 0;
  bool in_comment_ = false;
  char fence_ = 0;
  size_t fence_length_ = 0;
};

enum IdentityKey : size_t { kName, kEmoji, kDescription, kAvatar, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {"name", "emoji", "description", "avatar"};

// The line that counts for each key, and the value it holds ("" for none).
struct IdentityLines {
  std::array<std::optional<LineSpan>, kKeyCount> line;
  std::array<std::string, kKeyCount> value;
};

IdentityLines find_identity_lines(std::string_view text) {
  IdentityLines found;
  LineWalker walk(text);
  LineSpan span;
  bool text_line = false;
  while (walk.next(span, text_line)) {
    if (!text_line) continue;
    auto kl = keyed_line(body_of(text, span));
    if (!kl) continue;
    for (size_t k = 0; k < kKeyCount; ++k) {
      if (kl->key != kKeyNames[k]) continue;
      if (!kl->value.empty()) {
        found.line[k] = span;
        found.value[k] = std::move(kl->value);
      } else if (!found.line[k]) {
        found.line[k] = span;
      }
      break;
    }
  }
  return found;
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
  IdentityLines found = find_identity_lines(text);
  const auto value = [&](IdentityKey k) -> std::optional<std::string> {
    if (found.value[k].empty()) return std::nullopt;
    return std::move(found.value[k]);
  };
  IdentityFileFields f{value(kName), value(kEmoji), value(kDescription), value(kAvatar)};
  if (!f.name && !f.emoji && !f.description) return std::nullopt;
  return f;
}

std::string edit_identity_text(std::string_view text, std::string_view name, const std::optional<std::string>& emoji,
                               const std::optional<std::string>& description) {
  const IdentityLines found = find_identity_lines(text);

  // The edit as a list of splices into the old text: a line's text
  // replaced, a line removed, a new line inserted. Everything between them
  // is copied as it is.
  struct Splice {
    size_t at;
    int order;  // among splices at one offset: new lines first, in key order, then their blank, then the rest
    size_t erase;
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
    std::optional<size_t> before, after;
  };
  std::array<Field, 3> fields = {Field{kName, "Name", std::string(name), {}, {}},
                                 Field{kEmoji, "Emoji", emoji, {}, {}},
                                 Field{kDescription, "Description", description, {}, {}}};
  const auto written = [](const Field& f) { return "- " + std::string(f.label) + ": " + one_line(*f.value); };

  // Values go into the lines that count; a line whose value is gone goes.
  for (auto& f : fields) {
    const auto& line = found.line[f.key];
    if (!line) continue;
    f.before = line->begin;
    f.after = line->end;
    if (f.value) {
      splices.push_back({line->begin, 9, line->body_end - line->begin, written(f), false});
    } else if (line->begin == 0 && front_matter_end(text.substr(line->end)) != 0) {
      // Without its first line the text would open with a front matter and
      // hide what follows: the line stays, without a value.
      splices.push_back({0, 9, line->body_end, "- " + std::string(f.label) + ":", false});
    } else {
      splices.push_back({line->begin, 9, line->end - line->begin, {}, false});
    }
  }

  // A missing line goes next to its neighbours in the short form's order,
  // else below a leading title (after a front matter), set apart from the
  // text that follows.
  for (size_t k = 0; k < fields.size(); ++k) {
    Field& f = fields[k];
    if (f.before || !f.value) continue;
    std::optional<size_t> pos;
    for (size_t j = k; !pos && j-- > 0;) pos = fields[j].after;
    for (size_t j = k + 1; !pos && j < fields.size(); ++j) pos = fields[j].before;
    bool separate = false;
    if (!pos) {
      size_t p = front_matter_end(text);
      if (p < text.size()) {
        const LineSpan title = line_at(text, p);
        if (body_of(text, title).starts_with("#")) {
          p = title.end;
          if (p < text.size()) {
            const LineSpan next = line_at(text, p);
            if (text::trim(body_of(text, next)).empty()) p = next.end;
          }
        }
      }
      pos = p;
      separate = p < text.size() && !text::trim(body_of(text, line_at(text, p))).empty();
    }
    // The new line ends the way the line before it does. At the end of a
    // text whose last line has no line break, the new line ends the text as
    // that line did, and a break goes before it (when the text written so
    // far does not end with one).
    std::string line = written(f);
    const bool open_end = *pos == text.size() && !text.empty() && text.back() != '\n';
    if (*pos == 0) line += "\n";
    else if (!open_end) line += *pos >= 2 && text[*pos - 2] == '\r' ? "\r\n" : "\n";
    splices.push_back({*pos, static_cast<int>(k), 0, std::move(line), open_end});
    if (separate) splices.push_back({*pos, 3, 0, "\n", false});
    f.before = f.after = *pos;
  }

  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.at != b.at ? a.at < b.at : a.order < b.order;
  });
  std::string out;
  out.reserve(text.size() + 64);
  size_t copied = 0;
  for (const auto& sp : splices) {
    out.append(text.substr(copied, sp.at - copied));
    if (sp.open_end && !out.empty() && out.back() != '\n') out += '\n';
    out += sp.text;
    copied = sp.at + sp.erase;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<IdentityFileFields> parse_identity_file(const std::string& workspace_dir) {
  auto r = fs::read_file_if_exists(file_path(workspace_dir, "IDENTITY.md"));
  if (!r || !*r || !text::is_valid_utf8(**r)) return std::nullopt;
  return parse_identity_text(**r);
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
  auto old = fs::read_file_if_exists(path);
  // A file that cannot be read may hold anything: it is not replaced.
  if (!old) return err("更新 IDENTITY.md 失败: " + old.error());
  const std::string next =
      *old ? edit_identity_text(**old, name, emoji, description) : identity_text(name, emoji, description);
  if (auto w = fs::write_file_creating_dirs(path, next); !w) return err("更新 IDENTITY.md 失败: " + w.error());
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
