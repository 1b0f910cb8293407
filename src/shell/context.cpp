/*
 * Builds the single application context from build-time data, and refuses it when the embedded
 * asset table holds no file for the window's page.
 */
#include "shell/context.hpp"

#ifndef MARLUNE_VERSION
#error "MARLUNE_VERSION must be defined by the build"
#endif

namespace marlune::shell {

std::string_view app_version() { return MARLUNE_VERSION; }

Result<AppContext> build_context() {
  AppContext c;
  c.version = std::string(app_version());
  c.assets = embedded_assets();
  c.grants = granted_operations();
  bool has_page = false;
  for (const auto& a : c.assets) has_page = has_page || a.key == "/" + c.window.page;
  if (!has_page) return err("the embedded assets hold no /" + c.window.page);
  return c;
}

}  // namespace marlune::shell
