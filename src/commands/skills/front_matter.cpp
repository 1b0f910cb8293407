// The front matter of SKILL.md files: the YAML between the first two "---",
// read into JSON, and the scalars written back.
#include "commands/skills/front_matter.hpp"

#include <fmt/core.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace marlune::skills {

// ---------------------------------------------------------------------------
// Front matter

namespace {

bool is_decimal_int(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool is_float_text(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (dot) return false;
      dot = true;
    } else {
      digits = true;
    }
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') return false;
  }
  return i == s.size();
}

bool is_hex_or_octal(std::string_view s, int& base) {
  if (s.size() < 3 || s[0] != '0') return false;
  if (s[1] == 'x') base = 16;
  else if (s[1] == 'o') base = 8;
  else return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '7');
    if (!ok) return false;
  }
  return true;
}

// A plain scalar as the core schema of YAML 1.2 reads it. Infinity and NaN
// have no JSON form and stay texts.
json::Value resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (is_decimal_int(s)) {
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return static_cast<std::int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(s.c_str() + (s[0] == '+'), &end, 10);
      if (errno == 0) return static_cast<std::uint64_t>(v);
    }
  }
  int base = 0;
  if (is_hex_or_octal(s, base)) {
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, base);
    if (errno == 0) return static_cast<std::uint64_t>(v);
  }
  if (is_float_text(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) return d;
  }
  return s;
}

// libyaml reports the document as a stream of events; the document is built
// from them here as a tree whose aliases share the node they repeat, inside
// the limits: a node deeper than the depth limit, more nodes than the node
// limit or more text than the text limit (an alias counting every node and
// every byte it repeats) ends the parse as soon as it is seen. Only then is
// the tree turned into JSON, aliases expanded, so neither deep nesting nor
// an alias bomb costs more than the limits allow.
class YamlBuilder {
 public:
  // `restore` puts back into a scalar's text what was handed to libyaml in
  // its place (nullptr: nothing was).
  explicit YamlBuilder(void (*restore)(std::string&)) : restore_(restore) {}

  // The value of the single document of `yaml`; nullopt for a YAML error,
  // no document or more than one, or a broken limit.
  std::optional<json::Value> build(std::string_view yaml) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::nullopt;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
    bool ok = true;
    for (bool done = false; ok && !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        ok = false;
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      ok = on_event(event);
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    // The anchors hold parts of the tree: let them go before it is expanded.
    anchors_.clear();
    if (!ok || documents_ != 1 || !root_) return std::nullopt;
    return to_json(*root_);
  }

  // Whether a tag read ran on over a flow indicator, as YAML 1.2 would not.
  bool tag_ran_over_flow_indicator() const { return tag_over_indicator_; }

