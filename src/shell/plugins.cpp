/*
 * Carries out the page's "plugin:<plugin>|<op>" calls on the native side and answers each one
 * through a reply callback, either with JSON text or with an error message. Plugins::call refuses
 * non-object args and turns any thrown exception into an error answer. route checks the grant,
 * then handles event, dialog, fs, opener, shell, process, notification, app, window and path ops:
 * it checks file and opener paths against scopes_ and hands on-screen and system work to the
 * Desktop it holds. Files are read and written through read_whole and write_whole, and binary data
 * crosses as base64.
 */
#include "shell/plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/desktop.hpp"
#include "core/log.hpp"

namespace marlune::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "marlune";

// Formats an errno value as the system message followed by the number, for example "No such file
// or directory (os error 2)" for ENOENT on Linux.
std::string sys_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// With the replace handler, invalid UTF-8 in a string becomes U+FFFD, so serialising an answer
// never throws.
void ok(const command::ReplyFn& reply, const json& v) { reply(true, v.dump(-1, ' ', false, json::error_handler_t::replace)); }
void fail(const command::ReplyFn& reply, std::string text) { reply(false, std::move(text)); }

// For call "plugin:fs|read_file", key "path" and what "missing required key", the result is
// "invalid args `path` for plugin:fs|read_file: missing required key".
std::string args_error(std::string_view call, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for " + std::string(call) + ": " + std::string(what);
}

// Reads a required text argument.
Result<std::string> text_arg(const json& args, std::string_view call, const char* key) {
  // A non-object, a missing key and a non-string value each give an error; an empty string is
  // accepted.
  if (!args.is_object() || !args.contains(key)) return err(args_error(call, key, "missing required key"));
  const auto& v = args.at(key);
  if (!v.is_string()) return err(args_error(call, key, "expected a string"));
  return v.get<std::string>();
}

// An absent key, a non-string value and a non-object all read as an empty string, so callers
// cannot tell an empty value from a missing one.
std::string opt_text(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj.at(key).is_string()) return obj.at(key).get<std::string>();
  return {};
}

// True only for a boolean true that is present; a string "true" or the number 1 reads as false.
bool opt_bool(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj.at(key).is_boolean() && obj.at(key).get<bool>();
}

// O_CLOEXEC keeps the descriptor out of child processes. Opening a directory read-only succeeds,
// so fstat reports EISDIR up front; if fstat itself fails, reading goes ahead anyway.
Result<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(sys_error(errno));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err(sys_error(EISDIR));
  }
  std::string out;
  char buf[65536];
  // Reads 64 KiB at a time until end of file and retries reads interrupted by a signal; no size
  // limit is applied.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(sys_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_whole(const std::string& path, std::string_view data) {
  // Written next to the target and renamed over it, so a failed write never
  // leaves a half-written file behind.
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return err(sys_error(EISDIR));
  // The temporary file sits in the same directory, so the rename stays on one file system. The
  // process id in its name keeps separate processes from sharing a temporary file.
  std::string tmp = path + ".marlune-tmp-" + std::to_string(::getpid());
  // The temporary file takes an existing target's permission bits, so the replacement keeps them;
  // a new file is created with 0666 less the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exists ? (st.st_mode & 07777) : 0666);
  if (fd < 0) return err(sys_error(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(sys_error(e));
    }
    off += static_cast<size_t>(n);
  }
  // fsync runs before the rename, so the data is on disk before the name points at it. On any
  // failure the temporary file is removed and the target stays as it was.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(sys_error(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(sys_error(e));
  }
  return {};
}

// The lead byte fixes the length of a sequence (1 to 4 bytes), and each following byte must match
// 10xxxxxx. For C3 A9: C3 >> 5 is 6, so two bytes are taken, and A9 & 0xC0 is 0x80. A stray
// continuation byte, or a sequence cut off at the end, returns false.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The options may sit under "options" or directly in args. A save dialog never takes directory or
// multiple, and a filter with no string extensions is dropped.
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

