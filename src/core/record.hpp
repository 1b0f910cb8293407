#pragma once
// Strict record decoder and encoder, driven by one field table per record.
//
// Declaring a record (next to its struct):
//
//   struct SandboxConfig {
//     std::string mode;
//     std::optional<std::string> scope;
//     bool workspace_access = false;
//   };
//   MARLUNE_RECORD(SandboxConfig,
//     marlune::rec::req("mode", &SandboxConfig::mode),
//     marlune::rec::opt("scope", &SandboxConfig::scope),
//     marlune::rec::def("workspace_access", &SandboxConfig::workspace_access));
//
// Field kinds:
//   req  - required: a missing key fails with "missing field `mode`".
//   opt  - std::optional member: absent or null gives nullopt; written as null.
//   opt_skip - like opt, but nullopt is left out when encoding.
//   def  - defaulted: absent keeps the member's default initialiser; null is a
//          type error unless the member type accepts null.
//
// Decoding rules (the texts are the ones the page and the logs show):
//   - unknown keys are ignored;
//   - "duplicate field `x`" for a key given twice (only detectable from text,
//     see decode_text);
//   - a record may be a JSON array of its field values in field order:
//     too short -> "invalid length N, expected struct X with M elements",
//     too long  -> "invalid length N, expected fewer elements in array";
//   - type errors: "invalid type: string \"a\", expected u32",
//     "invalid type: integer `5`, expected struct X", "invalid value: integer
//     `-1`, expected u32";
//   - unknown enum variants: "unknown variant `x`, expected one of `a`, `b`, `c`".
//
// Supported member types: std::string, bool, the fixed-width integers, double,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, json::Value
// (any value), other records, and enums declared with MARLUNE_ENUM:
//
//   enum class Mode { Off, All };
//   MARLUNE_ENUM(Mode, {Mode::Off, "off"}, {Mode::All, "all"});
//
// Tagged records: one struct holding every variant's members and a kind
// member; a tag key ("kind") names the variant and the variant's own keys sit
// beside it in the same object. Each variant is a field table of its own:
//
//   struct Schedule {
//     enum class Kind { At, Every };
//     Kind kind = Kind::At;
//     std::string at;                    // At
//     std::uint64_t every_ms = 0;        // Every
//     std::optional<std::uint64_t> anchor_ms;
//   };
//   MARLUNE_TAGGED(Schedule, "kind", &Schedule::kind,
//     marlune::rec::alt("at", "Schedule::At", Schedule::Kind::At,
//                       marlune::rec::req("at", &Schedule::at)),
//     marlune::rec::alt("every", "Schedule::Every", Schedule::Kind::Every,
//                       marlune::rec::req("everyMs", &Schedule::every_ms),
//                       marlune::rec::opt_skip("anchorMs", &Schedule::anchor_ms)));
//
// The tag may stand anywhere in the object; a second tag is "duplicate field
// `kind`", none is "missing field `kind`", a tag that is not text is
// "invalid type: ..., expected variant identifier", another value than an
// object or array is "invalid type: ..., expected internally tagged enum
// Schedule". The array form holds the tag first and then exactly the
// variant's values ("invalid length N, expected struct variant Schedule::At
// with 1 element"). Keys of other variants are ignored like unknown keys.
// Encoding writes the tag first, then the variant's fields.
//
// Field kind for containers: def_skip_empty - defaulted, left out when
// encoding while empty. def_skip_default - defaulted, left out when encoding
// while equal to the member's value in a record built with no arguments
// (numbers, flags, enums and texts).
//
// MARLUNE_RECORD_EXACT_ARRAY(Type) makes the array form of a record hold
// exactly all its fields ("invalid length N, expected struct X with M
// elements" for fewer or more), for formats that never fill defaults there.
//
// Both macros go in the namespace of their type (they are found by argument-
// dependent lookup), at namespace scope. The record's name in messages is the
// type name as written in MARLUNE_RECORD.
//
// Records decoded from text (decode_text) add the position of the problem,
// " at line L column C", like the generic reader; the array form given too
// many elements then reads "trailing characters at line L column C".
//
// API:
//   template <class T> Result<T> rec::decode(const json::Value& v);
//   template <class T> Result<T> rec::decode_text(std::string_view json_text);
//   template <class T> json::Ordered rec::encode(const T& value);
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The templates below read and build values, so the full library is needed,
// not the forward declarations core/json.hpp brings.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::json::detail {
struct TextNode;
}

