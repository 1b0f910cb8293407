// The release check: the feed's latest release, compared with the running
// version, and the package that fits this platform.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "commands/updater/release.hpp"
#include "commands/updater/updater.hpp"
#include "commands/updater/updater_internal.hpp"
#include "core/http/client.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace marlune::updater {
namespace {

constexpr const char* kRepository = "Vexlo/Marlune";
constexpr const char* kArch = "x64";

// g_mu guards the three maps and settings below; each accessor holds it only for its single lookup
// or update, so no accessor calls another while holding it.
std::mutex g_mu;
// Empty means production defaults; net_settings hands out a copy, so a caller's changes take
// effect only through set_net_settings_for_tests.
std::optional<NetSettings> g_settings;
std::map<std::string, std::optional<std::string>> g_digests;  // download address -> sha256 hex
std::map<std::string, std::string> g_downloads;                // canonical file -> download address

// Builds "[a, b]" from debug-quoted items, used only in log lines; an empty list gives "[]".
std::string list_form(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += text::debug_quoted(items[i]);
  }
  return s + "]";
}

std::string fill_arch(std::string pattern) {
  // Only the first "{}" is replaced, which is enough for the single placeholder each pattern below
  // carries.
  if (auto p = pattern.find("{}"); p != std::string::npos) pattern.replace(p, 2, kArch);
  return pattern;
}

// Logs the message and returns a result with update_available false, an empty latest_version and
// no download address, so the caller sees only the error.
UpdateCheckResult failed(const std::string& current, std::string message) {
  log::error(kLogTarget, "[版本检查] 获取最新版本失败: {}", message);
  UpdateCheckResult r;
  r.current_version = current;
  r.error = std::move(message);
  return r;
}

}  // namespace

void set_net_settings_for_tests(std::optional<NetSettings> settings) {
  std::lock_guard lk(g_mu);
  g_settings = std::move(settings);
}

NetSettings net_settings() {
  std::lock_guard lk(g_mu);
  return g_settings.value_or(NetSettings{});
}

// Starts from the current settings, so only the feed root or the offline flag changes.
void apply_test_release_api_from_env() {
  NetSettings s = net_settings();
  const char* root = std::getenv("MARLUNE_TEST_RELEASE_API");
  if (root && *root) {
    s.api_root = root;
    while (!s.api_root.empty() && s.api_root.back() == '/') s.api_root.pop_back();
  } else {
    // A missing or empty variable makes the check fail before any request instead of reaching the
    // real feed.
    s.offline = true;
  }
  set_net_settings_for_tests(s);
}

// A nullopt digest is stored too and replaces an earlier entry for the same address; digest_for
// cannot tell that case from an unknown address.
void remember_digest(const std::string& url, std::optional<std::string> sha256_hex) {
  std::lock_guard lk(g_mu);
  g_digests[url] = std::move(sha256_hex);
}

std::optional<std::string> digest_for(const std::string& url) {
  std::lock_guard lk(g_mu);
  auto it = g_digests.find(url);
  return it == g_digests.end() ? std::nullopt : it->second;
}

void remember_download(const std::string& path, const std::string& url) {
  std::lock_guard lk(g_mu);
  g_downloads[path] = url;
}

