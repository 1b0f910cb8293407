// The front matter of SKILL.md files: the YAML between the first two "---",
// read into JSON, and the scalars written back.
#include "commands/skills/front_matter.hpp"

#include <fmt/core.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the "\u" escape of four hex digits at `i`, or -1.
long short_escape_at(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_value(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The character that an escaped high and low surrogate at `i` stand for
// ("\ud83e\udde9", as JSON writes U+1F9E9), or 0.
constexpr std::size_t kEscapedPairSize = 12;
char32_t escaped_pair_at(std::string_view s, std::size_t i) {
  const long high = short_escape_at(s, i);
  if (high < 0xD800 || high > 0xDBFF) return 0;
  const long low = short_escape_at(s, i + 6);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

// libyaml reads YAML 1.1, which refuses DEL and the C1 controls anywhere and
// takes NEL and the line and paragraph separators for line breaks; YAML 1.2
// allows the first inside quotes and takes the others as plain characters.
// Each such character is handed to libyaml as a stand-in and put back into
// the texts it reads. The stand-ins are private-use characters that the
// document neither holds nor names in an escape, so every other character,
// private-use ones included, comes back as it was.
class StandIns {
 public:
  // The stand-ins for `yaml` and the text with them in place, or nullopt when
  // it holds nothing that needs one. The text is copied only then.
  static std::optional<std::pair<StandIns, std::string>> of(std::string_view yaml) {
    std::size_t first = 0;
    for (std::size_t kind = 0; first < yaml.size(); ++first)
      if (static_cast<unsigned char>(yaml[first]) >= 0x7F && replaced_at(yaml, first, kind)) break;
    if (first == yaml.size()) return std::nullopt;
    StandIns s(yaml);
    std::string out(yaml.substr(0, first));
    out.reserve(yaml.size() + 16);
    for (std::size_t i = first; i < yaml.size();) {
      std::size_t kind = 0;
      if (const std::size_t len = static_cast<unsigned char>(yaml[i]) >= 0x7F ? replaced_at(yaml, i, kind) : 0) {
        put_utf8(out, s.stand_in_[kind]);
        i += len;
      } else {
        out += yaml[i++];
      }
    }
    return std::make_pair(std::move(s), std::move(out));
  }

  // Puts the replaced characters back into a text libyaml read.
  void restore(std::string& text) const {
    std::string out;
    bool restored = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t kind = i + 4 <= text.size() ? kind_of(text, i) : kCount;
      if (kind == kCount) {
        if (restored) out += text[i];
        continue;
      }
      if (!restored) out.assign(text, 0, i);
      restored = true;
      out.append(kReplaced[kind]);
      i += 3;
    }
    if (restored) text = std::move(out);
  }

 private:
  // What is replaced: DEL, the C1 controls U+0080..U+009F (NEL among them),
  // the line separator and the paragraph separator.
  static constexpr std::size_t kCount = 35;
  static constexpr const char* kReplaced[kCount] = {
      "\x7F",     "\xC2\x80", "\xC2\x81", "\xC2\x82", "\xC2\x83", "\xC2\x84", "\xC2\x85", "\xC2\x86", "\xC2\x87",
      "\xC2\x88", "\xC2\x89", "\xC2\x8A", "\xC2\x8B", "\xC2\x8C", "\xC2\x8D", "\xC2\x8E", "\xC2\x8F", "\xC2\x90",
      "\xC2\x91", "\xC2\x92", "\xC2\x93", "\xC2\x94", "\xC2\x95", "\xC2\x96", "\xC2\x97", "\xC2\x98", "\xC2\x99",
      "\xC2\x9A", "\xC2\x9B", "\xC2\x9C", "\xC2\x9D", "\xC2\x9E", "\xC2\x9F", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  // The stand-ins come from the two private-use planes, U+F0000..U+10FFFF.
  static constexpr char32_t kPlanes = 0xF0000;
  static constexpr std::size_t kPlanesSize = 0x20000;

  // The length of the character at `i` when it is replaced (its place in
  // kReplaced in `kind`), else 0.
  static std::size_t replaced_at(std::string_view s, std::size_t i, std::size_t& kind) {
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    const unsigned char c = at(i);
    if (c == 0x7F) {
      kind = 0;
      return 1;
    }
    if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
      kind = 1 + (at(i + 1) - 0x80);
      return 2;
    }
    if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      kind = at(i + 2) == 0xA8 ? 33 : 34;
      return 3;
    }
    return 0;
  }

  // The character of the planes whose four bytes start at `i`, or 0.
  static char32_t planes_char_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if ((b(0) != 0xF3 && b(0) != 0xF4) || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
      return 0;
    const char32_t c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                       char32_t(b(3) & 0x3F);
    return c >= kPlanes && c < kPlanes + kPlanesSize ? c : 0;
  }

  // The first kCount characters of the planes that `yaml` neither holds nor
  // names in an escape, a "\U" one or an escaped pair of surrogates (nor
  // any non-character).
  explicit StandIns(std::string_view yaml) {
    std::vector<bool> taken(kPlanesSize);
    for (std::size_t i = 0; i + 4 <= yaml.size(); ++i)
      if (const char32_t c = planes_char_at(yaml, i)) taken[c - kPlanes] = true;
    for (std::size_t i = yaml.find("\\U"); i != std::string_view::npos; i = yaml.find("\\U", i + 2)) {
      char32_t c = 0;
      std::size_t digits = 0;
      for (; digits < 8 && i + 2 + digits < yaml.size(); ++digits) {
        const int v = hex_value(yaml[i + 2 + digits]);
        if (v < 0) break;
        c = c * 16 + static_cast<char32_t>(v);
      }
      if (digits == 8 && c >= kPlanes && c < kPlanes + kPlanesSize) taken[c - kPlanes] = true;
    }
    for (std::size_t i = yaml.find("\\u"); i != std::string_view::npos; i = yaml.find("\\u", i + 1))
      if (const char32_t c = escaped_pair_at(yaml, i); c >= kPlanes) taken[c - kPlanes] = true;
    std::size_t n = 0;
    for (char32_t c = kPlanes; n < kCount; ++c)
      if (!taken[c - kPlanes] && (c & 0xFFFE) != 0xFFFE) stand_in_[n++] = c;
  }

  static void put_utf8(std::string& out, char32_t c) {  // a character of the planes: four bytes
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }

  // Which replaced character the stand-in at `i` stands for, or kCount.
  std::size_t kind_of(std::string_view s, std::size_t i) const {
    const char32_t c = planes_char_at(s, i);
    if (c == 0) return kCount;
    const char32_t* end = stand_in_ + kCount;
    const char32_t* it = std::lower_bound(stand_in_, end, c);
    return it != end && *it == c ? static_cast<std::size_t>(it - stand_in_) : kCount;
  }

  char32_t stand_in_[kCount] = {};  // ascending
};

// libyaml reports the document as a stream of events; the document is built
// from them here as a tree whose aliases share the node they repeat, inside
// the limits: a node deeper than the depth limit, more nodes than the node
// limit or more text than the text limit (an alias counting every node and
// every byte it repeats) ends the parse as soon as it is seen. Only then is
// the tree turned into JSON, aliases expanded, so neither deep nesting nor
// an alias bomb costs more than the limits allow.
class YamlBuilder {
 public:
  // `stand_ins` put back into a scalar's text what was handed to libyaml in
  // its place (nullptr: nothing was).
  explicit YamlBuilder(const StandIns* stand_ins) : stand_ins_(stand_ins) {}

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
    // A mapping's keys that are not named by their own text, by the number
    // of their pair, with the text that names them.
    std::vector<std::pair<std::size_t, std::string>> written_keys;
    // With every alias below expanded: counted again by each alias.
    std::size_t nodes = 1;
    std::size_t bytes = 0;  // scalar text, and the text of keys written out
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
        auto n = scalar(e, stand_ins_);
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
  static std::shared_ptr<Node> scalar(const yaml_event_t& e, const StandIns* stand_ins) {
    auto n = std::make_shared<Node>();
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    if (stand_ins) stand_ins->restore(text);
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
    if (o.kind == Kind::mapping && o.items.size() % 2 == 0 && !named_by_own_text(*n)) {
      // The text that will name this key is as much text as any scalar's,
      // and an alias of the mapping repeats it.
      const std::size_t left = kFrontMatterMaxExpandedBytes - used_bytes_;
      if (written_size(*n, left) > left) return false;
      std::string text = to_json(*n).dump();
      if (text.size() > left) return false;
      used_bytes_ += text.size();
      o.bytes += text.size();
      o.written_keys.emplace_back(o.items.size() / 2, std::move(text));
    }
    o.nodes += n->nodes;
    o.bytes += n->bytes;
    o.height = std::max(o.height, n->height + 1);
    o.items.push_back(std::move(n));
    return true;
  }

  // A mapping key that is not a text is named by its own text when it is a
  // plain scalar, "null" for the null forms, and its JSON form otherwise;
  // the last two are written out when the key is placed.
  static bool named_by_own_text(const Node& k) {
    return k.kind == Kind::scalar && (k.value.is_string() || !k.null_form);
  }
  static const std::string& own_text(const Node& k) {
    return k.value.is_string() ? k.value.get_ref<const std::string&>() : k.text;
  }

  // The length of `s` written as a JSON string, quotes included.
  static std::size_t json_string_size(const std::string& s) {
    std::size_t size = 2;
    for (unsigned char c : s) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 2;
      else if (c < 0x20) size += 6;
      else size += 1;
    }
    return size;
  }

  // The length of `n` written out as compact JSON, or more than `limit` when
  // that is more (counted no further then).
  static std::size_t written_size(const Node& n, std::size_t limit) {
    if (n.kind == Kind::scalar)
      return n.value.is_string() ? json_string_size(n.value.get_ref<const std::string&>()) : n.value.dump().size();
    // Brackets, and a comma or a colon between two items.
    std::size_t size = 2 + (n.items.empty() ? 0 : n.items.size() - 1);
    auto written = n.written_keys.begin();
    for (std::size_t i = 0; i < n.items.size() && size <= limit; ++i) {
      if (n.kind == Kind::mapping && i % 2 == 0) {
        const bool stored = written != n.written_keys.end() && written->first == i / 2;
        size += json_string_size(stored ? (written++)->second : own_text(*n.items[i]));
      } else {
        size += written_size(*n.items[i], limit - std::min(size, limit));
      }
    }
    return size;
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
        auto written = n.written_keys.begin();
        for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
          const bool stored = written != n.written_keys.end() && written->first == i / 2;
          out[stored ? (written++)->second : own_text(*n.items[i])] = to_json(*n.items[i + 1]);
        }
        return out;
      }
    }
    return nullptr;
  }

  const StandIns* stand_ins_;
  bool tag_over_indicator_ = false;
  int documents_ = 0;
  std::size_t used_nodes_ = 0;
  std::size_t used_bytes_ = 0;
  std::vector<Open> open_;
  NodePtr root_;
  std::unordered_map<std::string, NodePtr> anchors_;
};

