// Wire form of the gateway's frames and the strict readers for the ones the
// gateway sends.
#include <fmt/core.h>

#include <set>

#include "commands/gateway.hpp"

namespace marlune::gateway {

namespace {

using J = nlohmann::json;

// How a value looks in a decoding message ("integer `5`", "string \"a\"").
std::string describe(const J& v) {
  // Names the JSON type for error text. Strings and floats show their dumped JSON, so a string
  // keeps its quotes (string "a"); arrays and objects give only their kind.
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case J::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case J::value_t::string: return fmt::format("string {}", v.dump());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "value";
  }
}

// invalid_type(5, "a string") gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const J& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The fields of one record, in order, with how each is read.
enum class FieldKind { Text, Bool, U64, Any };

// One row of a record's table: the key looked up in object form, the check applied to the value,
// and whether leaving it out is an error.
struct FieldSpec {
  const char* key;
  FieldKind kind;
  bool required;
};

struct Decoded {
  // Index matches the spec table; nullopt = absent or null.
  std::vector<std::optional<J>> values;
};

// Returns the value unchanged when it has the kind's JSON type. Any accepts every value, null
// included.
Result<J> check_field(const J& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      if (!v.is_string()) return err(invalid_type(v, "a string"));
      break;
    case FieldKind::Bool:
      if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
      break;
    case FieldKind::U64:
      // nlohmann counts unsigned numbers as integers too, so only a signed integer below zero
      // reaches this branch, and it gets its own wording: -3 gives "invalid value: integer `-3`,
      // expected u64".
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
        return err(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
      // Anything that is not an integer fails, floats included, so 3.0 is refused.
      if (!v.is_number_unsigned() && !v.is_number_integer()) return err(invalid_type(v, "u64"));
      break;
    case FieldKind::Any: break;
  }
  return v;
}

// Reads a record either as an object keyed by field name or as an array in table order. A slot
// stays empty for an optional field that is absent or null. Object keys not in the table are
// ignored, and the first failing field ends the decode with its message.
Result<Decoded> decode_record(const J& v, std::string_view name, std::span<const FieldSpec> fields) {
  Decoded out;
  out.values.resize(fields.size());
  if (v.is_array()) {
    // A record may come as the array of its values in field order.
    if (v.size() > fields.size())
      return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (v.size() < fields.size())
      return err(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                             fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
      const J& f = v[i];
      // An optional null counts as absent. A required Any field that is null is kept as an
      // explicit null, and a required typed field that is null fails in check_field with "invalid
      // type: null".
      if (f.is_null() && !fields[i].required) continue;
      if (f.is_null() && fields[i].kind == FieldKind::Any) {
        out.values[i] = J(nullptr);
        continue;
      }
      auto checked = check_field(f, fields[i].kind);
      if (!checked) return std::move(checked).take_err();
      out.values[i] = std::move(*checked);
    }
    return out;
  }
  if (!v.is_object()) return err(invalid_type(v, fmt::format("struct {}", name)));
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = v.find(fields[i].key);
    if (it == v.end()) {
      if (fields[i].required) return err(fmt::format("missing field `{}`", fields[i].key));
      continue;
    }
    if (it->is_null() && !fields[i].required) continue;
    if (it->is_null() && fields[i].kind == FieldKind::Any) {
      out.values[i] = J(nullptr);
      continue;
    }
    auto checked = check_field(*it, fields[i].kind);
    if (!checked) return std::move(checked).take_err();
    out.values[i] = std::move(*checked);
  }
  return out;
}

