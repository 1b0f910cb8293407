#pragma once
// npm registry package names. Anything that reaches npm or the gateway's
// plug-in installer as a package must pass this check first, so that no
// outside text can turn into an option, a path, a URL or a git address.
#include <string_view>

namespace marlune {

// An npm registry name: optional "@scope/", lower-case URL-safe characters,
// no leading ".", "_" or "-", at most 214 characters, optional "@version".
bool is_valid_npm_package_name(std::string_view name);

}  // namespace marlune
