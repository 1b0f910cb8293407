#include "gateway/paths.hpp"

#include <filesystem>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace marlune::gateway {

// ---------------------------------------------------------------------------
// Folder and document

std::string get_gateway_home() {
  const auto home = process::home_dir();
  if (!home) return "~/.brimhold";
  return *home + "/.brimhold";
}

std::string get_config_file_path() { return get_gateway_home() + "/brimhold.json"; }

std::string join_config_file_path() {
  std::string home = get_gateway_home();
  if (!home.empty() && home.back() != '/') home += '/';
  return home + "brimhold.json";
}

std::string get_env_file_path() { return get_gateway_home() + "/env"; }

// ---------------------------------------------------------------------------
// Creating folders

namespace {

bool lies_inside(const std::string& path, const std::string& root) {
  namespace stdfs = std::filesystem;
  const std::string p = stdfs::path(path).lexically_normal().string();
  std::string r = stdfs::path(root).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

Status ensure_gateway_home() {
  const std::string home = get_gateway_home();
  // Without a home folder there is no place to protect; the literal "~"
  // path must not become a folder in the working directory.
  if (home.empty() || home[0] != '/') return {};
  return fs::create_dirs(home, 0700);
}

Status create_gateway_dirs(const std::string& dir, mode_t mode) {
  const std::string home = get_gateway_home();
  if (!home.empty() && home[0] == '/' && lies_inside(dir, home)) {
    if (auto st = ensure_gateway_home(); !st) return st;
  }
  return fs::create_dirs(dir, mode);
}

}  // namespace marlune::gateway
