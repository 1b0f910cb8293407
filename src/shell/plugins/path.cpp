// The path plug-in: text operations on paths; nothing here touches the disk.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {
namespace {

// Strips trailing slashes but keeps a lone "/", then takes what follows the last slash: "/a/b/"
// gives "b", "file" gives "file", and "/" gives "".
std::string base_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

void join(const Call& c) {
  if (!c.args.contains("paths") || !c.args.at("paths").is_array())
    return fail(c.reply, args_error(c.name, "paths", "expected a list of strings"));
  std::string out;
  for (const auto& part : c.args.at("paths")) {
    if (!part.is_string()) return fail(c.reply, args_error(c.name, "paths", "expected a list of strings"));
    auto s = part.get<std::string>();
    // An absolute part replaces everything before it, and empty parts are skipped: ["a", "", "/b",
    // "c"] gives "/b/c". An empty list gives "".
    if (!s.empty() && s[0] == '/') out = s;
    else if (!s.empty()) out = out.empty() || out.back() == '/' ? out + s : out + "/" + s;
  }
  ok(c.reply, out);
}

}  // namespace

void path_plugin(const Call& c) {
  const std::string& op = c.op;
  if (op == "join") return join(c);
  if (op != "is_absolute" && op != "normalize" && op != "basename" && op != "dirname" && op != "extname")
    return fail(c.reply, not_supported_error(c.plugin, op));
  auto p = text_arg(c.args, c.name, "path");
  if (!p) return fail(c.reply, p.error());
  if (op == "is_absolute") return ok(c.reply, !p->empty() && (*p)[0] == '/');
  if (op == "normalize") {
    // Only absolute paths are normalised, against the root; relative ones are answered as not
    // supported.
    if (!p->empty() && (*p)[0] == '/') return ok(c.reply, normalize_path(*p, "/"));
    return fail(c.reply, not_supported_error(c.plugin, "normalize of a relative path"));
  }
  if (op == "basename") return ok(c.reply, base_name(*p));
  if (op == "extname") {
    auto b = base_name(*p);
    auto dot = b.rfind('.');
    // A name with no dot, or only a leading one such as ".bashrc", has no extension.
    if (dot == std::string::npos || dot == 0) return fail(c.reply, "no extension in " + *p);
    return ok(c.reply, b.substr(dot + 1));
  }
  // This is dirname: the text before the last slash, "/" when that slash comes first, "." when
  // there is none. Trailing slashes are kept, so "a/b/" gives "a/b".
  auto s = p->rfind('/');
  if (s == std::string::npos) return ok(c.reply, ".");
  ok(c.reply, s == 0 ? std::string("/") : p->substr(0, s));
}

}  // namespace marlune::shell::plugins