namespace marlune::rec {

enum class Presence : std::uint8_t {
  Required,
  Optional,
  OptionalSkip,
  Defaulted,
  DefaultedSkipEmpty,
  DefaultedSkipDefault,
};

template <class S, class M>
struct Field {
  std::string_view key;
  Presence presence;
  M S::*member;
};

template <class S, class M>
constexpr Field<S, M> req(std::string_view key, M S::*m) {
  return {key, Presence::Required, m};
}
template <class S, class M>
constexpr Field<S, std::optional<M>> opt(std::string_view key, std::optional<M> S::*m) {
  return {key, Presence::Optional, m};
}
template <class S, class M>
constexpr Field<S, std::optional<M>> opt_skip(std::string_view key, std::optional<M> S::*m) {
  return {key, Presence::OptionalSkip, m};
}
template <class S, class M>
constexpr Field<S, M> def(std::string_view key, M S::*m) {
  return {key, Presence::Defaulted, m};
}

template <class S, class M>
constexpr Field<S, M> def_skip_empty(std::string_view key, M S::*m) {
  return {key, Presence::DefaultedSkipEmpty, m};
}

template <class S, class M>
constexpr Field<S, M> def_skip_default(std::string_view key, M S::*m) {
  return {key, Presence::DefaultedSkipDefault, m};
}

// One variant of a tagged record.
template <class K, class... F>
struct Alt {
  std::string_view tag;
  std::string_view name;  // in messages: "struct variant <name>"
  K value;
  std::tuple<F...> fields;
};
template <class K, class... F>
constexpr Alt<K, F...> alt(std::string_view tag, std::string_view name, K value, F... fields) {
  return {tag, name, value, std::make_tuple(fields...)};
}

template <class S, class K, class... A>
struct Tagged {
  std::string_view tag_key;
  K S::*kind;
  std::tuple<A...> alts;
};
template <class S, class K, class... A>
constexpr Tagged<S, K, A...> tagged(std::string_view tag_key, K S::*kind, A... alts) {
  return {tag_key, kind, std::make_tuple(alts...)};
}

template <class E>
struct Variant {
  E value;
  std::string_view text;
};

namespace detail {

// One value being decoded: a json::Value, or a node of parsed text that
// knows its place in that text.
class Node {
 public:
  explicit Node(const json::Value& v) : v_(&v) {}
  Node(const json::detail::TextNode& t, std::string_view text) : t_(&t), text_(text) {}
  const json::Value* value() const { return v_; }
  const json::detail::TextNode* text_node() const { return t_; }
  std::string_view text() const { return text_; }