 private:
  enum class Kind { scalar, sequence, mapping };
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    Kind kind = Kind::scalar;
    json::Value value;  // a scalar's value
    std::string text;   // the text of a scalar read as something else, which names it as a key
    bool null_form = false;
    std::vector<NodePtr> items;  // a sequence's items; a mapping's keys and values in turn
    // With every alias below expanded: counted again by each alias.
    std::size_t nodes = 1;
    std::size_t bytes = 0;  // scalar text
    int height = 1;         // levels, itself included
  };
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
  };

  static std::string anchor_of(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

  bool on_event(const yaml_event_t& e) {
    note_tag(e.type == YAML_SCALAR_EVENT           ? e.data.scalar.tag
             : e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.tag
             : e.type == YAML_MAPPING_START_EVENT  ? e.data.mapping_start.tag
                                                   : nullptr);
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        return ++documents_ == 1;
      case YAML_SCALAR_EVENT: {
        auto n = scalar(e, restore_);
        if (!count(1, 1, n->bytes)) return false;
        if (e.data.scalar.anchor) anchors_[anchor_of(e.data.scalar.anchor)] = n;
        return place(std::move(n));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (!count(1, 1, 0)) return false;
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        auto n = std::make_shared<Node>();
        n->kind = mapping ? Kind::mapping : Kind::sequence;
        open_.push_back({std::move(n), anchor_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor)});
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open_.empty()) return false;
        Open o = std::move(open_.back());
        open_.pop_back();
        if (o.node->kind == Kind::mapping && o.node->items.size() % 2 != 0) return false;  // a key without its value
        if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
        return place(std::move(o.node));
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(anchor_of(e.data.alias.anchor));
        if (it == anchors_.end()) return false;
        if (!count(it->second->nodes, it->second->height, it->second->bytes)) return false;
        return place(it->second);
      }
      default:
        return true;
    }
  }

  void note_tag(const yaml_char_t* tag) {
    if (!tag) return;
    std::string_view t(reinterpret_cast<const char*>(tag));
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (t.substr(0, kCore.size()) == kCore) t.remove_prefix(kCore.size());
    if (t.find_first_of(",[]{}") != std::string_view::npos) tag_over_indicator_ = true;
  }

  // Counts `nodes` more nodes holding `bytes` of text and reaching `height`
  // levels below the current depth, within the limits.
  bool count(std::size_t nodes, int height, std::size_t bytes) {
    if (static_cast<int>(open_.size()) + height > kFrontMatterMaxDepth) return false;
    if (nodes > kFrontMatterMaxNodes - used_nodes_) return false;
    if (bytes > kFrontMatterMaxExpandedBytes - used_bytes_) return false;
    used_nodes_ += nodes;
    used_bytes_ += bytes;
    return true;
  }

  // A scalar as the core schema of YAML 1.2 reads it: quoted, block and
  // "!"- or "!!str"-tagged scalars are texts; plain ones and those of other
  // tags are resolved.
  static std::shared_ptr<Node> scalar(const yaml_event_t& e, void (*restore)(std::string&)) {
    auto n = std::make_shared<Node>();
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    if (restore) restore(text);
    n->bytes = text.size();
    const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    const bool text_tag = tag && (std::strcmp(tag, "!") == 0 || std::strcmp(tag, "tag:yaml.org,2002:str") == 0);
    const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE || e.data.scalar.style == YAML_ANY_SCALAR_STYLE;
    if (text_tag || (!tag && !plain)) {
      n->value = std::move(text);
      return n;
    }
    n->value = resolve_plain(text);
    n->null_form = !tag && n->value.is_null();
    // A text names itself as a key; any other value by the text it was read from.
    if (!n->value.is_string()) n->text = std::move(text);
    return n;
  }

  // Puts a finished node into the open collection (or makes it the root).
  bool place(NodePtr n) {
    if (open_.empty()) {
      if (root_) return false;
      root_ = std::move(n);
      return true;
    }
    Node& o = *open_.back().node;
    o.nodes += n->nodes;
    o.bytes += n->bytes;
    o.height = std::max(o.height, n->height + 1);
    o.items.push_back(std::move(n));
    return true;
  }

  // A mapping key that is not a text is named by its own text when it is a
  // plain scalar, "null" for the null forms, and its JSON form otherwise.
  static std::string key_text(const Node& k) {
    if (k.kind == Kind::scalar) {
      if (k.value.is_string()) return k.value.get<std::string>();
      if (!k.null_form) return k.text;
    }
    return to_json(k).dump();
  }

  // Within the limits counted above; recursion is as deep as the depth limit.
  static json::Value to_json(const Node& n) {
    switch (n.kind) {
      case Kind::scalar:
        return n.value;
      case Kind::sequence: {
        json::Value out = json::Value::array();
        for (const auto& item : n.items) out.push_back(to_json(*item));
        return out;
      }
      case Kind::mapping: {
        json::Value out = json::Value::object();
        for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) out[key_text(*n.items[i])] = to_json(*n.items[i + 1]);
        return out;
      }
    }
    return nullptr;
  }

  void (*restore_)(std::string&);
  bool tag_over_indicator_ = false;
  int documents_ = 0;
  std::size_t used_nodes_ = 0;
  std::size_t used_bytes_ = 0;
  std::vector<Open> open_;
  NodePtr root_;
  std::unordered_map<std::string, NodePtr> anchors_;
};

// libyaml reads YAML 1.1, which refuses DEL and the C1 controls anywhere and
// takes NEL and the line and paragraph separators for line breaks; YAML 1.2
// allows the first inside quotes and takes the others as plain characters.
// Each is handed to libyaml as a stand-in from a private-use plane, U+F0000
// plus its low byte, and put back into the texts it reads. A text that holds
// such a stand-in itself is handed over as it is: nothing could tell the two
// apart.
constexpr unsigned char kStandInLead[] = {0xF3, 0xB0};  // U+F0000..U+F00FF start F3 B0 80..83

bool stand_in_byte(unsigned char low) { return low == 0x28 || low == 0x29 || (low >= 0x7F && low <= 0x9F); }

void put_stand_in(std::string& out, unsigned char low) {
  out += static_cast<char>(kStandInLead[0]);
  out += static_cast<char>(kStandInLead[1]);
  out += static_cast<char>(0x80 | (low >> 6));
  out += static_cast<char>(0x80 | (low & 0x3F));
}

