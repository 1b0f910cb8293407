/*
 * The type-erased engine behind the record templates decodes a Node into scalars, sequences, maps,
 * records, tagged records and enum variants, and encodes values back into json::Ordered. A Node is
 * either a json::Value or a TextNode from parsed text. Every check first reduces the node to a
 * Scalar with scalar_of, so messages read the same for both sources. For text nodes, located also
 * appends the position of the problem. Plain records and tagged records both pass their members
 * through decode_members, and the member-specific work is done by the function pointers in the
 * FieldRef and AltRef tables.
 */
#include "core/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>

#include "core/json_doc.hpp"
#include "core/text.hpp"

namespace marlune::rec::detail {
namespace {

using TextNode = json::detail::TextNode;
using K = TextNode::Kind;

// The generic kinds both sources share, for the messages.
enum class Shape { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// A node reduced to one generic kind plus its payload: only the member that matches `shape` is
// meaningful, and `s` points into the node, so it must not outlive the node's source.
struct Scalar {
  Shape shape;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  const std::string* s = nullptr;
};

// Text nodes map kind for kind. For a json::Value, a non-negative number_integer is reported as
// Unsigned, so 5 stored as signed takes the same path in decode_int as 5 stored as unsigned. Kinds
// not listed fall to Null.
Scalar scalar_of(const Node& n) {
  if (const TextNode* t = n.text_node()) {
    switch (t->kind) {
      case K::Null: return {Shape::Null};
      case K::Bool: return {Shape::Bool, t->boolean};
      case K::Unsigned: return {Shape::Unsigned, false, t->u};
      case K::Signed: return {Shape::Signed, false, 0, t->i};
      case K::Float: return {Shape::Float, false, 0, 0, t->f};
      case K::String: return {Shape::String, false, 0, 0, 0, &t->str};
      case K::Array: return {Shape::Array};
      case K::Object: return {Shape::Object};
    }
  }
  // A Node without a text node is assumed to hold a value; the pointer is dereferenced unchecked.
  const json::Value& v = *n.value();
  switch (v.type()) {
    case json::Value::value_t::boolean: return {Shape::Bool, v.get<bool>()};
    case json::Value::value_t::number_unsigned:
      return {Shape::Unsigned, false, v.get<std::uint64_t>()};
    case json::Value::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      if (i >= 0) return {Shape::Unsigned, false, static_cast<std::uint64_t>(i)};
      return {Shape::Signed, false, 0, i};
    }
    case json::Value::value_t::number_float: return {Shape::Float, false, 0, 0, v.get<double>()};
    case json::Value::value_t::binary:
      // A number kept as written reads as the number it denotes.
      if (auto d = json::detail::kept_number_value(v)) return {Shape::Float, false, 0, 0, *d};
      return {Shape::Null};
    case json::Value::value_t::string:
      return {Shape::String, false, 0, 0, 0, &v.get_ref<const std::string&>()};
    case json::Value::value_t::array: return {Shape::Array};
    case json::Value::value_t::object: return {Shape::Object};
    default: return {Shape::Null};
  }
}

std::string quoted(const std::string& s) { return text::debug_quoted(s); }

// The phrase for what was found, placed after "invalid type: " or "invalid value: ", e.g. Signed
// -1 gives "integer `-1`".
std::string unexpected(const Scalar& s) {
  switch (s.shape) {
    case Shape::Null: return "null";
    case Shape::Bool: return s.b ? "boolean `true`" : "boolean `false`";
    case Shape::Unsigned: return "integer `" + std::to_string(s.u) + "`";
    case Shape::Signed: return "integer `" + std::to_string(s.i) + "`";
    case Shape::Float: return "floating point `" + json::detail::float_text(s.f) + "`";
    case Shape::String: return "string " + quoted(*s.s);
    case Shape::Array: return "sequence";
    case Shape::Object: return "map";
  }
  return "value";
}

// Errors from text name the place: right after a scalar, or at the opening
// bracket of a container that was not wanted there.
std::string located(const Node& n, std::string msg, std::size_t offset) {
  // Only text nodes carry positions; a message about a json::Value stays bare.
  if (n.text_node()) msg += json::detail::at_position(n.text(), offset);
  return msg;
}

// Scalars are blamed right after their end, containers at their opening bracket; 0 for a
// json::Value, where located ignores it anyway.
std::size_t problem_offset(const Node& n) {
  const TextNode* t = n.text_node();
  if (!t) return 0;
  return (t->kind == K::Array || t->kind == K::Object) ? t->start : t->end;
}

// Used when the kind is wrong; invalid_value is used when the kind fits but the number is out of
// range for the target.
Err invalid_type(const Node& n, const Scalar& s, std::string_view expected) {
  return err(located(n, "invalid type: " + unexpected(s) + ", expected " + std::string(expected),
                     problem_offset(n)));
}

Err invalid_value(const Node& n, const Scalar& s, std::string_view expected) {
  return err(located(n, "invalid value: " + unexpected(s) + ", expected " + std::string(expected),
                     problem_offset(n)));
}

template <class I>
Status decode_int(const Node& n, I& out, std::string_view name) {
  Scalar s = scalar_of(n);
  if (s.shape == Shape::Unsigned) {
    if (s.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(s.u);
      return {};
    }
    return invalid_value(n, s, name);
  }
  if (s.shape == Shape::Signed) {
    if constexpr (std::is_signed_v<I>) {
      if (s.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(s.i);
        return {};
      }
    }
    return invalid_value(n, s, name);
  }
  return invalid_type(n, s, name);
}

}  // namespace

// The string is copied out of the node.
Status decode_scalar(const Node& n, std::string& out) {
  Scalar s = scalar_of(n);
  if (s.shape != Shape::String) return invalid_type(n, s, "a string");
  out = *s.s;
  return {};
}

Status decode_scalar(const Node& n, bool& out) {
  Scalar s = scalar_of(n);
  if (s.shape != Shape::Bool) return invalid_type(n, s, "a boolean");
  out = s.b;
  return {};
}

Status decode_scalar(const Node& n, std::uint8_t& out) { return decode_int(n, out, "u8"); }
Status decode_scalar(const Node& n, std::uint16_t& out) { return decode_int(n, out, "u16"); }
Status decode_scalar(const Node& n, std::uint32_t& out) { return decode_int(n, out, "u32"); }
Status decode_scalar(const Node& n, std::uint64_t& out) { return decode_int(n, out, "u64"); }
Status decode_scalar(const Node& n, std::int16_t& out) { return decode_int(n, out, "i16"); }
Status decode_scalar(const Node& n, std::int32_t& out) { return decode_int(n, out, "i32"); }
Status decode_scalar(const Node& n, std::int64_t& out) { return decode_int(n, out, "i64"); }

// Integers widen to double (integer 3 becomes 3.0); booleans, strings and containers are "invalid
// type ..., expected f64".
Status decode_scalar(const Node& n, double& out) {
  Scalar s = scalar_of(n);
  switch (s.shape) {
    case Shape::Unsigned: out = static_cast<double>(s.u); return {};
    case Shape::Signed: out = static_cast<double>(s.i); return {};
    case Shape::Float: out = s.f; return {};
    default: return invalid_type(n, s, "f64");
  }
}

// Accepts any node, so it never fails; a text node is converted to a standalone Value.
Status decode_scalar(const Node& n, json::Value& out) {
  if (const TextNode* t = n.text_node()) {
    out = json::detail::to_value(*t);
  } else {
    out = *n.value();
  }
  return {};
}

void encode_scalar(const std::string& v, json::Ordered& out) { out = v; }
void encode_scalar(bool v, json::Ordered& out) { out = v; }
void encode_scalar(std::uint64_t v, json::Ordered& out) { out = v; }
void encode_scalar(std::int64_t v, json::Ordered& out) { out = v; }
void encode_scalar(double v, json::Ordered& out) { out = v; }
// Converts into the ordered representation used by every encoder here.
void encode_scalar(const json::Value& v, json::Ordered& out) { out = json::Ordered(v); }
void encode_null(json::Ordered& out) { out = nullptr; }

bool is_null(const Node& n) {
  if (const TextNode* t = n.text_node()) return t->kind == K::Null;
  return n.value()->is_null();
}

// Reports the size so the caller can walk element(n, i) for i below it.
Status open_seq(const Node& n, std::size_t& size) {
  if (const TextNode* t = n.text_node()) {
    if (t->kind == K::Array) {
      size = t->items.size();
      return {};
    }
  } else if (n.value()->is_array()) {
    size = n.value()->size();
    return {};
  }
  return invalid_type(n, scalar_of(n), "a sequence");
}

// No bounds check: i must stay below the size open_seq gave. A text child keeps the same source
// text, so its positions still resolve.
Node element(const Node& n, std::size_t i) {
  if (const TextNode* t = n.text_node()) return Node(t->items[i], n.text());
  return Node((*n.value())[i]);
}

// Stops at the first failing callback and returns its status. Text members are visited in written
// order, value members in the Value's own iteration order.
Status for_each_member(const Node& n, void* ctx, MemberFn fn) {
  if (const TextNode* t = n.text_node()) {
    if (t->kind != K::Object) return invalid_type(n, scalar_of(n), "a map");
    for (std::size_t k = 0; k < t->keys.size(); ++k) {
      if (auto st = fn(ctx, t->keys[k].text, Node(t->items[k], n.text())); !st) return st;
    }
    return {};
  }
  const json::Value& v = *n.value();
  if (!v.is_object()) return invalid_type(n, scalar_of(n), "a map");
  for (const auto& [key, value] : v.get_ref<const json::Value::object_t&>()) {
    if (auto st = fn(ctx, key, Node(value)); !st) return st;
  }
  return {};
}

// Replaces a non-array with an empty array, then returns the new null slot for the caller to fill.
json::Ordered& push_element(json::Ordered& array) {
  if (!array.is_array()) array = json::Ordered::array();
  array.push_back(nullptr);
  return array.back();
}

// Replaces a non-object with an empty object; operator[] adds a null member for a new key or
// returns the existing one.
json::Ordered& add_member(json::Ordered& object, std::string_view key) {
  if (!object.is_object()) object = json::Ordered::object();
  return object[std::string(key)];
}

void make_array(json::Ordered& out) { out = json::Ordered::array(); }
void make_object(json::Ordered& out) { out = json::Ordered::object(); }

namespace {

// The three defaulted kinds: an absent key leaves the member as it was.
bool is_defaulted(const FieldRef& f) {
  return f.presence == Presence::Defaulted || f.presence == Presence::DefaultedSkipEmpty ||
         f.presence == Presence::DefaultedSkipDefault;
}

// One member of an object, with the offset of the ":" after its key.
struct Member {
  // Points into the node, so it stays valid only as long as the node's source.
  const std::string* key;
  Node value;
  // 0 for json::Value nodes, where located adds no position.
  std::size_t key_offset;
};

// Text keys come in written order and may repeat; Value keys cannot repeat, so duplicates are only
// seen from text.
std::vector<Member> members_of(const Node& n) {
  std::vector<Member> out;
  if (const TextNode* t = n.text_node()) {
    out.reserve(t->keys.size());
    for (std::size_t k = 0; k < t->keys.size(); ++k) {
      out.push_back({&t->keys[k].text, Node(t->items[k], n.text()), t->keys[k].after});
    }
  } else {
    for (const auto& [key, value] : n.value()->get_ref<const json::Value::object_t&>()) {
      out.push_back({&key, Node(value), 0});
    }
  }
  return out;
}

// Reads the members into the fields: keys the record does not define are
// ignored, a key given twice is refused, missing ones are known at the end.
Status decode_members(const Node& n, std::span<const FieldRef> fields,
                      const std::vector<Member>& members, void* obj) {
  // One flag per field index, to catch a second occurrence and to find missing fields afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != *m.key) continue;
      // The second occurrence is reported at the ":" after its key.
      if (seen[i]) return err(located(n, "duplicate field `" + *m.key + "`", m.key_offset));
      seen[i] = true;
      // A failing field stops decoding; fields decoded earlier are already written into obj.
      if (auto st = fields[i].decode(fields[i].field, m.value, obj); !st) return st;
      break;
    }
  }
  // Missing fields are reported at the end of the object's text.
  const std::size_t end = n.text_node() ? n.text_node()->end : 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldRef& f = fields[i];
    if (is_defaulted(f)) continue;
    // An optional member with no key is reset to nullopt. A required one fails, and the first
    // missing field in table order is the one named.
    if (f.optional_member) {
      f.set_none(f.field, obj);
      continue;
    }
    return err(located(n, "missing field `" + std::string(f.key) + "`", end));
  }
  return {};
}

