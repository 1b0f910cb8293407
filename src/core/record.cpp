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

struct Scalar {
  Shape shape;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  const std::string* s = nullptr;
};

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
    case json::Value::value_t::string:
      return {Shape::String, false, 0, 0, 0, &v.get_ref<const std::string&>()};
    case json::Value::value_t::array: return {Shape::Array};
    case json::Value::value_t::object: return {Shape::Object};
    default: return {Shape::Null};
  }
}

std::string quoted(const std::string& s) { return text::debug_quoted(s); }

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
  if (n.text_node()) msg += json::detail::at_position(n.text(), offset);
  return msg;
}

std::size_t problem_offset(const Node& n) {
  const TextNode* t = n.text_node();
  if (!t) return 0;
  return (t->kind == K::Array || t->kind == K::Object) ? t->start : t->end;
}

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

Status decode_scalar(const Node& n, double& out) {
  Scalar s = scalar_of(n);
  switch (s.shape) {
    case Shape::Unsigned: out = static_cast<double>(s.u); return {};
    case Shape::Signed: out = static_cast<double>(s.i); return {};
    case Shape::Float: out = s.f; return {};
    default: return invalid_type(n, s, "f64");
  }
}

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
void encode_scalar(const json::Value& v, json::Ordered& out) { out = json::Ordered(v); }
void encode_null(json::Ordered& out) { out = nullptr; }

bool is_null(const Node& n) {
  if (const TextNode* t = n.text_node()) return t->kind == K::Null;
  return n.value()->is_null();
}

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

Node element(const Node& n, std::size_t i) {
  if (const TextNode* t = n.text_node()) return Node(t->items[i], n.text());
  return Node((*n.value())[i]);
}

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

json::Ordered& push_element(json::Ordered& array) {
  if (!array.is_array()) array = json::Ordered::array();
  array.push_back(nullptr);
  return array.back();
}

json::Ordered& add_member(json::Ordered& object, std::string_view key) {
  if (!object.is_object()) object = json::Ordered::object();
  return object[std::string(key)];
}

void make_array(json::Ordered& out) { out = json::Ordered::array(); }
void make_object(json::Ordered& out) { out = json::Ordered::object(); }

Status decode_record(const Node& n, std::string_view name, std::span<const FieldRef> fields,
                     void* obj) {
  const TextNode* t = n.text_node();
  const json::Value* v = n.value();
  const bool is_object = t ? t->kind == K::Object : v->is_object();
  const bool is_array = t ? t->kind == K::Array : v->is_array();
  const std::size_t end = t ? t->end : 0;

  if (is_array) {
    // The array form: values in field order. A defaulted field may be left
    // out at the end; any other missing one is an error.
    std::size_t size = t ? t->items.size() : v->size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldRef& f = fields[i];
      if (i >= size) {
        if (f.presence == Presence::Defaulted) continue;
        std::string expected = "struct " + std::string(name) + " with " +
                               std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
        return err(located(n, "invalid length " + std::to_string(i) + ", expected " + expected,
                           end));
      }
      if (auto st = f.decode(f.field, element(n, i), obj); !st) return st;
    }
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

  std::vector<bool> seen(fields.size(), false);
  auto take = [&](const std::string& key, const Node& value,
                  std::size_t key_offset) -> Status {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return err(located(n, "duplicate field `" + key + "`", key_offset));
      seen[i] = true;
      return fields[i].decode(fields[i].field, value, obj);
    }
    return {};  // keys the record does not define are ignored
  };
  if (t) {
    for (std::size_t k = 0; k < t->keys.size(); ++k) {
      if (auto st = take(t->keys[k].text, Node(t->items[k], n.text()), t->keys[k].after); !st) {
        return st;
      }
    }
  } else {
    for (const auto& [key, value] : v->get_ref<const json::Value::object_t&>()) {
      if (auto st = take(key, Node(value), 0); !st) return st;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldRef& f = fields[i];
    if (f.presence == Presence::Defaulted) continue;
    if (f.optional_member) {
      f.set_none(f.field, obj);
      continue;
    }
    return err(located(n, "missing field `" + std::string(f.key) + "`", end));
  }
  return {};
}

void encode_record(std::span<const FieldRef> fields, const void* obj, json::Ordered& out) {
  out = json::Ordered::object();
  for (const FieldRef& f : fields) {
    if (f.presence == Presence::OptionalSkip && f.is_none(f.field, obj)) continue;
    f.encode(f.field, obj, add_member(out, f.key));
  }
}

namespace {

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

Status decode_variant(const Node& n, std::span<const std::string_view> names, std::size_t& index) {
  const TextNode* t = n.text_node();
  Scalar s = scalar_of(n);
  if (s.shape == Shape::String) return find_variant(n, *s.s, names, index, t ? t->end : 0);
  if (s.shape == Shape::Object) {
    // {"variant": null} names a variant too.
    std::size_t count = t ? t->keys.size() : n.value()->size();
    if (count == 0) {
      if (t) return err(located(n, "expected value", t->end));
      return err("invalid value: map, expected map with a single key");
    }
    const std::string& key = t ? t->keys[0].text : n.value()->begin().key();
    Node value = t ? Node(t->items[0], n.text()) : Node(n.value()->begin().value());
    if (auto st = find_variant(n, key, names, index, t ? t->keys[0].after : 0); !st) return st;
    if (!is_null(value)) return invalid_type(value, scalar_of(value), "unit");
    if (count > 1) {
      if (!t) return err("invalid value: map, expected map with a single key");
      // Text goes on after the one member where its end was expected.
      std::size_t at = t->items[0].end;
      while (at < n.text().size() && std::string_view(" \t\r\n").find(n.text()[at]) !=
                                          std::string_view::npos) {
        ++at;
      }
      return err(located(n, "expected value", at));
    }
    return {};
  }
  if (t) return err(located(n, "expected value", t->start + 1));
  return invalid_type(n, s, "string or map");
}

Status decode_text_into(std::string_view text, void* out, Status (*fn)(const Node&, void* out)) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  return fn(Node(*root, text), out);
}

}  // namespace marlune::rec::detail
