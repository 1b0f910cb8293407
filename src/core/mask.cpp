#include "core/mask.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/text.hpp"

namespace marlune::mask {
namespace {

// Where a value stands in a configuration document, as far as masking
// cares: skills -> entries -> <id> -> env holds a skill's variables, which
// are secrets whatever they are called (GITHUB_PAT, SLACK_COOKIE_AUTH).
enum class Place { Other, Skills, Entries, Entry };

Place place_of(Place parent, std::string_view key) {
  if (key == "skills") return Place::Skills;
  if (parent == Place::Skills && key == "entries") return Place::Entries;
  if (parent == Place::Entries) return Place::Entry;
  return Place::Other;
}

void mask_into(json::Value& v, bool under_secret, const TextMask& mask, Place place = Place::Other) {
  if (v.is_string()) {
    if (under_secret) v = mask(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const bool secret = under_secret || is_secret_key(it.key()) || (place == Place::Entry && it.key() == "env");
      mask_into(it.value(), secret, mask, secret ? Place::Other : place_of(place, it.key()));
    }
  } else if (v.is_array()) {
    for (auto& e : v) mask_into(e, under_secret, mask);
  }
}

// Byte offset of every character of a text: a masked form cuts only there, so
// it never splits a character whatever the text holds.
std::vector<size_t> char_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string joined(const std::vector<std::string_view>& names) {
  if (names.empty()) return "无";
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string key_names(const json::Value& doc) {
  std::vector<std::string_view> names;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
  }
  return joined(names);
}

std::string changed_key_names(const json::Value& before, const json::Value& after) {
  static const json::Value kEmpty = json::Value::object();
  const json::Value& a = before.is_object() ? before : kEmpty;
  const json::Value& b = after.is_object() ? after : kEmpty;
  // Both sides keep their keys sorted, so one walk over the two finds every
  // key that is on one side only or differs.
  std::vector<std::string_view> names;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i.key() < j.key())) {
      names.push_back(i.key());
      ++i;
    } else if (i == a.end() || j.key() < i.key()) {
      names.push_back(j.key());
      ++j;
    } else {
      if (i.value() != j.value()) names.push_back(i.key());
      ++i;
      ++j;
    }
  }
  return joined(names);
}

bool is_secret_key(std::string_view key) {
  const std::string lower = text::lower_ascii(key);
  for (std::string_view word : {"key", "token", "secret", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string hidden(std::string_view) { return "****"; }

json::Value mask_secrets(const json::Value& doc, const TextMask& mask) {
  json::Value out = doc;
  mask_into(out, false, mask);
  return out;
}

std::string mask_secret(std::string_view secret) {
  const std::vector<size_t> starts = char_starts(secret);
  const size_t n = starts.size();
  if (n == 0) return "";
  if (n <= 8) return "****";
  std::string out = std::string(secret.substr(0, starts[4])) + "****";
  if (n <= 16) return out;
  return out + std::string(secret.substr(starts[n - 4]));
}

std::string mask_api_key(std::string_view key) {
  const std::vector<size_t> starts = char_starts(key);
  const size_t n = starts.size();
  if (n <= 16) return "****";
  return std::string(key.substr(0, starts[4])) + "..." + std::string(key.substr(starts[n - 4]));
}

std::string loggable_url(std::string_view url) {
  // Everything from the first "#" on is a fragment: tokens travel there
  // (dashboard links), and nothing in it helps whoever reads the log.
  url = url.substr(0, url.find('#'));
  const size_t q = url.find('?');
  std::string_view before_query = url.substr(0, q);
  std::string out;
  // The user name and password sit before the last "@" of the authority.
  // Without a scheme the address starts with its authority.
  const size_t scheme_end = before_query.find("://");
  const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t path = before_query.find('/', authority);
  const size_t at = before_query.substr(0, path).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    out.append(before_query.substr(0, authority));
    out += "***";
    out.append(before_query.substr(at));
  } else {
    out.append(before_query);
  }
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    out += eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq + 1)) + "***";
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace marlune::mask
