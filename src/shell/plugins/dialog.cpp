// The dialog plug-in: file pickers and message boxes, shown by the desktop.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {
namespace {

PickRequest pick_request(const json& args, bool save) {
  PickRequest r;
  r.save = save;
  const json& o = args.is_object() && args.contains("options") ? args.at("options") : args;
  r.title = opt_text(o, "title");
  r.default_path = opt_text(o, "defaultPath");
  r.directory = !save && opt_bool(o, "directory");
  r.multiple = !save && opt_bool(o, "multiple");
  if (o.is_object() && o.contains("filters") && o.at("filters").is_array()) {
    for (const auto& f : o.at("filters")) {
      FileFilter ff;
      ff.name = opt_text(f, "name");
      if (f.is_object() && f.contains("extensions") && f.at("extensions").is_array())
        for (const auto& e : f.at("extensions"))
          if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
      if (!ff.extensions.empty()) r.filters.push_back(std::move(ff));
    }
  }
  return r;
}

}  // namespace

void dialog_plugin(const Call& c) {
  const command::ReplyFn& reply = c.reply;
  if (c.op == "open" || c.op == "save") {
    bool save = c.op == "save";
    auto req = pick_request(c.args, save);
    // A picked file is the user's choice: the page may then read it (open)
    // or write it (save), even outside the usual folders. A picked folder
    // widens nothing.
    PickedPaths* picked = req.directory ? nullptr : &c.picked;
    const Scopes* scopes = &c.scopes;
    c.desktop.pick(req, [reply, save, multiple = req.multiple, picked, scopes](std::vector<std::string> paths) {
      if (paths.empty()) return ok(reply, nullptr);
      if (picked)
        for (const auto& p : paths) picked->add(*scopes, p, save ? PickedUse::Write : PickedUse::Read);
      if (save || !multiple) return ok(reply, paths.front());
      return ok(reply, paths);
    });
    return;
  }
  auto text = text_arg(c.args, c.name, "message");
  if (!text) return fail(reply, text.error());
  auto title = opt_text(c.args, "title");
  auto kind = c.op == "ask" ? MessageKind::Ask : c.op == "confirm" ? MessageKind::Confirm : MessageKind::Message;
  c.desktop.message(kind, title.empty() ? c.info.name : title, *text, [reply, kind](bool yes) {
    if (kind == MessageKind::Message) return ok(reply, nullptr);
    ok(reply, yes);
  });
}

}  // namespace marlune::shell::plugins
