/*
 * Holds the fixed list of plugin operations the main window may call, and the path and URL checks
 * those operations apply. A path is made absolute and lexically normalized against the working
 * folder, then resolved through links for its existing part. It is accepted only when the result
 * lies under an allowed base in Scopes, and the bases are resolved the same way. A path the user
 * picked can pass instead, recorded per use in PickedPaths. URLs are accepted by scheme prefix,
 * and the error helpers give each refusal's wording.
 */
#include "shell/grants.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"

namespace marlune::shell {
namespace {

// The capability of window "main": 131 operations, none with a scope of its
// own. The core modules (app, window, webview, menu, tray, image, path,
// resources) are the shell's default grants; the window ones only query.
constexpr Grant kGrants[] = {
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    {"dialog", "ask"}, {"dialog", "confirm"}, {"dialog", "message"}, {"dialog", "open"}, {"dialog", "save"},
    {"fs", "exists"}, {"fs", "mkdir"}, {"fs", "read_dir"}, {"fs", "read_file"}, {"fs", "read_text_file"},
    {"fs", "read_text_file_lines"}, {"fs", "read_text_file_lines_next"}, {"fs", "read"}, {"fs", "write"},
    {"fs", "write_file"}, {"fs", "scope-app"}, {"fs", "scope-app-recursive"},
    {"opener", "open_path"}, {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
    {"shell", "execute"}, {"shell", "spawn"}, {"shell", "stdin_write"}, {"shell", "kill"}, {"shell", "open"},
    {"notification", "notify"}, {"notification", "show"}, {"notification", "batch"},
    {"notification", "cancel"}, {"notification", "get_pending"}, {"notification", "get_active"},
    {"notification", "remove_active"}, {"notification", "create_channel"},
    {"notification", "delete_channel"}, {"notification", "list_channels"},
    {"notification", "register_action_types"}, {"notification", "register_listener"},
    {"notification", "check_permissions"}, {"notification", "permission_state"},
    {"notification", "is_permission_granted"}, {"notification", "request_permission"},
    {"process", "exit"}, {"process", "restart"},
    {"app", "name"}, {"app", "version"}, {"app", "identifier"}, {"app", "bundle_type"},
    {"app", "shell_version"}, {"app", "register_listener"}, {"app", "remove_listener"},
    {"window", "get_all_windows"}, {"window", "available_monitors"}, {"window", "current_monitor"},
    {"window", "primary_monitor"}, {"window", "monitor_from_point"}, {"window", "cursor_position"},
    {"window", "inner_position"}, {"window", "outer_position"}, {"window", "inner_size"},
    {"window", "outer_size"}, {"window", "scale_factor"}, {"window", "theme"}, {"window", "title"},
    {"window", "is_always_on_top"}, {"window", "is_closable"}, {"window", "is_decorated"},
    {"window", "is_enabled"}, {"window", "is_focused"}, {"window", "is_fullscreen"},
    {"window", "is_maximizable"}, {"window", "is_maximized"}, {"window", "is_minimizable"},
    {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "internal_toggle_maximize"},
    {"webview", "get_all_webviews"}, {"webview", "webview_position"}, {"webview", "webview_size"},
    {"webview", "internal_toggle_devtools"},
    {"menu", "new"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "items"}, {"menu", "append"},
    {"menu", "prepend"}, {"menu", "insert"}, {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "popup"},
    {"menu", "set_as_app_menu"}, {"menu", "set_as_window_menu"}, {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "text"}, {"menu", "set_text"},
    {"menu", "is_enabled"}, {"menu", "set_enabled"}, {"menu", "is_checked"}, {"menu", "set_checked"},
    {"menu", "set_accelerator"}, {"menu", "set_icon"},
    {"tray", "new"}, {"tray", "get_by_id"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_menu"}, {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"image", "new"}, {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"}, {"image", "size"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"},
    {"path", "join"}, {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    {"resources", "close"},
};

// Unset and empty both give the fallback, so HOME="" behaves like no HOME at all.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// ASCII letters, digits and underscore only; no byte of a multi-byte character counts.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::span<const Grant> granted_operations() { return kGrants; }

// A linear scan where plugin and op must both match exactly, case included.
bool is_granted(std::string_view plugin, std::string_view op) {
  for (const auto& g : kGrants)
    if (g.plugin == plugin && g.op == op) return true;
  return false;
}

std::string access_error(std::string_view plugin, std::string_view op) {
  return "access refused: " + std::string(plugin) + "." + std::string(op) +
         " is not granted to window \"main\"";
}
std::string forbidden_path_error(std::string_view path) {
  return "forbidden path: " + std::string(path);
}
std::string opener_url_error(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}
std::string opener_path_error(std::string_view path) {
  return "Not allowed to open path " + std::string(path);
}
std::string scoped_command_error(std::string_view program) {
  return "scoped command " + std::string(program) + " not found";
}

Folders Folders::from_environment() {
  Folders f;
  f.home = env_or("HOME", "/");
  // data_home falls back on the home already chosen, so HOME=/u gives /u/.local/share, and no HOME
  // gives "//.local/share", which normalization later folds.
  f.data_home = env_or("XDG_DATA_HOME", f.home + "/.local/share");
  f.temp = env_or("TMPDIR", "/tmp");
  char buf[PATH_MAX];
  // When getcwd fails, for example because the path does not fit PATH_MAX, the working folder is
  // taken as "/".
  f.cwd = getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
  return f;
}

std::string app_data_dir(const Folders& f) {
  // A relative XDG_DATA_HOME is made absolute against cwd, so "data" with cwd "/w" gives
  // "/w/data/com.brimhold.manager".
  return normalize_path(f.data_home, f.cwd) + "/com.brimhold.manager";
}

Scopes Scopes::for_folders(const Folders& f) {
  Scopes s;
  s.cwd = f.cwd;
  // Bases go through the same normalize-then-resolve steps as the paths checked against them. A
  // home reached through a link therefore still matches paths resolved to its real location.
  auto base = [&](const std::string& p) { return resolve_existing(normalize_path(p, f.cwd)); };
  // The application's data folder and the local one are the same folder here.
  s.fs_allowed = {base(f.home), base(app_data_dir(f)), base(app_data_dir(f)), base(f.temp)};
  // The opener is limited to the home folder alone.
  s.opener_allowed = {base(f.home)};
  return s;
}

std::string normalize_path(std::string_view path, std::string_view cwd) {
  std::string full;
  // An empty or relative path is prefixed with cwd, so an empty path means cwd itself.
  if (path.empty() || path[0] != '/') {
    full.assign(cwd);
    full += '/';
  }
  full.append(path);
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so "/../a" gives "/a". Similarly, "/a/./b//../c" gives
      // "/a/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out.append(p);
  }
  // No parts left means the root.
  return out.empty() ? "/" : out;
}

std::string resolve_existing(const std::string& normalized) {
  // Walk back from the whole path to the longest prefix that exists, resolve
  // that with realpath and put the missing tail back on.
  std::string head = normalized;
  std::string tail;
  while (true) {
    struct stat st;
    if (lstat(head.c_str(), &st) == 0) {
      char buf[PATH_MAX];
      if (realpath(head.c_str(), buf)) {
        std::string r = buf;
        if (tail.empty()) return r;
        // A head resolved to "/" would double the slash, so the tail is used alone. For example,
        // head "/h" resolving to "/real/h" with tail "/new/f" gives "/real/h/new/f".
        return r == "/" ? tail : r + tail;
      }
      // A dangling link or an unreadable part: keep the lexical form, the
      // operation itself will fail on it.
      return normalized;
    }
    auto slash = head.rfind('/');
    // Reaching the root with nothing existing, or a text without "/", returns the lexical form.
    if (slash == std::string::npos || head == "/") return normalized;
    tail = head.substr(slash) + tail;
    // A cut at position 0 leaves the root, so "/x" steps back to head "/" with tail "/x".
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool path_within(std::string_view path, std::string_view base) {
  // A root base admits any absolute path.
  if (base == "/") return !path.empty() && path[0] == '/';
  if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
  // A "/" must follow the prefix, so base "/home/u" admits "/home/u" and "/home/u/a" but not
  // "/home/u2".
  return path.size() == base.size() || path[base.size()] == '/';
}

Result<std::string> check_fs_path(const Scopes& s, std::string_view path) {
  auto resolved = resolve_existing(normalize_path(path, s.cwd));
  for (const auto& base : s.fs_allowed)
    if (path_within(resolved, base)) return resolved;
  // The error names the path as given, not the resolved one.
  return err(forbidden_path_error(path));
}

void PickedPaths::add(const Scopes& s, std::string_view path, PickedUse use) {
  // Stored resolved at pick time together with its use, so a pick for one use grants nothing for
  // another.
  picked_.emplace(resolve_existing(normalize_path(path, s.cwd)), use);
}

bool PickedPaths::allows(const std::string& resolved, PickedUse use) const {
  // Needs an exact match on both the resolved text and the use.
  return picked_.count({resolved, use}) > 0;
}

Result<std::string> check_fs_path(const Scopes& s, const PickedPaths& picked, std::string_view path,
                                  PickedUse use) {
  auto inside = check_fs_path(s, path);
  // A path inside the allowed folders passes whatever its use.
  if (inside) return inside;
  // Resolved the same way as at the pick: a link put in its place since
  // then resolves elsewhere and is no longer what the user chose.
  auto resolved = resolve_existing(normalize_path(path, s.cwd));
  if (picked.allows(resolved, use)) return resolved;
  // Returns the scope's own refusal, so the error text is the same whether or not any picks exist.
  return inside;
}

Result<std::string> check_opener_path(const Scopes& s, std::string_view path) {
  auto resolved = resolve_existing(normalize_path(path, s.cwd));
  for (const auto& base : s.opener_allowed)
    if (path_within(resolved, base)) return resolved;
  return err(opener_path_error(path));
}

bool opener_url_allowed(std::string_view url) {
  // Schemes are matched without regard to case.
  const std::string scheme_case = text::lower_ascii(url.substr(0, 8));
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (scheme_case.starts_with(p)) return true;
  return false;
}

bool shell_open_allowed(std::string_view target) {
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.substr(0, p.size()) != p) continue;
    auto rest = target.substr(p.size());
    // At least one word character, then anything of at least one character.
    if (rest.size() >= 2 && is_word_char(rest[0])) return true;
  }
  return false;
}

// Uses the same case-insensitive scheme list as the opener.
bool external_link_allowed(std::string_view uri) { return opener_url_allowed(uri); }

}  // namespace marlune::shell