// Exact string match on the key, so a path that is not canonical finds nothing.
std::optional<std::string> download_source(const std::string& canonical_path) {
  std::lock_guard lk(g_mu);
  auto it = g_downloads.find(canonical_path);
  return it == g_downloads.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Keys come out in the map's sorted order, not in download order.
std::vector<std::string> downloads_of_this_run() {
  std::lock_guard lk(g_mu);
  std::vector<std::string> out;
  for (const auto& entry : g_downloads) out.push_back(entry.first);
  return out;
}

void reset_run_state_for_tests() {
  std::lock_guard lk(g_mu);
  g_digests.clear();
  g_downloads.clear();
}

std::optional<std::string> parse_sha256_digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71, and the prefix is case-sensitive; upper-case hex
  // digits are accepted and lowered.
  if (digest.size() != kPrefix.size() + 64 || digest.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view hex = digest.substr(kPrefix.size());
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return text::lower_ascii(hex);
}

// Example: "m_x64.dmg" against "*_x64.dmg": the star records star=0, mark=0; '_' fails against
// 'm', so the star takes one more character (n=1) and the rest matches.
bool matches_asset_pattern(std::string_view name, std::string_view pattern) {
  // Wildcard match with backtracking to the last "*".
  size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Lets the last star swallow one more character and retries the pattern just after it.
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars have already been skipped, since they can match nothing.
  return p == pattern.size();
}

std::vector<std::string> asset_patterns(std::string_view platform) {
  if (platform == "linux") return {"*_amd64.AppImage", "*_x64.AppImage"};
  if (platform == "macos") return {"*_universal.dmg", fill_arch("*_{}.dmg")};
  if (platform == "windows") return {fill_arch("*_{}-setup.exe"), fill_arch("*_{}_*.msi")};
  // Any other platform takes the first name with "_x64" after some prefix.
  return {fill_arch("*_{}*")};
}

const GitHubAsset* choose_asset(const std::vector<GitHubAsset>& assets, const std::vector<std::string>& patterns) {
  // Assets form the outer loop, so the feed's order wins over pattern order: an .msi listed before
  // a matching setup.exe is chosen.
  for (const GitHubAsset& a : assets)
    for (const std::string& p : patterns)
      if (matches_asset_pattern(a.name, p)) return &a;
  return nullptr;
}

UpdateCheckResult check_release() {
  log::info(kLogTarget, "[版本检查] 开始检查 Marlune 更新...");
  const std::string current = current_app_version();
  log::info(kLogTarget, "[版本检查] 当前版本: {}", current);
  const NetSettings settings = net_settings();
  const std::string url = settings.api_root + "/repos/" + kRepository + "/releases/latest";
  log::info(kLogTarget, "[版本检查] 请求 URL: {}", mask::loggable_url(url));
  // Returns before any request, and no last check time is saved.
  if (settings.offline)
    return failed(current, "请求 GitHub API 失败: network access is disabled for automated runs");

  http::Request req;
  req.url = url;
  req.user_agent = "Marlune/" + current;
  req.timeout = settings.check_timeout;
  req.ca_file = settings.ca_file;
  http::Response resp;
  const http::Outcome out = http::fetch(req, resp);
  // No status line came back, so there is no body to report.
  if (!out.head_seen) return failed(current, "请求 GitHub API 失败: " + out.error);
  if (out.head.status < 200 || out.head.status > 299) {
    // The body is quoted only when it was fully received.
    const std::string body = out.ok ? text::lossy_utf8(resp.body) : std::string();
    return failed(current, "GitHub API 返回错误: " + http::status_text(out.head.status) + " - " + body);
  }
  if (!out.ok) return failed(current, "解析 GitHub 响应失败: error decoding response body: " + out.error);
  auto release = rec::decode_text<GitHubRelease>(resp.body);
  if (!release) return failed(current, "解析 GitHub 响应失败: error decoding response body: " + release.error());

  UpdateCheckResult r;
  r.current_version = current;
  std::string latest = release->tag_name;
  // Every leading 'v' is stripped: "vv1.2" gives "1.2", and a tag made only of 'v's gives an empty
  // version.
  const size_t first = latest.find_first_not_of('v');
  latest.erase(0, first == std::string::npos ? latest.size() : first);
  r.latest_version = latest;
  log::info(kLogTarget, "[版本检查] 最新版本: {}", latest);
  // compare_versions' result is taken as is for the flag.
  r.update_available = text::compare_versions(current, latest);
  log::info(kLogTarget, "[版本检查] 是否有更新: {}", r.update_available ? "true" : "false");
  const auto patterns = asset_patterns(process::platform_name());
  log::info(kLogTarget, "[版本检查] 平台资源匹配模式: {}", list_form(patterns));
  if (const GitHubAsset* a = choose_asset(release->assets, patterns)) {
    log::info(kLogTarget, "[版本检查] 找到匹配的资源: {}", a->name);
    r.download_url = a->browser_download_url;
    r.file_size = a->size;
    // Replaces any digest kept earlier for this address, with nullopt when the asset has none or
    // it is malformed, so a later install cannot rely on a stale value.
    remember_digest(a->browser_download_url, a->digest ? parse_sha256_digest(*a->digest) : std::nullopt);
  } else {
    std::vector<std::string> names;
    for (const auto& a : release->assets) names.push_back(a.name);
    log::warn(kLogTarget, "[版本检查] 未找到匹配的资源文件，可用资源: {}", list_form(names));
  }
  r.release_notes = release->body;

  // A failed save is not this check's failure.
  UpdateConfigEdit checked;
  // Reached only when the feed answered with a decodable release; every early failure above leaves
  // the stored time unchanged.
  checked.last_check_time.emplace(normalise_utc_time(timefmt::stamp(timefmt::Clock::now())));
  (void)edit_update_config(checked);
  return r;
}

command::Reply check_marlune_update(const command::Args&) { return command::answer_record(check_release()); }

}  // namespace marlune::updater