// What libyaml's scanner finds in a text, each place given by the number of
// characters before it (as libyaml counts its marks): where it ends a tag
// inside a flow collection, and where each double-quoted scalar starts and
// ends, its quotes included (only when `quoted`). The scan stops at the
// first error, or once the collections open are more than the depth limit
// allows (nothing after that is read anyway).
struct Scanned {
  std::vector<std::size_t> flow_tag_ends;
  std::vector<std::pair<std::size_t, std::size_t>> double_quoted;
};

Scanned scan(const std::string& yaml, bool quoted) {
  Scanned found;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return found;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  int flow = 0, depth = 0;
  for (bool done = false; !done && depth <= kFrontMatterMaxDepth;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token)) break;
    switch (token.type) {
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        ++flow;
        ++depth;
        break;
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        flow = std::max(0, flow - 1);
        depth = std::max(0, depth - 1);
        break;
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN: ++depth; break;
      case YAML_BLOCK_END_TOKEN: depth = std::max(0, depth - 1); break;
      case YAML_TAG_TOKEN:
        if (flow > 0) found.flow_tag_ends.push_back(token.end_mark.index);
        break;
      case YAML_SCALAR_TOKEN:
        if (quoted && token.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
          found.double_quoted.emplace_back(token.start_mark.index, token.end_mark.index);
        break;
      default: break;
    }
    done = token.type == YAML_STREAM_END_TOKEN;
    yaml_token_delete(&token);
  }
  yaml_parser_delete(&parser);
  return found;
}

