/*
 * Resolves time-zone names to cctz zones while letting only names from the system's own zone list
 * reach the loader. zone_names builds that list once, on first use, from the compact tzdata.zi
 * source or, when that yields nothing, from a walk of the zone folder that keeps files starting
 * with the TZif magic; UTC is added either way. zone_or_utc checks a name against the list, then
 * loads it through cctz and caches the result under a mutex.
 */
#include "commands/cron/zones.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace marlune::cron {

namespace {

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// tzdata's own compact source names every zone ("Z name ...") and alias
// ("L target name"); the fixed-offset names (Etc/GMT+5) are zones there.
void read_tzdata_zi(std::set<std::string, std::less<>>& names) {
  std::ifstream in(std::string(kZoneDir) + "/tzdata.zi");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    // The first word is the line's kind; a "Z" line gives the zone name next, while an "L" line
    // gives the link target first and the alias second, so b is the name kept.
    words >> kind >> a;
    if (kind == "Z") {
      names.insert(a);
    } else if (kind == "L" && (words >> b)) {
      names.insert(b);
    }
  }
}

// Without tzdata.zi: every regular file under the folder that holds zone
// data, skipping the "posix" and "right" copies. Links are not followed.
void walk_zone_dir(std::set<std::string, std::less<>>& names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(kZoneDir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(kZoneDir);
    const std::string first = rel.begin() == rel.end() ? "" : rel.begin()->string();
    if (first == "posix" || first == "right") {
      // Disabling recursion on the directory entry itself skips its whole subtree at once.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
    std::ifstream f(it->path(), std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes fails the read and is left out.
    if (f.read(magic, 4) && std::string_view(magic, 4) == "TZif") names.insert(rel.string());
  }
}

const std::set<std::string, std::less<>>& zone_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> n;
    read_tzdata_zi(n);
    // The folder walk runs only when tzdata.zi is missing, unreadable or lists no zones.
    if (n.empty()) walk_zone_dir(n);
    n.insert("UTC");
    return n;
  }();
  return names;
}

}  // namespace

bool is_known_zone_name(std::string_view name) {
  return !name.empty() && zone_names().contains(name);
}

cctz::time_zone zone_or_utc(std::string_view name) {
  if (!is_known_zone_name(name)) return cctz::utc_time_zone();
  static std::mutex mutex;
  static std::map<std::string, cctz::time_zone, std::less<>> loaded;
  std::lock_guard lock(mutex);
  // A failed load is cached as UTC as well, so a listed but broken zone is not retried on later
  // calls.
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(std::string(name), &tz)) tz = cctz::utc_time_zone();
  loaded.emplace(std::string(name), tz);
  return tz;
}

}  // namespace marlune::cron
