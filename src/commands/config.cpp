/*
 * Reads and edits the gateway's JSON config file and a shell-style env file in the gateway home
 * folder, and answers the app commands built on them. Config edits go through
 * edit_gateway_config_if: it takes the per-path file lock, reads the file, and reuses the LastEdit
 * document when the bytes on disk equal its text. It then runs the caller's edit, writes the
 * result back, and keeps it for the next edit only when it reads back. JSON pointer helpers
 * address values inside the document. Env file edits also run under the file lock, line by line,
 * and the token commands share get_or_create_gateway_token.
 */
#include "commands/config.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace marlune::config {
namespace {

// Log target used by every log call in this file.
constexpr std::string_view kLog = "marlune::commands::config";
// Shared by the config reader and both env file readers, so every UTF-8 failure reports the same
// text.
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// ---------------------------------------------------------------------------
// JSON pointers

// The steps of an RFC 6901 pointer; nullopt for a text that is not one.
std::optional<std::vector<std::string>> pointer_steps(const std::string& pointer) {
  std::vector<std::string> steps;
  // An empty pointer names the whole document, so it gives zero steps rather than nullopt.
  if (pointer.empty()) return steps;
  // Any other text must begin with "/"; "a/b" is refused.
  if (pointer[0] != '/') return std::nullopt;
  size_t start = 1;
  while (true) {
    size_t end = pointer.find('/', start);
    // With no further "/", the rest of the text is the last step; "/a/" therefore yields ["a",
    // ""].
    std::string raw = pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string step;
    for (size_t i = 0; i < raw.size(); ++i) {
      // "~1" decodes to "/" and "~0" to "~", each using two characters; a "~" before anything
      // else, or at the end, is kept as is. Example: "/a~1b/c~0" gives ["a/b", "c~"].
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        step += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        step += raw[i];
      }
    }
    steps.push_back(std::move(step));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return steps;
}

// Inverse of the step decoding, used to rebuild the walked pointer for error texts: "a/b" becomes
// "a~1b" and "c~" becomes "c~0".
std::string escape_step(const std::string& step) {
  std::string out;
  for (char c : step) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<size_t> array_index(const std::string& step) {
  // Only plain decimals without a leading zero pass: "0" and "12" give 0 and 12, while "", "01",
  // "-1" and "1a" give nullopt.
  if (step.empty() || (step.size() > 1 && step[0] == '0')) return std::nullopt;
  size_t v = 0;
  auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), v);
  // from_chars also fails on values too large for size_t, and the end check refuses trailing text.
  if (ec != std::errc() || p != step.data() + step.size()) return std::nullopt;
  return v;
}

std::string not_an_object_text(const std::string& pointer) {
  // The empty pointer is the root, so the message names the root instead of an empty path.
  if (pointer.empty()) return "修改配置失败: 配置文件的根不是 JSON 对象";
  return "修改配置失败: " + pointer + " 不是 JSON 对象";
}

// ---------------------------------------------------------------------------
// Document

Status write_config_unlocked(const std::string& path, const json::Value& doc) {
  // Callers must already hold fs::lock_for(path); serialization errors come back as an error
  // status instead of escaping as exceptions.
  std::string text;
  try {
    text = json::pretty(doc);
  } catch (const std::exception& e) {
    return err(std::string("序列化配置失败: ") + e.what());
  }
  if (auto w = fs::write_secret_file(path, text); !w) return err("写入配置文件失败: " + w.error());
  return {};
}

Result<json::Value> parse_config_text(const std::string& text) {
  // The strict reader refuses every invalid byte too, so the separate UTF-8
  // check is only needed to tell which of the two failures it was.
  auto parsed = json::parse(text);
  if (!parsed) {
    if (!text::is_valid_utf8(text)) return err(std::string("读取配置文件失败: ") + kInvalidUtf8);
    return err("解析配置文件失败: " + parsed.error());
  }
  return std::move(parsed).value();
}

Result<json::Value> read_config_at(const std::string& path) {
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return err("读取配置文件失败: " + raw.error());
  // A missing file is not an error: it reads as an empty object.
  if (!raw->has_value()) return json::Value::object();
  return parse_config_text(**raw);
}