// A change the second reading makes: a space put in at `at`, or (`pair` not
// 0) the escaped pair of surrogates at `at` written as the one "\U" escape
// libyaml takes for its character.
struct Edit {
  std::size_t at;
  char32_t pair = 0;
};

// `yaml` with the edits made (in the order of their places); `where` (when
// not null) gets the byte offset of each in the result.
std::string edited(const std::string& yaml, const std::vector<Edit>& edits, std::vector<std::size_t>* where) {
  std::string out;
  out.reserve(yaml.size() + edits.size());
  std::size_t from = 0;
  for (const Edit& e : edits) {
    out.append(yaml, from, e.at - from);
    if (where) where->push_back(out.size());
    if (e.pair) {
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(e.pair));
      from = e.at + kEscapedPairSize;
    } else {
      out += ' ';
      from = e.at;
    }
  }
  out.append(yaml, from, std::string::npos);
  return out;
}

// Whether every edit, once made, stands where libyaml's scanner says it
// belongs: a space where a tag inside a flow collection ends, a pair inside
// a double-quoted scalar. `kept` (when not null) gets those that do.
bool edits_hold(const std::string& yaml, const std::vector<Edit>& edits, std::vector<Edit>* kept) {
  std::vector<std::size_t> where;
  const std::string text = edited(yaml, edits, &where);
  const bool pairs = std::any_of(edits.begin(), edits.end(), [](const Edit& e) { return e.pair != 0; });
  const Scanned found = scan(text, pairs);
  const auto& ends = found.flow_tag_ends;
  const auto& quoted = found.double_quoted;
  // Walk the edited text once, counting characters as libyaml does (a CR LF
  // pair counting two, a byte-order mark at the start none), to find where
  // each edit stands.
  bool all = true;
  std::size_t chars = 0, byte = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0, t = 0, q = 0;
  for (std::size_t n = 0; n < edits.size(); ++n) {
    for (; byte < where[n]; ++byte)
      if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80) ++chars;
    bool holds = false;
    if (edits[n].pair) {
      while (q < quoted.size() && quoted[q].second <= chars) ++q;
      holds = q < quoted.size() && quoted[q].first < chars;
    } else {
      while (t < ends.size() && ends[t] < chars) ++t;
      holds = t < ends.size() && ends[t] == chars;
    }
    if (!holds) all = false;
    else if (kept) kept->push_back(edits[n]);
  }
  return all;
}

