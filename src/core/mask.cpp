#include "core/mask.hpp"

#include <nlohmann/json.hpp>

#include <vector>


namespace marlune::mask {
namespace {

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
    // A piece without "=" may be a token all by itself.
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else if (!pair.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace marlune::mask