// ("struct X", 1) gives "struct X with 1 element"; any other count takes the plural.
std::string with_elements(std::string_view what, std::size_t count) {
  return std::string(what) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace

// An array is read positionally in field order, an object by key; any other kind is "invalid type
// ..., expected struct <name>".
Status decode_record(const Node& n, std::string_view name, std::span<const FieldRef> fields,
                     void* obj, bool exact_array) {
  const TextNode* t = n.text_node();
  const json::Value* v = n.value();
  const bool is_object = t ? t->kind == K::Object : v->is_object();
  const bool is_array = t ? t->kind == K::Array : v->is_array();
  const std::size_t end = t ? t->end : 0;

  if (is_array) {
    std::size_t size = t ? t->items.size() : v->size();
    const std::string expected = with_elements("struct " + std::string(name), fields.size());
    // With 3 fields and 2 values this gives "invalid length 2, expected struct X with 3 elements".
    if (exact_array && size != fields.size()) {
      return err(located(n, "invalid length " + std::to_string(size) + ", expected " + expected,
                         end));
    }
    // The array form: values in field order. A defaulted field may be left
    // out at the end; any other missing one is an error.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldRef& f = fields[i];
      // Only defaulted fields may be absent, and `continue` keeps checking later ones. For fields
      // req, def, req and a single value, index 1 is skipped and index 2 fails with "invalid
      // length 2".
      if (i >= size) {
        if (is_defaulted(f)) continue;
        return err(located(n, "invalid length " + std::to_string(i) + ", expected " + expected,
                           end));
      }
      if (auto st = f.decode(f.field, element(n, i), obj); !st) return st;
    }
    // The fields are already decoded at this point. From text, the excess is reported one past the
    // start of the first extra element.
    if (size > fields.size()) {
      if (t) {
        return err("trailing characters" +
                   json::detail::at_position(n.text(), t->items[fields.size()].start + 1));
      }
      return err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
    }
    return {};
  }
  if (!is_object) return invalid_type(n, scalar_of(n), "struct " + std::string(name));
  return decode_members(n, fields, members_of(n), obj);
}