// Parses frame text, refusing a key given twice at the top level (a parsed
// object would silently keep the later value).
Result<json::Value> parse_frame_text(std::string_view text) {
  // The strict parse alone decides whether the text is valid JSON; the second parse below only
  // watches the top-level keys.
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).take_err();
  std::set<std::string> seen;
  std::string duplicate;
  try {
    json::Value ignored = json::Value::parse(text, [&](int depth, json::Value::parse_event_t event, json::Value& parsed_value) {
      // Depth-1 key events are the keys of the outermost object, and only the first repeat is
      // kept. Returning true drops no element.
      if (depth == 1 && event == json::Value::parse_event_t::key && duplicate.empty()) {
        const auto& key = parsed_value.get_ref<const std::string&>();
        if (!seen.insert(key).second) duplicate = key;
      }
      return true;
    });
  } catch (const std::exception&) {
    // The strict parse above already accepted the text.
  }
  // {"id":"a","id":"b"} is refused with duplicate field `id`.
  if (!duplicate.empty()) return err(fmt::format("duplicate field `{}`", duplicate));
  return std::move(*parsed);
}

// The row order is the element order of the array form and the index read_response reads. Only
// type is required, so {"type":"res"} decodes with every other slot empty.
constexpr FieldSpec kResponseFields[] = {
    {"type", FieldKind::Text, true}, {"id", FieldKind::Text, false},    {"ok", FieldKind::Bool, false},
    {"payload", FieldKind::Any, false}, {"error", FieldKind::Any, false},
};
// All three event fields must be present, although payload may be null.
constexpr FieldSpec kEventFields[] = {
    {"type", FieldKind::Text, true},
    {"event", FieldKind::Text, true},
    {"payload", FieldKind::Any, true},
};
constexpr FieldSpec kChallengeFields[] = {
    {"nonce", FieldKind::Text, true},
    {"ts", FieldKind::U64, true},
};

}  // namespace

// Writes the four keys in a fixed order. dump throws on a string that is not valid UTF-8, and that
// is returned as an error.
Result<std::string> write_request(const WsRequest& req) {
  try {
    std::string out = R"({"type":)";
    out += nlohmann::json(req.type).dump();
    out += R"(,"id":)";
    out += nlohmann::json(req.id).dump();
    out += R"(,"method":)";
    out += nlohmann::json(req.method).dump();
    out += R"(,"params":)";
    out += req.params.dump();
    out += "}";
    return out;
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<WsResponse> read_response(std::string_view text) {
  auto v = parse_frame_text(text);
  if (!v) return std::move(v).take_err();
  auto d = decode_record(*v, "WsResponse", kResponseFields);
  if (!d) return std::move(d).take_err();
  WsResponse r;
  // Slot 0 is always filled, since type is required and must be a string.
  r.type = d->values[0]->get<std::string>();
  if (d->values[1]) r.id = d->values[1]->get<std::string>();
  if (d->values[2]) r.ok = d->values[2]->get<bool>();
  if (d->values[3] && !d->values[3]->is_null()) r.payload = std::move(*d->values[3]);
  if (d->values[4] && !d->values[4]->is_null()) r.error = std::move(*d->values[4]);
  return r;
}

Result<WsEvent> read_event(std::string_view text) {
  auto v = parse_frame_text(text);
  if (!v) return std::move(v).take_err();
  auto d = decode_record(*v, "WsEvent", kEventFields);
  if (!d) return std::move(d).take_err();
  WsEvent e;
  e.type = d->values[0]->get<std::string>();
  e.event = d->values[1]->get<std::string>();
  // payload is a required Any field, so its slot is always filled, with a JSON null when the frame
  // sent null.
  e.payload = d->values[2] ? std::move(*d->values[2]) : json::Value(nullptr);
  return e;
}

// Decodes an already-parsed payload, so no duplicate-key check applies to it.
Result<ConnectChallenge> read_challenge(const json::Value& payload) {
  auto d = decode_record(payload, "ConnectChallenge", kChallengeFields);
  if (!d) return std::move(d).take_err();
  ConnectChallenge c;
  c.nonce = d->values[0]->get<std::string>();
  c.ts = d->values[1]->get<uint64_t>();
  return c;
}

// Uses error.message only when error is an object holding a string message; otherwise it returns
// the fixed fallback text.
std::string gateway_error_text(const std::optional<json::Value>& error) {
  if (error && error->is_object()) {
    auto it = error->find("message");
    if (it != error->end() && it->is_string()) return it->get<std::string>();
  }
  return "未知错误";
}

}  // namespace marlune::gateway
