#pragma once
// The script that publishes window.__MARLUNE__ before any page script runs.
// It is built from the core bridge and one fragment per page-side plug-in, in
// the order the plug-ins were registered.
#include <string>
#include <string_view>
#include <vector>

namespace marlune::shell {

// The page-side plug-ins in their registration order: shell, fs, process,
// notification, dialog, opener.
struct PagePlugin {
  std::string_view name;
  std::string_view script;  // adds its object to `api`
};
const PagePlugin* find_page_plugin(std::string_view name);

// `token` is this run's secret: calls without it are refused, so only the
// script injected into the app's own top frame can reach the bridge.
std::string page_api_script(const std::vector<std::string_view>& plugins, std::string_view token);

// A script that hands a batch of events to the page's listeners.
// Payloads must be valid JSON texts (they are inserted as they are).
std::string events_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace marlune::shell
