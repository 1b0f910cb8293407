/*
 * Checks that a string is an npm package name, optionally with a scope and optionally followed by
 * a version. The text is split into the scope, the package and whatever follows the next "@".
 * valid_name_part checks each name part, valid_version_spec checks the version, and scope plus
 * package together may take at most 214 bytes.
 */
#include "core/npm_name.hpp"

#include <cstddef>

namespace marlune {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

// One part of an npm name (the scope or the package): URL-safe lower case,
// and not starting with a character npm reserves.
bool valid_name_part(std::string_view part) {
  if (part.empty()) return false;
  if (part.front() == '.' || part.front() == '_' || part.front() == '-') return false;
  for (char c : part) {
    if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_version_spec(std::string_view v) {
  if (v.empty()) return false;
  // A version must start with a letter or digit, so it can never begin with "-" or ".".
  if (!is_digit(v.front()) && !(v.front() >= 'a' && v.front() <= 'z') && !(v.front() >= 'A' && v.front() <= 'Z')) {
    return false;
  }
  for (char c : v) {
    bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_valid_npm_package_name(std::string_view name) {
  std::string_view rest = name;
  std::string_view full_name;  // scope and package, without the version
  if (!rest.empty() && rest.front() == '@') {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    if (!valid_name_part(rest.substr(1, slash - 1))) return false;
    std::size_t at = rest.find('@', slash + 1);
    std::string_view package = rest.substr(slash + 1, at == std::string_view::npos ? std::string_view::npos : at - slash - 1);
    if (!valid_name_part(package)) return false;
    full_name = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at);
  } else {
    std::size_t at = rest.find('@');
    if (!valid_name_part(rest.substr(0, at))) return false;
    full_name = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at);
  }
  // The 214 limit counts bytes of the scope and package, with their "@" and "/", but not the
  // version.
  if (full_name.size() > 214) return false;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the "@" before the version
    if (!valid_version_spec(rest)) return false;
  }
  return true;
}

}  // namespace marlune