// The document of the last edit, with the exact text it was written as.
// Marlune edits the document often and, between two of its own edits, the
// file seldom changes; when the next edit finds the very same bytes on disk
// it starts from this value instead of parsing the file again. Any other
// bytes (the gateway or the user changed the file) are parsed as usual. Only
// a value equal to what reading its text gives is kept, so an edit always
// starts from the value the file holds. One document is kept; an edit takes
// it out while it runs, so a failed or interrupted edit leaves nothing
// behind.
class LastEdit {
 public:
  // Reuse needs all three to match: the path, the exact text written, and the document that text
  // came from.
  struct Kept {
    std::string path;
    std::string text;
    json::Value doc;
  };

  // Empties the slot under the mutex, so two edits running at once can never both start from the
  // same value; the caller then owns what it got.
  std::optional<Kept> take() {
    std::lock_guard lock(mutex_);
    std::optional<Kept> kept;
    kept.swap(kept_);
    return kept;
  }

  // The replaced document is disposed after the mutex is released, so the disposal does not hold
  // up take() in another edit.
  void keep(Kept fresh) {
    std::optional<Kept> old;
    {
      std::lock_guard lock(mutex_);
      old.swap(kept_);
      kept_ = std::move(fresh);
    }
    if (old) json::dispose(old->doc);
  }