// Members are written in table order. Skip kinds are left out when is_none holds; plain opt writes
// null instead.
void encode_record(std::span<const FieldRef> fields, const void* obj, json::Ordered& out) {
  out = json::Ordered::object();
  for (const FieldRef& f : fields) {
    if ((f.presence == Presence::OptionalSkip || f.presence == Presence::DefaultedSkipEmpty ||
         f.presence == Presence::DefaultedSkipDefault) &&
        f.is_none(f.field, obj)) {
      continue;
    }
    f.encode(f.field, obj, add_member(out, f.key));
  }
}

namespace {

// {"a", "b"} gives "`a` or `b`"; three or more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.empty()) return "";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// Exact, case-sensitive comparison; the first matching name sets `index`, which lines up with the
// caller's table.
Status find_variant(const Node& n, const std::string& text,
                    std::span<const std::string_view> names, std::size_t& index,
                    std::size_t offset) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return {};
    }
  }
  std::string msg = names.empty()
                        ? "unknown variant `" + text + "`, there are no variants"
                        : "unknown variant `" + text + "`, expected " + one_of(names);
  return err(located(n, std::move(msg), offset));
}

}  // namespace

// Accepts a string naming the variant, or an object with a single key naming it and a null value.
// Anything else fails.
Status decode_variant(const Node& n, std::span<const std::string_view> names, std::size_t& index) {
  const TextNode* t = n.text_node();
  Scalar s = scalar_of(n);
  if (s.shape == Shape::String) return find_variant(n, *s.s, names, index, t ? t->end : 0);
  if (s.shape == Shape::Object) {
    // {"variant": null} names a variant too.
    std::size_t count = t ? t->keys.size() : n.value()->size();
    // From text, an empty object reads as a value that was expected but never came.
    if (count == 0) {
      if (t) return err(located(n, "expected value", t->end));
      return err("invalid value: map, expected map with a single key");
    }
    const std::string& key = t ? t->keys[0].text : n.value()->begin().key();
    Node value = t ? Node(t->items[0], n.text()) : Node(n.value()->begin().value());
    // The name is checked before the value and before the count, so {"bad": null, "x": 1} reports
    // the unknown variant first.
    if (auto st = find_variant(n, key, names, index, t ? t->keys[0].after : 0); !st) return st;
    if (!is_null(value)) return invalid_type(value, scalar_of(value), "unit");
    if (count > 1) {
      if (!t) return err("invalid value: map, expected map with a single key");
      // Text goes on after the one member where its end was expected.
      std::size_t at = t->items[0].end;
      // Whitespace after the first value is skipped, so the position lands on the "," that starts
      // the extra member.
      while (at < n.text().size() && std::string_view(" \t\r\n").find(n.text()[at]) !=
                                          std::string_view::npos) {
        ++at;
      }
      return err(located(n, "expected value", at));
    }
    return {};
  }
  // Other kinds read from text are reported one past their start.
  if (t) return err(located(n, "expected value", t->start + 1));
  return invalid_type(n, s, "string or map");
}

