#include "gateway/paths.hpp"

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


}  // namespace marlune::gateway