 private:
  const json::Value* v_ = nullptr;
  const json::detail::TextNode* t_ = nullptr;
  std::string_view text_;
};

// Scalars.
Status decode_scalar(const Node& n, std::string& out);
Status decode_scalar(const Node& n, bool& out);
Status decode_scalar(const Node& n, std::uint8_t& out);
Status decode_scalar(const Node& n, std::uint16_t& out);
Status decode_scalar(const Node& n, std::uint32_t& out);
Status decode_scalar(const Node& n, std::uint64_t& out);
Status decode_scalar(const Node& n, std::int16_t& out);
Status decode_scalar(const Node& n, std::int32_t& out);
Status decode_scalar(const Node& n, std::int64_t& out);
Status decode_scalar(const Node& n, double& out);
Status decode_scalar(const Node& n, json::Value& out);

void encode_scalar(const std::string& v, json::Ordered& out);
void encode_scalar(bool v, json::Ordered& out);
void encode_scalar(std::uint64_t v, json::Ordered& out);
void encode_scalar(std::int64_t v, json::Ordered& out);
void encode_scalar(double v, json::Ordered& out);
void encode_scalar(const json::Value& v, json::Ordered& out);
void encode_null(json::Ordered& out);

// Containers.
bool is_null(const Node& n);
Status open_seq(const Node& n, std::size_t& size);  // "expected a sequence"
Node element(const Node& n, std::size_t i);
using MemberFn = Status (*)(void* ctx, const std::string& key, const Node& value);
Status for_each_member(const Node& n, void* ctx, MemberFn fn);  // "expected a map"
json::Ordered& push_element(json::Ordered& array);  // makes `array` an array first
json::Ordered& add_member(json::Ordered& object, std::string_view key);
void make_array(json::Ordered& out);
void make_object(json::Ordered& out);

// Records, type-erased so that the engine is compiled once.
struct FieldRef {
  std::string_view key;
  Presence presence;
  bool optional_member;
  const void* field;
  Status (*decode)(const void* field, const Node& n, void* obj);
  void (*set_none)(const void* field, void* obj);
  void (*encode)(const void* field, const void* obj, json::Ordered& out);
  bool (*is_none)(const void* field, const void* obj);
};
Status decode_record(const Node& n, std::string_view name, std::span<const FieldRef> fields,
                     void* obj, bool exact_array = false);
void encode_record(std::span<const FieldRef> fields, const void* obj, json::Ordered& out);

// Tagged records, type-erased the same way.
struct AltRef {
  std::string_view tag;
  std::string_view name;
  std::span<const FieldRef> fields;
  void (*set_kind)(void* obj);
  bool (*is_kind)(const void* obj);
};
Status decode_tagged(const Node& n, std::string_view name, std::string_view tag_key,
                     std::span<const AltRef> alts, void* obj);
void encode_tagged(std::string_view tag_key, std::span<const AltRef> alts, const void* obj,
                   json::Ordered& out);

// Enums: `index` receives the position of the matching name.
Status decode_variant(const Node& n, std::span<const std::string_view> names, std::size_t& index);

// Parses text with positions and hands the root to `fn`.
Status decode_text_into(std::string_view text, void* out, Status (*fn)(const Node&, void* out));

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Record = requires { marlune_record_fields(static_cast<const T*>(nullptr)); };
template <class T>
concept Enum = requires { marlune_enum_variants(static_cast<const T*>(nullptr)); };

template <class T>
concept Tagged = requires { marlune_tagged_info(static_cast<const T*>(nullptr)); };
template <class T>
concept ExactArray = requires { marlune_record_exact_array(static_cast<const T*>(nullptr)); };

template <class T>
Status decode_any(const Node& n, T& out);
template <class T>
void encode_any(const T& v, json::Ordered& out);

template <class S, class M>
Status decode_field(const void* f, const Node& n, void* obj) {
  const auto& field = *static_cast<const Field<S, M>*>(f);
  return decode_any(n, static_cast<S*>(obj)->*field.member);
}
template <class S, class M>
void set_none_field(const void* f, void* obj) {
  if constexpr (is_optional<M>::value) {
    (static_cast<S*>(obj)->*(static_cast<const Field<S, M>*>(f)->member)).reset();
  }
}
template <class S, class M>
void encode_field(const void* f, const void* obj, json::Ordered& out) {
  encode_any(static_cast<const S*>(obj)->*(static_cast<const Field<S, M>*>(f)->member), out);
}
template <class S, class M>
bool is_none_field(const void* f, const void* obj) {
  if constexpr ((std::is_arithmetic_v<M> || std::is_enum_v<M> || std::is_same_v<M, std::string>) &&
                std::is_default_constructible_v<S>) {
    if (static_cast<const Field<S, M>*>(f)->presence == Presence::DefaultedSkipDefault) {
      static const S fresh{};
      const M S::*member = static_cast<const Field<S, M>*>(f)->member;
      return static_cast<const S*>(obj)->*member == fresh.*member;
    }
  }
  if constexpr (requires(const M& m) { m.empty(); }) {
    if (static_cast<const Field<S, M>*>(f)->presence == Presence::DefaultedSkipEmpty) {
      return (static_cast<const S*>(obj)->*(static_cast<const Field<S, M>*>(f)->member)).empty();
    }
  }
  if constexpr (is_optional<M>::value) {
    return !(static_cast<const S*>(obj)->*(static_cast<const Field<S, M>*>(f)->member));
  } else {
    return false;
  }
}

template <class S, class M>
FieldRef field_ref(const Field<S, M>& f) {
  return {f.key,          f.presence,           is_optional<M>::value,
          &f,             &decode_field<S, M>,  &set_none_field<S, M>,
          &encode_field<S, M>, &is_none_field<S, M>};
}

template <class S>
std::span<const FieldRef> fields_of() {
  static const auto refs = std::apply(
      [](const auto&... f) { return std::array<FieldRef, sizeof...(f)>{field_ref(f)...}; },
      marlune_record_fields(static_cast<const S*>(nullptr)));
  return refs;
}

template <class S, std::size_t I>
std::span<const FieldRef> alt_fields() {
  static const auto refs = std::apply(
      [](const auto&... f) { return std::array<FieldRef, sizeof...(f)>{field_ref(f)...}; },
      std::get<I>(marlune_tagged_info(static_cast<const S*>(nullptr)).alts).fields);
  return refs;
}

template <class S, std::size_t I>
void set_alt_kind(void* obj) {
  const auto& info = marlune_tagged_info(static_cast<const S*>(nullptr));
  static_cast<S*>(obj)->*info.kind = std::get<I>(info.alts).value;
}

template <class S, std::size_t I>
bool is_alt_kind(const void* obj) {
  const auto& info = marlune_tagged_info(static_cast<const S*>(nullptr));
  return static_cast<const S*>(obj)->*info.kind == std::get<I>(info.alts).value;
}

template <class S, std::size_t... I>
auto make_alt_refs(std::index_sequence<I...>) {
  const auto& alts = marlune_tagged_info(static_cast<const S*>(nullptr)).alts;
  return std::array<AltRef, sizeof...(I)>{AltRef{std::get<I>(alts).tag, std::get<I>(alts).name,
                                                 alt_fields<S, I>(), &set_alt_kind<S, I>,
                                                 &is_alt_kind<S, I>}...};
}

template <class S>
std::span<const AltRef> alts_of() {
  using Info = std::remove_cvref_t<decltype(marlune_tagged_info(static_cast<const S*>(nullptr)))>;
  static const auto refs = make_alt_refs<S>(
      std::make_index_sequence<std::tuple_size_v<decltype(std::declval<Info>().alts)>>{});
  return refs;
}

template <class E>
std::span<const std::string_view> variant_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& x : marlune_enum_variants(static_cast<const E*>(nullptr))) v.push_back(x.text);
    return v;
  }();
  return names;
}