Status decode_tagged(const Node& n, std::string_view name, std::string_view tag_key,
                     std::span<const AltRef> alts, void* obj) {
  const TextNode* t = n.text_node();
  const std::size_t end = t ? t->end : 0;
  std::vector<std::string_view> names;
  // Names are collected in alts order, so the index from find_variant selects the matching AltRef.
  for (const AltRef& a : alts) names.push_back(a.tag);
  const std::string missing_tag = "missing field `" + std::string(tag_key) + "`";

  // The tag must be text naming a variant; the error stands right after it.
  auto choose = [&](const Node& tag, const AltRef*& chosen) -> Status {
    Scalar s = scalar_of(tag);
    const std::size_t at = tag.text_node() ? tag.text_node()->end : 0;
    if (s.shape != Shape::String) {
      return err(located(tag, "invalid type: " + unexpected(s) + ", expected variant identifier",
                         problem_offset(tag)));
    }
    std::size_t index = 0;
    if (auto st = find_variant(tag, *s.s, names, index, at); !st) return st;
    chosen = &alts[index];
    return {};
  };

  const bool is_array = t ? t->kind == K::Array : n.value()->is_array();
  const bool is_object = t ? t->kind == K::Object : n.value()->is_object();
  if (is_array) {
    std::size_t size = t ? t->items.size() : n.value()->size();
    // An empty array has no tag at all.
    if (size == 0) return err(located(n, missing_tag, end));
    const AltRef* chosen = nullptr;
    if (auto st = choose(element(n, 0), chosen); !st) return st;
    const std::size_t m = chosen->fields.size();
    // The array form needs exactly the variant's values after the tag: ["at"] for a variant with 1
    // field gives "invalid length 0, expected struct variant Schedule::At with 1 element".
    if (size - 1 != m) {
      return err(located(n,
                         "invalid length " + std::to_string(size - 1) + ", expected " +
                             with_elements("struct variant " + std::string(chosen->name), m),
                         end));
    }
    // The kind is set before the fields are decoded, so a field failure still leaves the kind of
    // the chosen variant in obj.
    chosen->set_kind(obj);
    for (std::size_t i = 0; i < m; ++i) {
      const FieldRef& f = chosen->fields[i];
      if (auto st = f.decode(f.field, element(n, i + 1), obj); !st) return st;
    }
    return {};
  }
  if (!is_object) {
    return invalid_type(n, scalar_of(n), "internally tagged enum " + std::string(name));
  }
  const AltRef* chosen = nullptr;
  std::vector<Member> rest;
  // The tag is separated from the rest. Keys of other variants stay in `rest` and are then ignored
  // by decode_members as unknown keys.
  for (Member& m : members_of(n)) {
    if (*m.key != tag_key) {
      rest.push_back(std::move(m));
      continue;
    }
    // The second tag is reported at the ":" after its key, before its value is even checked.
    if (chosen) return err(located(n, "duplicate field `" + *m.key + "`", m.key_offset));
    if (auto st = choose(m.value, chosen); !st) return st;
  }
  if (!chosen) return err(located(n, missing_tag, end));
  chosen->set_kind(obj);
  // Missing and duplicate rules are checked only against the chosen variant's fields.
  return decode_members(n, chosen->fields, rest, obj);
}

// Uses the first variant whose kind matches obj. The tag is set before the fields are copied in,
// so it is written first; if no variant matches, the result is null.
void encode_tagged(std::string_view tag_key, std::span<const AltRef> alts, const void* obj,
                   json::Ordered& out) {
  for (const AltRef& a : alts) {
    if (!a.is_kind(obj)) continue;
    json::Ordered fields;
    encode_record(a.fields, obj, fields);
    out = json::Ordered::object();
    out[std::string(tag_key)] = std::string(a.tag);
    for (auto& [k, v] : fields.items()) out[k] = std::move(v);
    return;
  }
  encode_null(out);
}

// Parse errors are returned unchanged. Every Node views `text`, so the text must stay alive until
// fn returns.
Status decode_text_into(std::string_view text, void* out, Status (*fn)(const Node&, void* out)) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  return fn(Node(*root, text), out);
}

}  // namespace marlune::rec::detail
