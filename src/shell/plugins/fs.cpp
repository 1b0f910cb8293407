// The fs plug-in: reads and writes inside the allowed folders only. Reading
// and writing go through core/fs (atomic replacement, mode kept, links
// followed to their target) and text through the strict UTF-8 check.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {
namespace {

std::string sys_error(int e) { return fs::os_error_text(e); }

// The file a write lands in. The scope check resolved every link that leads
// somewhere; what can still be a link is a dangling one, whose target the
// atomic write would create. That target must pass the scope check too,
// hop by hop, or a link inside the home folder could write anywhere.
Result<std::string> write_target(const Scopes& scopes, std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return err(sys_error(errno));
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') target = fs::parent_of(path) + "/" + target;
    auto real = check_fs_path(scopes, target);
    if (!real) return real;
    path = std::move(*real);
  }
  return err(sys_error(ELOOP));
}

Status write_bytes(const Scopes& scopes, const std::string& real, std::string_view bytes) {
  auto target = write_target(scopes, real);
  if (!target) return std::move(target).take_err();
  // Writing a file never makes folders for it.
  struct stat st;
  if (::stat(fs::parent_of(*target).c_str(), &st) != 0) return err(sys_error(errno));
  if (!S_ISDIR(st.st_mode)) return err(sys_error(ENOTDIR));
  return fs::write_file_creating_dirs(*target, bytes);
}

Status make_dir(const std::string& real, bool recursive) {
  if (recursive) return fs::create_dirs(real);
  if (::mkdir(real.c_str(), 0777) != 0) return err(sys_error(errno));
  return {};
}

json list_dir(const std::string& real, std::string& error) {
  DIR* d = ::opendir(real.c_str());
  if (!d) {
    error = sys_error(errno);
    return nullptr;
  }
  json list = json::array();
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    std::string full = real + "/" + n;
    bool is_link = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    bool have = ::stat(full.c_str(), &st) == 0;
    list.push_back({{"name", n},
                    {"isDirectory", have && S_ISDIR(st.st_mode)},
                    {"isFile", have && S_ISREG(st.st_mode)},
                    {"isSymlink", is_link}});
  }
  ::closedir(d);
  return list;
}

}  // namespace

void fs_plugin(const Call& c) {
  const std::string& op = c.op;
  if (op != "exists" && op != "mkdir" && op != "read_dir" && op != "read_file" && op != "read_text_file" &&
      op != "write_file")
    return fail(c.reply, not_supported_error(c.plugin, op));
  auto path = text_arg(c.args, c.name, "path");
  if (!path) return fail(c.reply, path.error());
  // Only whole-file reads and writes may use a picked file; the other
  // operations stay inside the allowed folders.
  auto real = op == "read_file" || op == "read_text_file" ? check_fs_path(c.scopes, c.picked, *path, PickedUse::Read)
              : op == "write_file"                        ? check_fs_path(c.scopes, c.picked, *path, PickedUse::Write)
                                                          : check_fs_path(c.scopes, *path);
  if (!real) {
    log::warn(kTarget, "[Shell] ✗ refused {} outside the allowed folders", c.name);
    return fail(c.reply, real.error());
  }
  if (op == "exists") return ok(c.reply, fs::exists_stat(*real));
  if (op == "mkdir") {
    auto st = make_dir(*real, opt_bool(c.args.value("options", json::object()), "recursive"));
    return st ? ok(c.reply, nullptr) : fail(c.reply, st.error());
  }
  if (op == "read_dir") {
    std::string error;
    json list = list_dir(*real, error);
    return error.empty() ? ok(c.reply, list) : fail(c.reply, error);
  }
  if (op == "read_file" || op == "read_text_file") {
    auto bytes = fs::read_file(*real);
    if (!bytes) return fail(c.reply, "failed to read file " + *path + ": " + bytes.error());
    if (op == "read_file") return ok(c.reply, base64_encode(*bytes));
    if (!text::is_valid_utf8(*bytes)) return fail(c.reply, "failed to read file " + *path + ": not valid UTF-8");
    return ok(c.reply, *bytes);
  }
  // write_file: the bytes come base64-encoded.
  auto data = text_arg(c.args, c.name, "data");
  if (!data) return fail(c.reply, data.error());
  auto bytes = base64_decode(*data);
  if (!bytes) return fail(c.reply, args_error(c.name, "data", bytes.error()));
  auto st = write_bytes(c.scopes, *real, *bytes);
  if (!st) return fail(c.reply, "failed to write file " + *path + ": " + st.error());
  ok(c.reply, nullptr);
}

}  // namespace marlune::shell::plugins