template <class T>
Status decode_any(const Node& n, T& out) {
  if constexpr (is_optional<T>::value) {
    if (is_null(n)) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = decode_any(n, v); !st) return st;
    out = std::move(v);
    return {};
  } else if constexpr (is_vector<T>::value) {
    std::size_t size = 0;
    if (auto st = open_seq(n, size); !st) return st;
    T result;
    result.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      typename T::value_type v{};
      if (auto st = decode_any(element(n, i), v); !st) return st;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  } else if constexpr (is_string_map<T>::value) {
    T result;
    auto st = for_each_member(n, &result, [](void* ctx, const std::string& key, const Node& value) {
      typename T::mapped_type v{};
      if (auto s = decode_any(value, v); !s) return s;
      static_cast<T*>(ctx)->insert_or_assign(key, std::move(v));
      return Status{};
    });
    if (!st) return st;
    out = std::move(result);
    return {};
  } else if constexpr (Tagged<T>) {
    return decode_tagged(n, marlune_record_name(static_cast<const T*>(nullptr)),
                         marlune_tagged_info(static_cast<const T*>(nullptr)).tag_key, alts_of<T>(),
                         &out);
  } else if constexpr (Record<T>) {
    return decode_record(n, marlune_record_name(static_cast<const T*>(nullptr)), fields_of<T>(),
                         &out, ExactArray<T>);
  } else if constexpr (Enum<T>) {
    std::size_t index = 0;
    if (auto st = decode_variant(n, variant_names<T>(), index); !st) return st;
    out = marlune_enum_variants(static_cast<const T*>(nullptr))[index].value;
    return {};
  } else if constexpr ((std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>) &&
                       !std::is_same_v<T, std::int64_t> && !std::is_same_v<T, std::uint64_t>) {
    std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t> v{};
    if (auto st = decode_scalar(n, v); !st) return st;
    out = static_cast<T>(v);
    return {};
  } else {
    return decode_scalar(n, out);
  }
}

