#pragma once
// The application context: identity, the one window, the page's assets and
// grants. Fixed at build time and built once at start-up.
#include <span>
#include <string>

#include "shell/assets.hpp"
#include "shell/grants.hpp"

namespace marlune::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Marlune";
  std::string page = "index.html";
  int width = 1400;
  int height = 1000;
  int min_width = 900;
  int min_height = 600;
  bool centered = true;
  bool resizable = true;
  bool decorations = true;
  bool devtools = true;
};

struct AppContext {
  std::string product_name = "Marlune";
  std::string version;
  std::string identifier = "com.brimhold.manager";
  std::string package_name = "marlune";
  std::string description = "Brimhold 跨平台管理工具";
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
  std::span<const Grant> grants;
};

// The version text of this build.
std::string_view app_version();

// Builds the context of this build. All of it is built in, so it only fails
// when the build itself is broken (no page in the asset table).
Result<AppContext> build_context();

}  // namespace marlune::shell