// The low byte of the stand-in starting at `i`, or -1.
int stand_in_at(std::string_view s, std::size_t i) {
  if (i + 4 > s.size() || static_cast<unsigned char>(s[i]) != kStandInLead[0] ||
      static_cast<unsigned char>(s[i + 1]) != kStandInLead[1])
    return -1;
  const unsigned char b2 = static_cast<unsigned char>(s[i + 2]), b3 = static_cast<unsigned char>(s[i + 3]);
  if (b2 < 0x80 || b2 > 0x83 || (b3 & 0xC0) != 0x80) return -1;
  const int low = ((b2 & 0x03) << 6) | (b3 & 0x3F);
  return stand_in_byte(static_cast<unsigned char>(low)) ? low : -1;
}

// `yaml` with stand-ins, or nullopt when it needs none (or holds one).
// The length of the character at `i` when it needs a stand-in (its low byte
// in `low`), else 0.
std::size_t needs_stand_in(std::string_view s, std::size_t i, unsigned char& low) {
  const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = at(i);
  if (c == 0x7F) {
    low = c;
    return 1;
  }
  if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
    low = at(i + 1);
    return 2;
  }
  if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
    low = at(i + 2) == 0xA8 ? 0x28 : 0x29;
    return 3;
  }
  return 0;
}

// `yaml` with stand-ins, or nullopt when it needs none (or holds one). The
// text is copied only once something is replaced.
std::optional<std::string> with_stand_ins(std::string_view yaml) {
  std::string out;
  bool replaced = false;
  for (std::size_t i = 0; i < yaml.size();) {
    unsigned char low = 0;
    if (static_cast<unsigned char>(yaml[i]) < 0x7F) {
      if (replaced) out += yaml[i];
      ++i;
    } else if (const std::size_t len = needs_stand_in(yaml, i, low)) {
      if (!replaced) out.assign(yaml.substr(0, i));
      replaced = true;
      put_stand_in(out, low);
      i += len;
    } else if (stand_in_at(yaml, i) >= 0) {
      return std::nullopt;
    } else {
      if (replaced) out += yaml[i];
      ++i;
    }
  }
  if (!replaced) return std::nullopt;
  return out;
}

void restore_stand_ins(std::string& text) {
  if (text.find(static_cast<char>(kStandInLead[0])) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int low = stand_in_at(text, i);
    if (low < 0) {
      out += text[i];
    } else if (low == 0x28 || low == 0x29) {
      out += "\xE2\x80";
      out += static_cast<char>(low == 0x28 ? 0xA8 : 0xA9);
      i += 3;
    } else if (low == 0x7F) {
      out += '\x7F';
      i += 3;
    } else {
      out += '\xC2';
      out += static_cast<char>(low);
      i += 3;
    }
  }
  text = std::move(out);
}