template <class T>
void encode_any(const T& v, json::Ordered& out) {
  if constexpr (is_optional<T>::value) {
    if (v) {
      encode_any(*v, out);
    } else {
      encode_null(out);
    }
  } else if constexpr (is_vector<T>::value) {
    make_array(out);
    for (const auto& e : v) encode_any(e, push_element(out));
  } else if constexpr (is_string_map<T>::value) {
    make_object(out);
    for (const auto& [k, e] : v) encode_any(e, add_member(out, k));
  } else if constexpr (Tagged<T>) {
    encode_tagged(marlune_tagged_info(static_cast<const T*>(nullptr)).tag_key, alts_of<T>(), &v,
                  out);
  } else if constexpr (Record<T>) {
    encode_record(fields_of<T>(), &v, out);
  } else if constexpr (Enum<T>) {
    for (const auto& x : marlune_enum_variants(static_cast<const T*>(nullptr))) {
      if (x.value == v) return encode_scalar(std::string(x.text), out);
    }
    encode_null(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    encode_scalar(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    encode_scalar(static_cast<std::int64_t>(v), out);
  } else if constexpr (std::is_integral_v<T>) {
    encode_scalar(static_cast<std::uint64_t>(v), out);
  } else if constexpr (std::is_floating_point_v<T>) {
    encode_scalar(static_cast<double>(v), out);
  } else {
    encode_scalar(v, out);
  }
}

}  // namespace detail

template <class T>
Result<T> decode(const json::Value& v) {
  T out{};
  if (auto st = detail::decode_any(detail::Node(v), out); !st) return std::move(st).take_err();
  return out;
}

template <class T>
Result<T> decode_text(std::string_view json_text) {
  T out{};
  auto st = detail::decode_text_into(json_text, &out, [](const detail::Node& n, void* o) {
    return detail::decode_any(n, *static_cast<T*>(o));
  });
  if (!st) return std::move(st).take_err();
  return out;
}

// Needs the full nlohmann header where it is used.
template <class T>
json::Ordered encode(const T& value) {
  json::Ordered out;
  detail::encode_any(value, out);
  return out;
}

}  // namespace marlune::rec

#define MARLUNE_RECORD(Type, ...)                                                  \
  [[maybe_unused]] inline const auto& marlune_record_fields(const Type*) {         \
    static const auto fields = std::make_tuple(__VA_ARGS__);                       \
    return fields;                                                                 \
  }                                                                                \
  [[maybe_unused]] constexpr std::string_view marlune_record_name(const Type*) {   \
    return #Type;                                                                  \
  }                                                                                \
  static_assert(true, "")

#define MARLUNE_TAGGED(Type, tag_key, kind_member, ...)                            \
  [[maybe_unused]] inline const auto& marlune_tagged_info(const Type*) {           \
    static const auto info = ::marlune::rec::tagged(tag_key, kind_member, __VA_ARGS__); \
    return info;                                                                   \
  }                                                                                \
  [[maybe_unused]] constexpr std::string_view marlune_record_name(const Type*) {   \
    return #Type;                                                                  \
  }                                                                                \
  static_assert(true, "")

#define MARLUNE_RECORD_EXACT_ARRAY(Type)                                           \
  [[maybe_unused]] constexpr bool marlune_record_exact_array(const Type*) { return true; } \
  static_assert(true, "")

#define MARLUNE_ENUM(Type, ...)                                                    \
  [[maybe_unused]] inline std::span<const ::marlune::rec::Variant<Type>>           \
  marlune_enum_variants(const Type*) {                                             \
    static const ::marlune::rec::Variant<Type> variants[] = {__VA_ARGS__};         \
    return variants;                                                               \
  }                                                                                \
  static_assert(true, "")