 private:
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

LastEdit& last_edit() {
  static LastEdit* kept = new LastEdit;  // never destroyed: edits may run while the program exits
  return *kept;
}

// Copy of a document for the log, with every text under a secret-looking key
// replaced by "****".
bool is_secret_key(const std::string& key) {
  // Case-insensitive substring match: "apiKey", "AUTH_TOKEN" and "passwordHash" all count, and so
  // does any key merely containing "key", such as "monkey".
  std::string lower;
  for (unsigned char c : key) lower += static_cast<char>(std::tolower(c));
  for (const char* word : {"key", "token", "secret", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Once a key matches, every string below it is masked, including inside nested arrays and objects;
// numbers and booleans stay as they are. Example: {"auth":{"apiKey":"x","n":3}} shows apiKey as
// "****" and keeps n at 3.
void mask_for_log(json::Value& v, bool under_secret) {
  if (v.is_string()) {
    if (under_secret) v = "****";
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) mask_for_log(it.value(), under_secret || is_secret_key(it.key()));
  } else if (v.is_array()) {
    for (auto& e : v) mask_for_log(e, under_secret);
  }
}

// ---------------------------------------------------------------------------
// Env file

std::vector<std::string> split_lines(const std::string& text) {
  // Splits on "\n" and drops one trailing "\r" per line, so CRLF text comes back as plain lines. A
  // final newline adds no empty line, and empty text gives no lines. Example: "a\r\nb\n" gives
  // ["a", "b"].
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Joins with "\n" and adds no trailing newline, so a file that ended in one loses it after
// split_lines and join_lines.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Lines match only in the form "export KEY=" with exactly one space; "KEY=" or "export  KEY=" are
// not recognized.
std::string env_prefix(const std::string& key) { return "export " + key + "="; }

std::optional<std::string> lookup_env_text(const std::string& text, const std::string& key) {
  // The first line whose trimmed text starts with the prefix wins; later lines for the same key
  // are ignored.
  const std::string prefix = env_prefix(key);
  for (const auto& line : split_lines(text)) {
    std::string t = text::trim(line);
    if (t.rfind(prefix, 0) != 0) continue;
    std::string_view v = t;
    while (v.substr(0, prefix.size()) == prefix) v.remove_prefix(prefix.size());
    // Any run of quotes is stripped from both ends, double quotes first and then single ones,
    // paired or not: "\"'v'\"" gives v, and "\"abc" gives abc.
    for (char q : {'"', '\''}) {
      while (!v.empty() && v.front() == q) v.remove_prefix(1);
      while (!v.empty() && v.back() == q) v.remove_suffix(1);
    }
    return std::string(v);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Gateway address and token

std::string percent_encode(std::string_view s) {
  // Keeps RFC 3986 unreserved characters and encodes every other byte as uppercase %XX; a space
  // becomes "%20" and "+" becomes "%2B".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The port named at the end of an address the page sends: nullopt when the
// part after the last ":" is not a plain decimal number (left alone); an
// error for a number outside the range of TCP ports.
Result<std::optional<int>> port_of_url(const std::string& url) {
  const size_t colon = url.rfind(':');
  std::string_view tail = colon == std::string::npos ? std::string_view(url) : std::string_view(url).substr(colon + 1);
  std::string_view digits = tail;
  // A single leading "+" is accepted, so ":+80" gives 80.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::optional<int>();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::optional<int>();
  }
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A uint64 overflow from from_chars is reported as an invalid port too, and the message quotes
  // the tail as sent, "+" included.
  if (ec != std::errc() || value < 1 || value > 65535) {
    return err("保存 Gateway 配置失败: 端口 " + std::string(tail) + " 无效，端口必须在 1 到 65535 之间");
  }
  return std::optional<int>(static_cast<int>(value));
}

const std::string* text_at(const json::Value& doc, const std::string& pointer) {
  // The returned pointer points into doc and stays valid only while that value is unchanged; null
  // when the value is absent or not a string.
  const json::Value* v = find_at_pointer(doc, pointer);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Folder and document

std::string get_gateway_home() {
  // Without a known home folder this falls back to the literal "~/.brimhold", which nothing here
  // expands.
  const auto home = shell::home_dir();
  if (!home) return "~/.brimhold";
  return *home + "/.brimhold";
}

std::string get_config_file_path() { return get_gateway_home() + "/brimhold.json"; }

std::string join_config_file_path() {
  // Adds a "/" only when the home text lacks one; this is the path every config read and write
  // below uses.
  std::string home = get_gateway_home();
  if (!home.empty() && home.back() != '/') home += '/';
  return home + "brimhold.json";
}

std::string get_env_file_path() { return get_gateway_home() + "/env"; }

// Reads without taking the file lock that writes and edits take.
Result<json::Value> read_gateway_config() { return read_config_at(join_config_file_path()); }

Status write_gateway_config(const json::Value& doc) {
  // Replaces the whole file with doc and leaves LastEdit as it is; a later edit reuses the kept
  // document only if the file's bytes still equal its text.
  const std::string path = join_config_file_path();
  std::lock_guard lock(fs::lock_for(path));
  return write_config_unlocked(path, doc);
}

Status edit_gateway_config_if(const std::function<Result<bool>(json::Value& doc)>& edit) {
  // If edit returns an error or false, nothing is written; true writes the changed document. The
  // file lock is held for the whole read, edit and write.
  const std::string path = join_config_file_path();
  std::lock_guard lock(fs::lock_for(path));
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return err("读取配置文件失败: " + raw.error());
  // A kept document that does not match the file is let go at the end, once
  // the edit is done: freeing it first slows down reading the new one.
  std::optional<LastEdit::Kept> kept = last_edit().take();
  const auto let_go = [&](json::Value& doc) {
    json::dispose(doc);
    if (kept) json::dispose(kept->doc);
  };
  // A missing file starts the edit from an empty object with text_size 0.
  json::Value doc = json::Value::object();
  size_t text_size = 0;
  if (raw->has_value()) {
    const std::string& text = **raw;
    text_size = text.size();
    // Reused only for the same path and byte-identical text; anything else is parsed fresh.
    if (kept && kept->path == path && kept->text == text) {
      doc = std::move(kept->doc);
      kept.reset();
    } else {
      auto parsed = parse_config_text(text);
      if (!parsed) {
        let_go(doc);
        return std::move(parsed).take_err();
      }
      doc = std::move(parsed).value();
    }
    raw->reset();  // the text is not needed any more
  }
  auto changed = edit(doc);
  if (!changed || !*changed) {
    // `edit` may have changed the value before it gave up or found nothing
    // to write, so the value is not kept for the next edit.
    let_go(doc);
    if (!changed) return std::move(changed).take_err();
    return {};
  }
  bool reads_back = false;
  std::string text;
  try {
    // json::pretty_settling sets reads_back, and the document is kept below only when it is set,
    // following the rule that the kept value must equal what reading its text gives.
    text = json::pretty_settling(doc, text_size, reads_back);
  } catch (const std::exception& e) {
    let_go(doc);
    return err(std::string("序列化配置失败: ") + e.what());
  }
  if (auto w = fs::write_secret_file(path, text); !w) {
    let_go(doc);
    return err("写入配置文件失败: " + w.error());
  }
  // A kept document that went unused because the file's bytes differed is disposed only now, after
  // the write.
  if (kept) json::dispose(kept->doc);
  if (reads_back) {
    last_edit().keep({path, std::move(text), std::move(doc)});
  } else {
    json::dispose(doc);
  }
  return {};
}

Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit) {
  // A successful Status edit always counts as a change, so the file is rewritten even if the
  // callback left the document untouched.
  return edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    if (auto s = edit(doc); !s) return std::move(s).take_err();
    return true;
  });
}

Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer) {
  // Returns the object at pointer and creates missing or null levels as empty objects. Example: on
  // {"gateway":{"port":1}}, "/gateway/auth" adds "auth":{} and returns it; on {"gateway":5} it
  // fails with a message naming /gateway and changes nothing. An existing last level that is
  // neither object nor null is refused too.
  const auto steps = pointer_steps(pointer);
  if (!steps) return err("修改配置失败: 无效的 JSON 路径 " + pointer);
  // First walk without changing anything, so that a refused level leaves the
  // document exactly as it was.
  const json::Value* cur = &doc;
  std::string walked;
  for (size_t i = 0;; ++i) {
    if (cur->is_null()) break;  // this level and everything below gets created
    if (!cur->is_object()) return err(not_an_object_text(walked));
    if (i == steps->size()) break;
    auto it = cur->find((*steps)[i]);
    if (it == cur->end()) break;
    cur = &*it;
    walked += "/" + escape_step((*steps)[i]);
  }
  // The second pass cannot fail: every level that already exists on the path was checked to be an
  // object, and operator[] inserts missing keys as null, which are then made objects.
  json::Value* node = &doc;
  if (node->is_null()) *node = json::Value::object();
  for (const auto& step : *steps) {
    json::Value& next = (*node)[step];
    if (next.is_null()) next = json::Value::object();
    node = &next;
  }
  return node;
}

Status set_at_pointer(json::Value& doc, const std::string& pointer, json::Value value) {
  const auto steps = pointer_steps(pointer);
  // The empty pointer is refused, so the root itself can never be replaced here.
  if (!steps || steps->empty()) return err("修改配置失败: 无效的 JSON 路径 " + pointer);
  // A raw "/" always separates steps, since "/" inside a step is written "~1", so the parent is
  // the text before the last one. "/a~1b/c" has parent "/a~1b" and key "c", and "/x" has the root
  // as parent.
  const size_t cut = pointer.rfind('/');
  auto parent = ensure_object_path(doc, pointer.substr(0, cut));
  if (!parent) return std::move(parent).take_err();
  (**parent)[steps->back()] = std::move(value);
  return {};
}

const json::Value* find_at_pointer(const json::Value& doc, const std::string& pointer) {
  // Unlike ensure_object_path, this also steps into arrays, by index, so "/agents/list/0" works.
  // An invalid pointer, a missing key, a bad or out-of-range index, or a scalar midway all give
  // nullptr.
  const auto steps = pointer_steps(pointer);
  if (!steps) return nullptr;
  const json::Value* cur = &doc;
  for (const auto& step : *steps) {
    if (cur->is_object()) {
      auto it = cur->find(step);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      const auto idx = array_index(step);
      if (!idx || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// ---------------------------------------------------------------------------
// Env file

bool is_env_key(const std::string& key) {
  // ASCII letters, digits and underscores, not starting with a digit: "_A1" passes, "1A" and "A-B"
  // do not. The c < 0x80 guard keeps isalpha and isdigit from accepting non-ASCII bytes.
  if (key.empty()) return false;
  const auto ok = [](unsigned char c, bool first) {
    return c == '_' || (c < 0x80 && std::isalpha(c)) || (!first && c < 0x80 && std::isdigit(c));
  };
  if (!ok(key[0], true)) return false;
  for (size_t i = 1; i < key.size(); ++i) {
    if (!ok(key[i], false)) return false;
  }
  return true;
}

// set_env_file_value writes the value between double quotes, so characters that end or expand a
// double-quoted shell string are refused. Single quotes and the empty value pass.
bool is_env_value(const std::string& value) { return value.find_first_of("\"\\$`\n\r") == std::string::npos; }

std::optional<std::string> get_env_file_value(const std::string& path, const std::string& key) {
  auto raw = fs::read_file_if_exists(path);
  // A read error, a missing file or invalid UTF-8 all give nullopt, the same as an absent key; the
  // overload that takes only a key reports these as errors instead.
  if (!raw || !raw->has_value() || !text::is_valid_utf8(**raw)) return std::nullopt;
  return lookup_env_text(**raw, key);
}

Status edit_env_file(const std::string& path, const std::function<Status(std::vector<std::string>& lines)>& edit) {
  // A missing file starts from no lines. An error from edit leaves the file unwritten; otherwise
  // the lines are joined without a trailing newline and written back.
  std::lock_guard lock(fs::lock_for(path));
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return std::move(raw).take_err();
  std::string text = raw->value_or(std::string());
  if (!text::is_valid_utf8(text)) return err(kInvalidUtf8);
  auto lines = split_lines(text);
  if (auto s = edit(lines); !s) return s;
  return fs::write_secret_file(path, join_lines(lines));
}

Status set_env_file_value(const std::string& path, const std::string& key, const std::string& value) {
  if (!is_env_key(key)) return err("环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头");
  if (!is_env_value(value)) return err("环境变量值无效: 不能包含双引号、反斜杠、$、反引号或换行");
  return edit_env_file(path, [&](std::vector<std::string>& lines) -> Status {
    // Written as export KEY="value". Only the first line that starts with the prefix exactly, with
    // no trimming unlike lookup_env_text, is replaced; an indented line stays, and the new one is
    // appended.
    const std::string prefix = env_prefix(key);
    std::string line = prefix + "\"" + value + "\"";
    for (auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) {
        l = std::move(line);
        return {};
      }
    }
    lines.push_back(std::move(line));
    return {};
  });
}

Result<std::optional<std::string>> get_env_file_value(const std::string& key) {
  // Read errors and invalid UTF-8 come back as errors here, while a missing file is an empty
  // answer.
  auto raw = fs::read_file_if_exists(get_env_file_path());
  if (!raw) return std::move(raw).take_err();
  if (!raw->has_value()) return std::optional<std::string>();
  if (!text::is_valid_utf8(**raw)) return err(kInvalidUtf8);
  return lookup_env_text(**raw, key);
}

Status set_env_file_value(const std::string& key, const std::string& value) {
  // Same as the path form, at the default env file in the gateway home.
  return set_env_file_value(get_env_file_path(), key, value);
}

// ---------------------------------------------------------------------------
// Gateway address and token

std::string mask_secret(const std::string& secret) {
  // Character boundaries (byte offsets) of the text.
  std::vector<size_t> starts;
  for (size_t i = 0; i < secret.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only character starts are recorded
    // and the cuts below never split a character.
    if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const size_t n = starts.size();
  if (n == 0) return "";
  // Up to 8 characters show nothing but "****"; 9 to 16 show the first 4 plus "****"; longer texts
  // also show the last 4. A 48-character token becomes 4 characters, "****", then 4 characters.
  if (n <= 8) return "****";
  std::string out = secret.substr(0, starts[4]) + "****";
  if (n <= 16) return out;
  return out + secret.substr(starts[n - 4]);
}

Result<std::string> generate_gateway_token() {
  unsigned char bytes[24];
  // Fails instead of using any other source when RAND_bytes does not return 1; on success the 24
  // bytes become 48 lowercase hex characters.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("生成 Gateway Token 失败: 系统随机数不可用");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int gateway_port_of(const json::Value& doc) {
  // Only an integer from 1 to 65535 counts, whether stored signed or unsigned; a string "8080", a
  // non-integer number or an out-of-range value gives kDefaultGatewayPort.
  const json::Value* port = find_at_pointer(doc, "/gateway/port");
  if (port && port->is_number_integer()) {
    if (port->is_number_unsigned()) {
      const auto v = port->get<uint64_t>();
      if (v >= 1 && v <= 65535) return static_cast<int>(v);
    } else {
      const auto v = port->get<int64_t>();
      if (v >= 1 && v <= 65535) return static_cast<int>(v);
    }
  }
  return kDefaultGatewayPort;
}

Result<std::string> get_or_create_gateway_token() {
  log::info(kLog, "[Gateway Token] 获取或创建 Gateway Token...");
  std::string token;
  bool created = false;
  // Under the document's lock, so two callers at once agree on one token.
  auto s = edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    // A stored non-empty token is reused, and returning false leaves the file untouched.
    if (const std::string* stored = text_at(doc, "/gateway/auth/token"); stored && !stored->empty()) {
      log::info(kLog, "[Gateway Token] ✓ 使用现有 Token");
      token = *stored;
      return false;
    }
    auto fresh = generate_gateway_token();
    if (!fresh) return std::move(fresh).take_err();
    log::info(kLog, "[Gateway Token] 生成新 Token: {}...", mask_secret(*fresh));
    // Refuses when gateway or gateway.auth exists but is not an object, so doc["gateway"] below is
    // an object.
    auto gateway = ensure_object_path(doc, "/gateway/auth");
    if (!gateway) return std::move(gateway).take_err();
    json::Value& g = doc["gateway"];
    g["auth"]["token"] = *fresh;
    // Creating a token also sets the mode and bind and resets the port to kDefaultGatewayPort,
    // replacing any port already set.
    g["auth"]["mode"] = "token";
    g["mode"] = "local";
    g["bind"] = "loopback";
    g["port"] = kDefaultGatewayPort;
    token = std::move(fresh).value();
    created = true;
    return true;
  });
  if (!s) return std::move(s).take_err();
  if (created) log::info(kLog, "[Gateway Token] ✓ Token 已保存到配置");
  return token;
}

// ---------------------------------------------------------------------------
// Commands

app::Reply get_config(const app::Args&) {
  log::info(kLog, "[获取配置] 读取 brimhold.json 配置...");
  // The file comes back as stored, token included; a missing file answers {}.
  auto doc = read_gateway_config();
  if (!doc) {
    log::error(kLog, "[获取配置] ✗ 配置读取失败: {}", doc.error());
    return std::move(doc).take_err();
  }
  log::info(kLog, "[获取配置] ✓ 配置读取成功");
  return app::answer_json(*doc);
}

app::Reply save_config(const app::Args& args) {
  // The sent value is written as the whole file, replacing every key in it.
  auto config = args.get<json::Value>("config");
  if (!config) return std::move(config).take_err();
  log::info(kLog, "[保存配置] 保存 brimhold.json 配置...");
  // The masked copy is built only when debug logging is on; if serializing it fails, an empty text
  // is logged.
  if (log::enabled(log::Level::Debug, kLog)) {
    json::Value masked = *config;
    mask_for_log(masked, false);
    std::string shown;
    try {
      shown = json::pretty(masked);
    } catch (const std::exception&) {
    }
    log::debug(kLog, "[保存配置] 配置内容: {}", shown);
  }
  if (auto s = write_gateway_config(*config); !s) {
    log::error(kLog, "[保存配置] ✗ 配置保存失败: {}", s.error());
    return std::move(s).take_err();
  }
  log::info(kLog, "[保存配置] ✓ 配置保存成功");
  return app::answer_text("配置已保存");
}

app::Reply get_env_value(const app::Args& args) {
  auto key = args.get<std::string>("key");
  if (!key) return std::move(key).take_err();
  log::info(kLog, "[获取环境变量] 读取环境变量: {}", *key);
  // Every failure, a read error included, is answered as null, the same as an absent key.
  auto value = get_env_file_value(get_env_file_path(), *key);
  if (!value) {
    log::debug(kLog, "[获取环境变量] {} 不存在", *key);
    return app::answer_null();
  }
  // Only the key is logged; the value is replaced by "***".
  log::debug(kLog, "[获取环境变量] {}={} (已脱敏)", *key, "***");
  return app::answer_text(*value);
}

app::Reply save_env_value(const app::Args& args) {
  auto key = args.get<std::string>("key");
  if (!key) return std::move(key).take_err();
  auto value = args.get<std::string>("value");
  if (!value) return std::move(value).take_err();
  log::info(kLog, "[保存环境变量] 保存环境变量: {}", *key);
  const std::string path = get_env_file_path();
  log::debug(kLog, "[保存环境变量] 环境文件路径: {}", path);
  if (auto s = set_env_file_value(path, *key, *value); !s) {
    log::error(kLog, "[保存环境变量] ✗ 保存失败: {}", s.error());
    // The error text gets a second prefix on top of set_env_file_value's own message.
    return err("保存环境变量失败: " + s.error());
  }
  log::info(kLog, "[保存环境变量] ✓ 环境变量 {} 保存成功", *key);
  return app::answer_text("环境变量已保存");
}

app::Reply get_or_create_gateway_token(const app::Args&) {
  // Answers the full token, creating and saving one if none is stored.
  auto token = get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  return app::answer_text(*token);
}

app::Reply init_gateway_token(const app::Args&) {
  log::info(kLog, "[Gateway Token] 初始化 Gateway Token...");
  auto token = get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  // Unlike the command above, this answers only the masked form.
  return app::answer_text(mask_secret(*token));
}

app::Reply get_dashboard_url(const app::Args&) {
  log::info(kLog, "[Dashboard URL] 获取 Dashboard URL...");
  auto token = get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  // The port is the 18789 in this text, not the one from the config; the token is percent-encoded
  // for the URL, and only its masked form is logged.
  const std::string base = std::string("http://") + kLoopbackHost + ":18789?token=";
  log::info(kLog, "[Dashboard URL] ✓ URL: {}...", base + mask_secret(*token));
  return app::answer_text(base + percent_encode(*token));
}

app::Reply get_gateway_config(const app::Args&) {
  log::info(kLog, "[Gateway配置] 获取 Gateway 配置...");
  auto doc = read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  // The URL's port comes from gateway_port_of, so a missing or invalid port shows the default.
  const std::string url = std::string("ws://") + kLoopbackHost + ":" + std::to_string(gateway_port_of(*doc));
  json::Ordered view = json::Ordered::object();
  view["url"] = url;
  view["token_masked"] = nullptr;
  view["token_full"] = nullptr;
  view["password"] = nullptr;
  std::string shown = "未设置";
  if (const std::string* token = text_at(*doc, "/gateway/auth/token")) {
    shown = mask_secret(*token);
    view["token_masked"] = shown;
    view["token_full"] = *token;
  }
  // The answer holds the full token and password, while the log line shows only the masked token.
  if (const std::string* password = text_at(*doc, "/gateway/auth/password")) view["password"] = *password;
  log::info(kLog, "[Gateway配置] ✓ URL: {}, Token: {}", url, shown);
  return app::answer_json(view);
}

app::Reply save_gateway_config(const app::Args& args) {
  // Each field is optional; a field that is present with the wrong type ends the command before
  // any edit.
  auto url = args.get_opt<std::string>("url");
  if (!url) return std::move(url).take_err();
  auto token = args.get_opt<std::string>("token");
  if (!token) return std::move(token).take_err();
  auto password = args.get_opt<std::string>("password");
  if (!password) return std::move(password).take_err();

  log::info(kLog, "[Gateway配置] 保存 Gateway 配置...");
  auto s = edit_gateway_config([&](json::Value& doc) -> Status {
    // Refuses, writing nothing, when auth or remote exists but is not an object.
    for (const char* p : {"/gateway/auth", "/gateway/remote"}) {
      if (auto made = ensure_object_path(doc, p); !made) return std::move(made).take_err();
    }
    json::Value& g = doc["gateway"];
    if (*url) {
      auto port = port_of_url(**url);
      if (!port) return std::move(port).take_err();
      if (*port) {
        g["port"] = **port;
        log::info(kLog, "[Gateway配置] 设置端口: {}", **port);
      }
    }
    // An empty token or password counts as not given; a token is written to both auth and remote.
    if (*token && !(*token)->empty()) {
      g["auth"]["token"] = **token;
      g["remote"]["token"] = **token;
      log::info(kLog, "[Gateway配置] 设置 Token (auth + remote)");
    }
    if (*password && !(*password)->empty()) g["auth"]["password"] = **password;
    // These three are set on every save, whatever the document held before.
    g["auth"]["mode"] = "token";
    g["mode"] = "local";
    g["bind"] = "loopback";
    return {};
  });
  if (!s) return std::move(s).take_err();
  log::info(kLog, "[Gateway配置] ✓ 配置已保存");
  return app::answer_text("Gateway 配置已保存");
}

app::Reply get_agents(const app::Args&) {
  log::info(kLog, "[智能体] 获取智能体列表...");
  auto doc = read_gateway_config();
  if (!doc) return std::move(doc).take_err();

  // The built-in "default" entry always comes first and uses this primary model, or null when none
  // is set.
  const std::string* primary = text_at(*doc, "/agents/defaults/model/primary");
  const auto text_or_null = [](const json::Value& obj, const char* key) -> json::Ordered {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return nullptr;
  };

  json::Ordered agents = json::Ordered::array();
  json::Ordered builtin = json::Ordered::object();
  builtin["id"] = "default";
  builtin["name"] = "默认助手";
  builtin["description"] = "通用AI助手，使用配置的主模型进行对话";
  builtin["avatar"] = "🤖";
  builtin["isDefault"] = true;
  builtin["model"] = primary ? json::Ordered(*primary) : json::Ordered(nullptr);
  agents.push_back(std::move(builtin));
  std::string default_id = "default";

  const json::Value* list = find_at_pointer(*doc, "/agents/list");
  if (list && list->is_array()) {
    for (const auto& el : *list) {
      // List entries that are not objects, lack a string id, or reuse the id "default" are
      // skipped.
      if (!el.is_object()) continue;
      auto id_it = el.find("id");
      if (id_it == el.end() || !id_it->is_string()) continue;
      const std::string id = id_it->get<std::string>();
      if (id == "default") continue;

      json::Ordered entry = json::Ordered::object();
      entry["id"] = id;
      json::Ordered name = text_or_null(el, "name");
      // The name falls back to the id, the avatar to identity.emoji, and the model to the shared
      // primary model.
      entry["name"] = name.is_null() ? json::Ordered(id) : name;
      entry["description"] = text_or_null(el, "description");
      json::Ordered avatar = text_or_null(el, "avatar");
      if (avatar.is_null()) {
        auto identity = el.find("identity");
        if (identity != el.end() && identity->is_object()) avatar = text_or_null(*identity, "emoji");
      }
      entry["avatar"] = avatar;
      auto def = el.find("default");
      const bool is_default = def != el.end() && def->is_boolean() && def->get<bool>();
      entry["isDefault"] = is_default;
      json::Ordered model = primary ? json::Ordered(*primary) : json::Ordered(nullptr);
      auto own_model = el.find("model");
      if (own_model != el.end() && own_model->is_object()) {
        json::Ordered own = text_or_null(*own_model, "primary");
        if (!own.is_null()) model = own;
      }
      entry["model"] = model;
      agents.push_back(std::move(entry));
      // defaultId becomes the id of the last entry marked default: true, or stays "default" when
      // none is; the built-in entry keeps isDefault true either way.
      if (is_default) default_id = id;
    }
  }

  log::info(kLog, "[智能体] ✓ 返回 {} 个智能体", agents.size());
  json::Ordered result = json::Ordered::object();
  result["agents"] = std::move(agents);
  result["defaultId"] = default_id;
  return app::answer_json(result);
}

}  // namespace marlune::config