// Trailing slashes are removed, but a lone "/" is kept: "/a/b/" gives "b", "/" gives "/" and
// "name" gives "name".
std::string base_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

}  // namespace

std::string not_supported_error(std::string_view plugin, std::string_view op) {
  return std::string(plugin) + "." + std::string(op) + " is not supported by Marlune";
}

Plugins::Plugins(Desktop& desktop, Scopes scopes, AppInfo info)
    : desktop_(desktop), scopes_(std::move(scopes)), info_(std::move(info)) {}

void Plugins::call(std::string_view name, const json& args, command::ReplyFn reply) {
  // Whatever the page sends, the call ends in an answer, never in a throw
  // through the window's event loop.
  try {
    if (!args.is_object()) return fail(reply, "invalid args for " + std::string(name) + ": expected a JSON object");
    route(name, args, reply);
  } catch (const std::exception& e) {
    fail(reply, "invalid args for " + std::string(name) + ": " + e.what());
  }
}

// Each branch answers through reply; the dialog branches answer later, from the Desktop callback.
void Plugins::route(std::string_view name, const json& args, const command::ReplyFn& reply) {
  // "plugin:<plugin>|<op>"
  auto body = name.substr(7);
  auto bar = body.find('|');
  if (bar == std::string_view::npos) return fail(reply, access_error(body, ""));
  const std::string plugin(body.substr(0, bar));
  const std::string op(body.substr(bar + 1));
  // The grant is checked before the op is known to exist, so an op that is both unsupported and
  // not granted reports an access error.
  if (!is_granted(plugin, op)) {
    log::warn(kTarget, "[Shell] ✗ refused {}.{}: not granted", plugin, op);
    return fail(reply, access_error(plugin, op));
  }
  const std::string call_name(name);

  if (plugin == "event") {
    // The page keeps listeners in its own registry. The native side only echoes the handler id
    // back and stores nothing, so unlisten just answers null.
    if (op == "listen") return ok(reply, args.value("handler", json(nullptr)));
    if (op == "unlisten") return ok(reply, nullptr);
    auto ev = text_arg(args, call_name, "event");
    if (!ev) return fail(reply, ev.error());
    desktop_.emit(*ev, args.value("payload", json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace));
    return ok(reply, nullptr);
  }

  if (plugin == "dialog") {
    if (op == "open" || op == "save") {
      bool save = op == "save";
      auto req = pick_request(args, save);
      // reply is captured by value because the answer comes after route has returned. An empty
      // list answers null, a save or single pick answers the first path, and a multiple pick
      // answers the whole list.
      desktop_.pick(req, [reply, save, multiple = req.multiple](std::vector<std::string> paths) {
        if (paths.empty()) return ok(reply, nullptr);
        if (save || !multiple) return ok(reply, paths.front());
        return ok(reply, paths);
      });
      return;
    }
    auto text = text_arg(args, call_name, "message");
    if (!text) return fail(reply, text.error());
    auto title = opt_text(args, "title");
    // ask and confirm answer the callback's bool; any other op reaching here shows a plain message
    // and answers null. An empty title falls back to the app name.
    auto kind = op == "ask" ? MessageKind::Ask : op == "confirm" ? MessageKind::Confirm : MessageKind::Message;
    desktop_.message(kind, title.empty() ? info_.name : title, *text, [reply, kind](bool yes) {
      if (kind == MessageKind::Message) return ok(reply, nullptr);
      ok(reply, yes);
    });
    return;
  }

  if (plugin == "fs") {
    if (op != "exists" && op != "mkdir" && op != "read_dir" && op != "read_file" && op != "read_text_file" &&
        op != "write_file")
      return fail(reply, not_supported_error(plugin, op));
    auto path = text_arg(args, call_name, "path");
    if (!path) return fail(reply, path.error());
    // All file work uses the checked path that comes back, while error texts quote the path the
    // page sent.
    auto real = check_fs_path(scopes_, *path);
    if (!real) {
      log::warn(kTarget, "[Shell] ✗ refused {} outside the allowed folders", call_name);
      return fail(reply, real.error());
    }
    if (op == "exists") {
      struct stat st;
      // Any stat failure, including a permission error or a dangling symlink, answers false.
      return ok(reply, ::stat(real->c_str(), &st) == 0);
    }
    if (op == "mkdir") {
      // Recursive mode calls mkdir at every '/' after the first character and once at the end,
      // ignoring EEXIST: "/a/b" creates "/a" and then "/a/b", so an existing folder is not an
      // error.
      if (opt_bool(args.value("options", json::object()), "recursive")) {
        std::string cur;
        for (size_t i = 1; i <= real->size(); ++i) {
          if (i == real->size() || (*real)[i] == '/') {
            cur = real->substr(0, i);
            if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return fail(reply, sys_error(errno));
          }
        }
        return ok(reply, nullptr);
      }
      if (::mkdir(real->c_str(), 0777) != 0) return fail(reply, sys_error(errno));
      return ok(reply, nullptr);
    }
    if (op == "read_dir") {
      DIR* d = ::opendir(real->c_str());
      if (!d) return fail(reply, sys_error(errno));
      json list = json::array();
      // Entries come in readdir order. lstat flags the link itself and stat classifies its target,
      // so a link to a folder is both isSymlink and isDirectory, and a dangling link is neither a
      // folder nor a file.
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        std::string full = *real + "/" + n;
        bool is_link = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        bool have = ::stat(full.c_str(), &st) == 0;
        list.push_back({{"name", n},
                        {"isDirectory", have && S_ISDIR(st.st_mode)},
                        {"isFile", have && S_ISREG(st.st_mode)},
                        {"isSymlink", is_link}});
      }
      ::closedir(d);
      return ok(reply, list);
    }
    if (op == "read_file" || op == "read_text_file") {
      auto bytes = read_whole(*real);
      if (!bytes) return fail(reply, "failed to read file " + *path + ": " + bytes.error());
      // Raw bytes go out as base64. A text read must be valid UTF-8, because ok() would otherwise
      // swap bad bytes for U+FFFD without any error.
      if (op == "read_file") return ok(reply, base64_encode(*bytes));
      if (!valid_utf8(*bytes)) return fail(reply, "failed to read file " + *path + ": not valid UTF-8");
      return ok(reply, *bytes);
    }
    // write_file: the bytes come base64-encoded.
    auto data = text_arg(args, call_name, "data");
    if (!data) return fail(reply, data.error());
    auto bytes = base64_decode(*data);
    if (!bytes) return fail(reply, args_error(call_name, "data", bytes.error()));
    auto st = write_whole(*real, *bytes);
    if (!st) return fail(reply, "failed to write file " + *path + ": " + st.error());
    return ok(reply, nullptr);
  }

  if (plugin == "opener") {
    // A non-null "with" is refused for every opener op, before the op is looked at.
    if (args.is_object() && args.contains("with") && !args.at("with").is_null())
      return fail(reply, "opening with a chosen program is not supported by Marlune");
    if (op == "open_url") {
      auto url = text_arg(args, call_name, "url");
      if (!url) return fail(reply, url.error());
      if (!opener_url_allowed(*url)) return fail(reply, opener_url_error(*url));
      auto st = desktop_.open(*url);
      return st ? ok(reply, nullptr) : fail(reply, st.error());
    }
    if (op == "open_path") {
      auto path = text_arg(args, call_name, "path");
      if (!path) return fail(reply, path.error());
      auto real = check_opener_path(scopes_, *path);
      if (!real) return fail(reply, real.error());
      auto st = desktop_.open(*real);
      return st ? ok(reply, nullptr) : fail(reply, st.error());
    }
    // reveal_item_in_dir: one path or a list of them; all are checked first.
    std::vector<std::string> paths;
    const json v = args.is_object() ? args.value("paths", json(nullptr)) : json(nullptr);
    if (v.is_string()) paths.push_back(v.get<std::string>());
    else if (v.is_array())
      for (const auto& p : v) {
        if (!p.is_string()) return fail(reply, args_error(call_name, "paths", "expected a list of strings"));
        paths.push_back(p.get<std::string>());
      }
    else return fail(reply, args_error(call_name, "paths", "missing required key"));
    std::vector<std::string> real_paths;
    // One bad path fails the call before anything is revealed. A later reveal failure stops the
    // loop after the earlier paths are already shown, and an empty list answers null.
    for (const auto& p : paths) {
      auto real = check_opener_path(scopes_, p);
      if (!real) return fail(reply, real.error());
      real_paths.push_back(*real);
    }
    for (const auto& p : real_paths) {
      auto st = desktop_.reveal(p);
      if (!st) return fail(reply, st.error());
    }
    return ok(reply, nullptr);
  }

  if (plugin == "shell") {
    if (op == "open") {
      // "url" is read only when "path" is missing or empty.
      std::string target = opt_text(args, "path");
      if (target.empty()) target = opt_text(args, "url");
      if (!shell_open_allowed(target)) {
        log::warn(kTarget, "[Shell] ✗ refused to open a target outside the allowed addresses");
        return fail(reply, "shell.open refused: " + target +
                               " is not an http, https, mailto or tel address");
      }
      auto st = desktop_.open(target);
      return st ? ok(reply, nullptr) : fail(reply, st.error());
    }
    if (op == "execute" || op == "spawn") {
      auto program = opt_text(args, "program");
      return fail(reply, scoped_command_error(program));
    }
    // kill and stdin_write: nothing can have been spawned.
    auto pid = args.is_object() ? args.value("pid", json(nullptr)) : json(nullptr);
    // The pid is echoed as JSON: 42 gives "no spawned program with id 42", and a missing pid gives
    // "null".
    return fail(reply, "no spawned program with id " + pid.dump());
  }

  if (plugin == "process") {
    if (op == "exit") {
      int code = 0;
      // Only an integer code is used; a float, a string or a missing code exits with 0.
      if (args.is_object() && args.contains("code") && args.at("code").is_number_integer())
        code = args.at("code").get<int>();
      // The answer is sent before exit or relaunch, so the page's call can settle before the
      // process goes. Every process op other than exit relaunches.
      ok(reply, nullptr);
      desktop_.exit(code);
      return;
    }
    ok(reply, nullptr);
    desktop_.relaunch();
    return;
  }

  if (plugin == "notification") {
    if (op == "is_permission_granted") return ok(reply, true);
    if (op == "permission_state" || op == "check_permissions" || op == "request_permission")
      return ok(reply, "granted");
    if (op == "notify" || op == "show") {
      // Options may be nested under "options" or given directly. A title is required and the body
      // is optional.
      const json& o = args.contains("options") ? args.at("options") : args;
      auto title = opt_text(o, "title");
      if (title.empty()) return fail(reply, args_error(call_name, "title", "missing required key"));
      auto st = desktop_.notify(title, opt_text(o, "body"));
      return st ? ok(reply, nullptr) : fail(reply, st.error());
    }
    return fail(reply, not_supported_error(plugin, op));
  }

  if (plugin == "app") {
    if (op == "name") return ok(reply, info_.name);
    if (op == "version") return ok(reply, info_.version);
    if (op == "identifier") return ok(reply, info_.identifier);
    if (op == "shell_version") return ok(reply, info_.shell_version);
    return fail(reply, not_supported_error(plugin, op));
  }

  if (plugin == "window" && op == "title") return ok(reply, info_.name);

  if (plugin == "path") {
    if (op == "is_absolute") {
      auto p = text_arg(args, call_name, "path");
      return p ? ok(reply, !p->empty() && (*p)[0] == '/') : fail(reply, p.error());
    }
    if (op == "normalize") {
      auto p = text_arg(args, call_name, "path");
      if (!p) return fail(reply, p.error());
      if (!p->empty() && (*p)[0] == '/') return ok(reply, normalize_path(*p, "/"));
      return fail(reply, not_supported_error(plugin, "normalize of a relative path"));
    }
    if (op == "basename" || op == "dirname" || op == "extname") {
      auto p = text_arg(args, call_name, "path");
      if (!p) return fail(reply, p.error());
      if (op == "basename") return ok(reply, base_name(*p));
      if (op == "extname") {
        auto b = base_name(*p);
        auto dot = b.rfind('.');
        // The last '.' of the base name starts the extension, and a leading dot does not count:
        // "a.tar.gz" gives "gz" and ".bashrc" fails.
        if (dot == std::string::npos || dot == 0) return fail(reply, "no extension in " + *p);
        return ok(reply, b.substr(dot + 1));
      }
      // dirname works on the full text: "/a/b" gives "/a", "/a" gives "/", "a" gives "." and
      // "/a/b/" gives "/a/b".
      auto s = p->rfind('/');
      if (s == std::string::npos) return ok(reply, ".");
      return ok(reply, s == 0 ? std::string("/") : p->substr(0, s));
    }
    if (op == "join") {
      if (!args.is_object() || !args.contains("paths") || !args.at("paths").is_array())
        return fail(reply, args_error(call_name, "paths", "expected a list of strings"));
      std::string out;
      for (const auto& part : args.at("paths")) {
        if (!part.is_string()) return fail(reply, args_error(call_name, "paths", "expected a list of strings"));
        auto s = part.get<std::string>();
        // An absolute part restarts the result and empty parts are skipped: ["a", "b/", "/c", "d"]
        // builds "a", then "a/b/", then "/c", then "/c/d".
        if (!s.empty() && s[0] == '/') out = s;
        else if (!s.empty()) out = out.empty() || out.back() == '/' ? out + s : out + "/" + s;
      }
      return ok(reply, out);
    }
  }

  // Reached by unknown path ops, by window ops other than title and by any other plugin name.
  fail(reply, not_supported_error(plugin, op));
}

