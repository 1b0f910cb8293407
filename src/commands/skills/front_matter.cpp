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
  int documents_ = 0;
  std::size_t used_nodes_ = 0;
  std::size_t used_bytes_ = 0;
  std::vector<Open> open_;
  NodePtr root_;
  std::unordered_map<std::string, NodePtr> anchors_;
};

std::optional<json::Value> parse_yaml_document(const std::string& yaml) {
  if (yaml.size() > kFrontMatterMaxBytes) return std::nullopt;
  return YamlBuilder(nullptr).build(yaml);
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
