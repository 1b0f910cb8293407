/*
 * Reads fields out of parsed JSON without throwing: a missing member or a wrong type gives null,
 * nullopt or an empty list. member is the one lookup the typed readers build on. The pointer
 * functions split a slash path into unescaped steps, then walk objects by key and arrays by index.
 */
#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace marlune::json {

// A null or non-object obj gives null, so lookups can be chained under a missing parent.
const Value* member(const Value* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// second is tried only when first is absent; a first key holding null still wins.
const Value* first_member(const Value* obj, std::string_view first, std::string_view second) {
  if (const Value* v = member(obj, first)) return v;
  return member(obj, second);
}

std::optional<std::string> as_string(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> as_u64(const Value* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Negative integers are refused rather than wrapped, and floats such as 3.0 fail the integer
  // test.
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> string_field(const Value* obj, std::string_view key) {
  return as_string(member(obj, key));
}

std::optional<std::uint64_t> u64_field(const Value* obj, std::string_view key) {
  return as_u64(member(obj, key));
}

std::vector<std::string> string_items(const Value* obj, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = member(obj, key);
  if (!list || !list->is_array()) return out;
  // Non-strings are skipped, so ["a", 1, "b"] gives two items.
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------
// Pointers

std::optional<std::vector<std::string>> pointer_steps(std::string_view pointer) {
  std::vector<std::string> steps;
  // An empty pointer has no steps and names the whole document; any other must start with a slash.
  if (pointer.empty()) return steps;
  if (pointer[0] != '/') return std::nullopt;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = pointer.find('/', start);
    const std::string_view raw = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string step;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // ~1 becomes a slash and ~0 a tilde; any other tilde stays. Pairs decode once: "~01" gives
      // "~1".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        step += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        step += raw[i];
      }
    }
    steps.push_back(std::move(step));
    // A trailing slash starts one more step, so "/a/" yields "a" and an empty step.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return steps;
}

// Each tilde becomes ~0 and each slash ~1, so "a/b" becomes "a~1b", which pointer_steps reads back
// as one step.
std::string escape_step(std::string_view step) {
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

std::optional<std::size_t> array_index(std::string_view step) {
  // Leading zeros such as "01" are refused; "0" alone is an index.
  if (step.empty() || (step.size() > 1 && step[0] == '0')) return std::nullopt;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), v);
  // The whole step must be consumed, so "1a", "-1" and values beyond size_t fail.
  if (ec != std::errc() || p != step.data() + step.size()) return std::nullopt;
  return v;
}

const Value* find_at_pointer(const Value& doc, std::string_view pointer) {
  const auto steps = pointer_steps(pointer);
  if (!steps) return nullptr;
  const Value* cur = &doc;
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

Value* find_at_pointer(Value& doc, std::string_view pointer) {
  return const_cast<Value*>(find_at_pointer(static_cast<const Value&>(doc), pointer));
}

const std::string* find_text_at_pointer(const Value& doc, std::string_view pointer) {
  const Value* v = find_at_pointer(doc, pointer);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace marlune::json
