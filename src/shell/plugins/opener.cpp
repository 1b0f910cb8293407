// The opener plug-in: addresses and paths handed to the desktop, each checked
// against the opener scope first.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {
namespace {

// Serves every opener op other than open_url and open_path, reading "paths" as either one string
// or a list of strings.
void reveal_items(const Call& c) {
  // One path or a list of them; all are checked before any is revealed.
  std::vector<std::string> paths;
  const json v = c.args.value("paths", json(nullptr));
  if (v.is_string()) {
    paths.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& p : v) {
      if (!p.is_string()) return fail(c.reply, args_error(c.name, "paths", "expected a list of strings"));
      paths.push_back(p.get<std::string>());
    }
  } else {
    return fail(c.reply, args_error(c.name, "paths", "missing required key"));
  }
  // The desktop gets the paths returned by the opener scope check, not the page's own text.
  std::vector<std::string> real_paths;
  for (const auto& p : paths) {
    auto real = check_opener_path(c.scopes, p);
    if (!real) return fail(c.reply, real.error());
    real_paths.push_back(*real);
  }
  // A failing reveal stops the loop and answers with its error, so earlier paths may already have
  // been shown.
  for (const auto& p : real_paths) {
    auto st = c.desktop.reveal(p);
    if (!st) return fail(c.reply, st.error());
  }
  ok(c.reply, nullptr);
}

}  // namespace

void opener_plugin(const Call& c) {
  // A non-null "with" is refused for every op before any scope check; a null or absent one means
  // the desktop's default handler.
  if (c.args.contains("with") && !c.args.at("with").is_null())
    return fail(c.reply, "opening with a chosen program is not supported by Marlune");
  if (c.op == "open_url") {
    auto url = text_arg(c.args, c.name, "url");
    if (!url) return fail(c.reply, url.error());
    // Addresses are checked by the opener address rule, not by the file scope.
    if (!opener_url_allowed(*url)) return fail(c.reply, opener_url_error(*url));
    auto st = c.desktop.open(*url);
    return st ? ok(c.reply, nullptr) : fail(c.reply, st.error());
  }
  if (c.op == "open_path") {
    auto path = text_arg(c.args, c.name, "path");
    if (!path) return fail(c.reply, path.error());
    // The desktop is handed the form returned by the scope check.
    auto real = check_opener_path(c.scopes, *path);
    if (!real) return fail(c.reply, real.error());
    auto st = c.desktop.open(*real);
    return st ? ok(c.reply, nullptr) : fail(c.reply, st.error());
  }
  // Any other op falls through to reveal, so a granted op that matches neither name above is
  // handled as a reveal.
  reveal_items(c);
}

}  // namespace marlune::shell::plugins