// The flow indicators that YAML 1.2 lets follow a tag at once.
bool follows_tag_in_flow(char c) { return c == ']' || c == '}' || c == ','; }

// What YAML 1.2 reads and libyaml refuses, read again in the form libyaml
// takes; nullopt when there is nothing to change.
//
// libyaml ends a tag at a flow indicator, as YAML 1.2 does, but then wants
// white space (or a comma), where YAML 1.2 also takes "]" or "}": "[!x]" and
// "[!<x>]" are lists holding one empty tagged node. (Older libyaml let a tag
// run on over the indicator.) A space is put in between such a tag and the
// indicator.
//
// libyaml refuses an escaped surrogate in a double-quoted scalar, where JSON
// tools write a character beyond the first 65,536 as an escaped high and
// low surrogate ("\ud83e\udde9"): such a pair is written as the one escape
// of its character ("\U0001F9E9"). A surrogate without its other half is
// left as it is, and so still refused.
//
// Each edit is made only where libyaml's own scanner puts a tag's end inside
// a flow collection, or a double-quoted scalar, so a "!", a bracket or a
// "\u" in a plain, single-quoted or block scalar or a comment is never
// touched.
std::optional<std::string> with_yaml12_read(const std::string& yaml) {
  // Every "!" whose run of tag characters stops at "]", "}" or "," is a
  // candidate; putting a space before one changes no token but a tag's, and
  // writing an escaped pair shorter none but a scalar's, so one scan with all
  // of them made tells which hold.
  std::vector<Edit> edits;
  for (std::size_t i = yaml.find('!'); i != std::string::npos; i = yaml.find('!', i + 1)) {
    if (i + 1 < yaml.size() && yaml[i + 1] == '<') {
      // A verbatim tag holds what it likes up to its ">", and no blank.
      const std::size_t close = yaml.find_first_of(" \t\r\n>", i + 2);
      if (close == std::string::npos || yaml[close] != '>') continue;
      if (close + 1 < yaml.size() && follows_tag_in_flow(yaml[close + 1])) edits.push_back({close + 1});
      i = close;
      continue;
    }
    const std::size_t end = yaml.find_first_of(" \t\r\n,[]{}", i + 1);
    if (end == std::string::npos) break;
    if (follows_tag_in_flow(yaml[end])) edits.push_back({end});
    i = end - 1;  // a "!" further in the run stops at the same place
  }
  const std::size_t tags = edits.size();
  for (std::size_t i = yaml.find("\\u"); i != std::string::npos; i = yaml.find("\\u", i + 1)) {
    // An odd number of backslashes right before it makes this one text.
    std::size_t run = 0;
    while (run < i && yaml[i - 1 - run] == '\\') ++run;
    if (run % 2 != 0) continue;
    if (const char32_t c = escaped_pair_at(yaml, i)) {
      edits.push_back({i, c});
      i += kEscapedPairSize - 1;
    }
  }
  if (edits.empty()) return std::nullopt;
  std::inplace_merge(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(tags), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::vector<Edit> kept;
  edits_hold(yaml, edits, &kept);
  // The edits kept must still hold once the others are left out.
  if (kept.empty() || !edits_hold(yaml, kept, nullptr)) return std::nullopt;
  return edited(yaml, kept, nullptr);
}

std::optional<json::Value> parse_yaml_document(const std::string& yaml) {
  if (yaml.size() > kFrontMatterMaxBytes) return std::nullopt;
  auto stand_ins = StandIns::of(yaml);
  const std::string& text = stand_ins ? stand_ins->second : yaml;
  const StandIns* restore = stand_ins ? &stand_ins->first : nullptr;
  YamlBuilder first(restore);
  auto value = first.build(text);
  if (!value || first.tag_ran_over_flow_indicator()) {
    if (auto retried = with_yaml12_read(text))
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
  // NEL, the other C1 controls and the line and paragraph separators would
  // be read back here, but a YAML 1.1 reader breaks the line at them or
  // refuses them: they are written escaped.
  if (s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return false;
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
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // NEL (a line break to YAML 1.1) and the other C1 controls
          const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
          out += c1 == 0x85 ? std::string("\\N") : fmt::format("\\x{:02x}", c1);
          ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\L" : "\\P";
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