// libyaml lets a tag run on over the flow indicators "]", "}" and ",", which
// in YAML 1.2 end it: "[!x]" is a list holding one empty tagged node. When
// libyaml refused a text, or read a tag holding such an indicator, the text
// is read again with a space between such a tag and the indicator inside
// flow collections (quoted scalars and comments passed over). A text libyaml
// reads without such a tag is never changed.
std::optional<std::string> with_tags_ended(std::string_view yaml) {
  std::string out;
  out.reserve(yaml.size() + 16);
  int flow = 0;
  bool token_start = true;  // where a node (and so a quote or a tag) may begin
  bool changed = false;
  for (std::size_t i = 0; i < yaml.size();) {
    const char c = yaml[i];
    if (c == '#' && (i == 0 || yaml[i - 1] == ' ' || yaml[i - 1] == '\t' || yaml[i - 1] == '\n')) {
      const std::size_t end = std::min(yaml.find('\n', i), yaml.size());
      out.append(yaml.substr(i, end - i));
      i = end;
      continue;
    }
    if ((c == '"' || c == '\'') && token_start) {
      std::size_t j = i + 1;
      for (; j < yaml.size(); ++j) {
        if (c == '"' && yaml[j] == '\\') {
          ++j;
        } else if (yaml[j] == c) {
          if (c == '\'' && j + 1 < yaml.size() && yaml[j + 1] == '\'') {
            ++j;
          } else {
            break;
          }
        }
      }
      j = std::min(j + 1, yaml.size());
      out.append(yaml.substr(i, j - i));
      i = j;
      token_start = false;
      continue;
    }
    if (c == '!' && token_start) {
      std::size_t j = i + 1;
      if (j < yaml.size() && yaml[j] == '<') {
        j = std::min(yaml.find('>', j), yaml.size());
        if (j < yaml.size()) ++j;
      } else {
        while (j < yaml.size() && yaml[j] != ' ' && yaml[j] != '\t' && yaml[j] != '\n' && yaml[j] != '\r' &&
               !(flow > 0 && (yaml[j] == ',' || yaml[j] == ']' || yaml[j] == '}')))
          ++j;
      }
      out.append(yaml.substr(i, j - i));
      if (j < yaml.size() && flow > 0 && (yaml[j] == ',' || yaml[j] == ']' || yaml[j] == '}')) {
        out += ' ';
        changed = true;
      }
      i = j;
      continue;  // what follows a tag may begin the node
    }
    if (c == '[' || c == '{') ++flow;
    if ((c == ']' || c == '}') && flow > 0) --flow;
    token_start = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == '{' || c == ',' ||
                  c == ':' || c == '-' || c == '?';
    out += c;
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<json::Value> parse_yaml_document(const std::string& yaml) {
  if (yaml.size() > kFrontMatterMaxBytes) return std::nullopt;
  auto stand_ins = with_stand_ins(yaml);
  const std::string& text = stand_ins ? *stand_ins : yaml;
  void (*restore)(std::string&) = stand_ins ? &restore_stand_ins : nullptr;
  YamlBuilder first(restore);
  auto value = first.build(text);
  if (!value || first.tag_ran_over_flow_indicator()) {
    if (auto retried = with_tags_ended(text))
      if (auto again = YamlBuilder(restore).build(*retried)) return again;
  }
  return value;
}

}  // namespace

std::optional<std::string> front_matter_yaml(std::string_view content) {
  // Only leading white space can matter: trimming the end never moves a
  // marker. Most files start with the marker itself and need no copy.
  std::string copy;
  std::string_view trimmed = content;
  if (content.empty() || content[0] != '-') {
    copy = text::trim(content);
    trimmed = copy;
  }
  if (trimmed.size() < 3 || trimmed.compare(0, 3, "---") != 0) return std::nullopt;
  // The piece between the first two markers; the closing marker may stand
  // anywhere, even inside a value.
  std::size_t close = trimmed.find("---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view piece = trimmed.substr(3, close - 3);
  if (piece.size() > kFrontMatterMaxBytes + 64) return std::nullopt;
  std::string yaml = text::trim(piece);
  if (yaml.empty()) return std::nullopt;
  return yaml;
}

std::optional<std::string> read_front_matter_head(const std::string& path) {
  // The opening marker, as much YAML as front_matter_yaml takes, and the
  // closing marker.
  constexpr std::size_t kMaxHead = 3 + kFrontMatterMaxBytes + 64 + 3;
  std::string head;
  bool opened = false;
  std::size_t searched = 3;  // the closing marker is not before this
  std::optional<std::size_t> close;
  auto read = fs::read_file_blocks_if_exists(path, [&](std::string_view block) {
    head.append(block);
    if (!opened) {
      // Only white space may come before the opening marker: however much
      // there is, none of it is kept. A character cut at the end of a block
      // is trimmed once the next block completes it.
      head.erase(0, head.size() - text::trim_start(head).size());
      if (head.size() < 3) return true;
      if (head.compare(0, 3, "---") != 0) return false;
      opened = true;
    }
    if (std::size_t at = head.find("---", searched); at != std::string::npos) {
      close = at;
      return false;
    }
    searched = std::max<std::size_t>(3, head.size() - 2);
    return head.size() <= kMaxHead;
  });
  if (!read || !*read || !close) return std::nullopt;
  head.resize(*close + 3);
  return head;
}

FrontMatter parse_front_matter_yaml(const std::string& yaml) {
  if (auto value = parse_yaml_document(yaml)) return std::make_shared<const json::Value>(std::move(*value));
  return nullptr;
}

FrontMatter read_front_matter(std::string_view content) {
  auto yaml = front_matter_yaml(content);
  if (!yaml) return nullptr;
  return parse_front_matter_yaml(*yaml);
}

std::optional<json::Value> parse_skill_front_matter(std::string_view content) {
  FrontMatter fm = read_front_matter(content);
  if (!fm) return std::nullopt;
  return *fm;
}

// ---------------------------------------------------------------------------
// Writing scalars

namespace {

bool plain_reads_back(std::string_view s) {
  if (s.empty() || s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
      s.find("---") != std::string_view::npos || s.find('#') != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  if (text::trim(s) != s) return false;
  if (!text::is_valid_utf8(s)) return false;
  auto doc = parse_yaml_document("k: " + std::string(s));
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("k");
  return it != doc->end() && it->is_string() && it->get<std::string>() == s && doc->size() == 1;
}

}  // namespace

std::string yaml_scalar(std::string_view text) {
  if (plain_reads_back(text)) return std::string(text);
  return yaml_quoted(text);
}

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  int dashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '-') {
      // Two dashes in a row are fine; a third would end the front matter.
      if (++dashes == 3) {
        out += "\\x2d";
        dashes = 0;
      } else {
        out += '-';
      }
      continue;
    }
    dashes = 0;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
          out += "\\u0085";  // next line, a line break to YAML
          ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(text[i + 2]) == 0xBF) {
          out += "\\uFEFF";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace marlune::skills
