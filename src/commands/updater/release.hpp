#pragma once
// The release feed's records and the choice of a package; the command itself
// is declared in updater.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/updater.hpp"
#include "core/record.hpp"

namespace marlune::updater {

struct GitHubAsset {
  std::string name;
  std::string browser_download_url;
  uint64_t size = 0;
  std::optional<std::string> content_type;
  // "sha256:<hex>", published by the feed for each package.
  std::optional<std::string> digest;
};
MARLUNE_RECORD(GitHubAsset, marlune::rec::req("name", &GitHubAsset::name),
               marlune::rec::req("browser_download_url", &GitHubAsset::browser_download_url),
               marlune::rec::req("size", &GitHubAsset::size),
               marlune::rec::opt("content_type", &GitHubAsset::content_type),
               marlune::rec::opt("digest", &GitHubAsset::digest));

struct GitHubRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::vector<GitHubAsset> assets;
  std::optional<std::string> published_at;
};
MARLUNE_RECORD(GitHubRelease, marlune::rec::req("tag_name", &GitHubRelease::tag_name),
               marlune::rec::opt("name", &GitHubRelease::name), marlune::rec::opt("body", &GitHubRelease::body),
               marlune::rec::req("assets", &GitHubRelease::assets),
               marlune::rec::opt("published_at", &GitHubRelease::published_at));

// A "*" matches any run of characters; everything else matches itself; the
// whole name must match.
bool matches_asset_pattern(std::string_view name, std::string_view pattern);
// The platform's patterns in order of preference ("x64" filled in).
std::vector<std::string> asset_patterns(std::string_view platform);
// The first asset, in the feed's order, that matches any pattern.
const GitHubAsset* choose_asset(const std::vector<GitHubAsset>& assets, const std::vector<std::string>& patterns);
UpdateCheckResult check_release();

}  // namespace marlune::updater