// Uses the standard alphabet with '=' padding, turning each 3 bytes into 4 characters. For "Ma", v
// is 0x4D6100, which gives indices 19, 22 and 4, so the result is "TWE=".
std::string base64_encode(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Only padded text without whitespace is accepted: the length must be a multiple of 4, and '=' may
// appear only in the last two places of the final group. An empty input decodes to an empty
// string.
Result<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return err("invalid base64 length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding still shifts v, so the other digits keep their places: "TWE=" gives v = 0x4D6100
      // and pad 1, and only the bytes 'M' and 'a' are emitted.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      // A character outside the alphabet, or any non-'=' character after padding, rejects the
      // whole text.
      if (d < 0 || pad) return err("invalid base64 text");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

Status append_line(const std::string& file, std::string_view line) { return desktop::append_line(file, line); }

// Returns the first line without its newline and writes the rest back through write_whole. An
// empty file gives no line; "a\nb\n" returns "a" and leaves "b\n"; text with no newline is
// returned whole and leaves the file empty. A missing file is an error.
Result<std::optional<std::string>> take_first_line(const std::string& file) {
  auto text = read_whole(file);
  if (!text) return std::move(text).take_err();
  if (text->empty()) return std::optional<std::string>{};
  auto nl = text->find('\n');
  std::string first = text->substr(0, nl);
  std::string rest = nl == std::string::npos ? std::string() : text->substr(nl + 1);
  auto st = write_whole(file, rest);
  if (!st) return std::move(st).take_err();
  return std::optional<std::string>{first};
}

}  // namespace marlune::shell
