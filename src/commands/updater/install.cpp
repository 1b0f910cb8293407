// Installing a downloaded package: only a file this run downloaded into the
// updates folder, and only when its SHA-256 matches the digest the release
// feed published for the address it came from.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "commands/installer/installer.hpp"
#include "commands/updater/updater.hpp"
#include "commands/updater/updater_internal.hpp"
#include "core/app_exit.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

extern char** environ;

namespace marlune::updater {
namespace {

std::mutex g_hook_mu;
std::function<void()> g_after_check_hook;

void after_check() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_after_check_hook;
  }
  if (hook) hook();
}

using installer::InstallResult;

void remove_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// A package that passed its check: a private copy of exactly the bytes that
// were hashed, in a folder only this user can enter. Whatever happens to the
// downloaded file or to a link to it afterwards, the copy is what runs.
struct CheckedPackage {
  std::string path;    // the copy
  std::string folder;  // its private folder, inside the updates folder
  std::string source;  // the downloaded file it was copied from (resolved)
};

// Private copies are named ".install-<pid>-XXXXXX", so that the copy of an
// install under way can be told from one a killed install left.
constexpr std::string_view kCopyMarker = ".install-";

// What the running program was started from: its executable and, when it
// runs as an AppImage, the image. A new version started from a private copy
// runs from that copy, which must outlive every later clean-up.
std::vector<std::string> running_program_files() {
  std::vector<std::string> out;
  if (auto exe = fs::real_path("/proc/self/exe")) out.push_back(*exe);
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    if (auto resolved = fs::real_path(image)) out.push_back(*resolved);
  }
  return out;
}

bool holds_running_program(const std::string& path, const std::vector<std::string>& running) {
  for (const std::string& r : running)
    if (r == path || r.starts_with(path + "/")) return true;
  return false;
}

// "<8 hex>_<name>", as download_update names its files.
bool is_download_name(std::string_view name) {
  if (name.size() < 9 || name[8] != '_') return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The private copies that killed installs left, by the common rule for
// leftovers; never the one the running program was started from.
void remove_stale_copies(const std::string& dir, const std::vector<std::string>& running) {
  fs::remove_stale_work_dirs(dir, kCopyMarker, kCopyMarker,
                             [&](const std::string& path) { return holds_running_program(path, running); });
}

// Once an update is installed, the earlier ones go: the downloads and
// private copies this run made, and those of other runs once they are
// stale. Only names we make; the package just installed, its copy and what
// the running program was started from stay.
void remove_earlier_updates(const std::string& dir, const CheckedPackage& installed) {
  const auto running = running_program_files();
  const auto ours = downloads_of_this_run();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    if (path == installed.source || path == installed.folder || holds_running_program(path, running)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISREG(st.st_mode) && is_download_name(name)) {
      // A file of another run may be another Marlune's download under way.
      if (std::find(ours.begin(), ours.end(), path) != ours.end() || fs::unchanged_for_stale_age(path))
        ::unlink(path.c_str());
    } else if (S_ISDIR(st.st_mode) && fs::work_dir_owner(name, kCopyMarker, kCopyMarker) == self) {
      remove_folder(path);
    }
  }
  remove_stale_copies(dir, running);
}

// Reads the open package once, hashing each piece and writing it to the
// copy. Ok: the lower-case hex SHA-256 of what was read.
Result<std::string> copy_hashing(int from, int to) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return err("SHA-256 is not available");
  }
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(ctx);
      return err(fs::os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    if (auto w = fs::write_all(to, std::string_view(buf.data(), size_t(n))); !w) {
      EVP_MD_CTX_free(ctx);
      return std::move(w).take_err();
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The package may be installed only when this run wrote it into the updates
// folder and it still has the digest the feed published for its address.
// The path is resolved once and the file opened once; the bytes read from
// that descriptor are both hashed and copied, so the check and the start can
// never see two different files.
Result<CheckedPackage> check_package(const std::string& path) {
  std::error_code file_ec, dir_ec;
  const auto file = std::filesystem::canonical(path, file_ec);
  const auto dir = std::filesystem::canonical(updates_dir(), dir_ec);
  constexpr const char* kNotOurs = "拒绝安装: 只能安装本次运行下载到更新目录中的文件";
  if (file_ec || dir_ec || file.parent_path() != dir) return err(kNotOurs);
  const auto source = download_source(file.string());
  if (!source) return err(kNotOurs);
  const auto expected = digest_for(*source);
  if (!expected) return err("更新包校验失败: 发布信息中没有该文件的 SHA-256 摘要");

  fs::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return err("更新包校验失败: " + fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err("更新包校验失败: " + fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(kNotOurs);

  // mkdtemp makes the folder 0700.
  std::string folder = fs::work_dir_template(dir.string(), "", kCopyMarker);
  if (!::mkdtemp(folder.data())) return err("更新包校验失败: " + fs::os_error_text(errno));
  CheckedPackage checked{(std::filesystem::path(folder) / file.filename()).string(), folder, file.string()};
  fs::UniqueFd out(::open(checked.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.fd < 0) {
    const int e = errno;
    remove_folder(folder);
    return err("更新包校验失败: " + fs::os_error_text(e));
  }
  auto actual = copy_hashing(in.fd, out.fd);
  if (actual && ::close(out.release()) != 0) actual = err(fs::os_error_text(errno));
  if (!actual) {
    remove_folder(folder);
    return err("更新包校验失败: " + actual.error());
  }
  if (*actual != *expected) {
    remove_folder(folder);
    return err(fmt::format("更新包校验失败: SHA-256 不匹配（应为 {}，实为 {}）", *expected, *actual));
  }
  log::info(kLogTarget, "[安装更新] ✓ SHA-256 校验通过");
  return checked;
}

std::string package_kind(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  const std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "";
  return text::lower_utf8(ext);
}

// Starts a program with Marlune's environment, working folder and standard
// streams; nothing waits for it here. Ok: its process id.
Result<pid_t> start_program(const std::vector<std::string>& argv, bool own_session) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(fs::os_error_text(rc));
  return pid;
}

// The package manager runs on as Marlune's child; its end is collected so it
// leaves no zombie behind, and then its private copy of the package goes.
void reap_later(pid_t pid, std::string folder) {
  std::thread([pid, folder = std::move(folder)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!folder.empty()) remove_folder(folder);
  }).detach();
}

Status make_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(fs::os_error_text(errno));
  mode_t mode = st.st_mode & 07777;
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (::chmod(path.c_str(), mode) != 0) return err(fs::os_error_text(errno));
  return {};
}

command::Reply run_package_manager(const CheckedPackage& package, const char* tool, const char* flag,
                                   const char* fail_prefix, const char* message) {
  const std::string& path = package.path;
  auto fail = [&](std::string text) -> command::Reply {
    remove_folder(package.folder);
    return err(std::move(text));
  };
  // Installing a system package needs administrator rights: pkexec asks the
  // user for the password the answer mentions.
  const auto pkexec = process::find_system_program("pkexec");
  if (!pkexec) return fail(std::string(fail_prefix) + "pkexec: " + fs::os_error_text(ENOENT));
  const auto manager = process::find_system_program(tool);
  if (!manager) return fail(std::string(fail_prefix) + tool + ": " + fs::os_error_text(ENOENT));
  auto pid = start_program({*pkexec, *manager, flag, path}, false);
  if (!pid) return fail(std::string(fail_prefix) + pid.error());
  reap_later(*pid, package.folder);
  remove_earlier_updates(std::filesystem::path(package.folder).parent_path().string(), package);
  return command::answer_record(InstallResult{true, message, std::nullopt});
}

command::Reply start_appimage(const CheckedPackage& package) {
  const std::string& path = package.path;
  log::info(kLogTarget, "[安装更新] 设置 AppImage 执行权限并启动");
  if (auto x = make_executable(path); !x) return err("设置执行权限失败: " + x.error());
  // A session of its own, so the new version outlives this one.
  auto pid = start_program({path}, true);
  if (!pid) return err("启动 AppImage 失败: " + pid.error());
  remove_earlier_updates(std::filesystem::path(package.folder).parent_path().string(), package);
  log::info(kLogTarget, "[安装更新] ✓ 新版本已启动，Marlune 即将退出");
  app_exit::request(0);
  // The page's call is never answered: the program is ending.
  while (app_exit::ending()) std::this_thread::sleep_for(std::chrono::seconds(1));
  return command::answer_null();
}

// The branches of the other desktops; this build reports "linux".
command::Reply started_or(const std::vector<std::string>& argv, const std::string& fail_prefix) {
  const auto program = process::resolve_program(argv[0], process::build_extended_path());
  if (!program) return err(fail_prefix + fs::os_error_text(ENOENT));
  std::vector<std::string> full = argv;
  full[0] = *program;
  auto pid = start_program(full, false);
  if (!pid) return err(fail_prefix + pid.error());
  reap_later(*pid, "");
  return command::answer_null();
}

command::Reply install_macos(const std::string& path, const std::string& kind) {
  if (kind == "dmg") {
    log::info(kLogTarget, "[安装更新] 打开 DMG 镜像");
    if (auto r = started_or({"open", path}, "打开 DMG 失败: "); !r) return r;
    return command::answer_record(InstallResult{true, "DMG 已打开，请将 Marlune 拖入 Applications 文件夹完成安装", std::nullopt});
  }
  if (kind == "pkg" || kind == "mpkg") {
    log::info(kLogTarget, "[安装更新] 执行 pkg 安装包");
    if (auto r = started_or({"open", path}, "打开安装包失败: "); !r) return r;
    return command::answer_record(InstallResult{true, "安装包已打开，请按照提示完成安装", std::nullopt});
  }
  if (kind == "app") {
    std::string bundle = std::filesystem::path(path).filename().string();
    if (bundle.empty() || !text::is_valid_utf8(bundle)) bundle = "Marlune.app";
    log::info(kLogTarget, "[安装更新] 复制 app 到 Applications: {}", bundle);
    if (auto r = started_or({"cp", "-R", path, "/Applications/" + bundle}, "复制应用失败: "); !r) return r;
    return command::answer_record(InstallResult{true, "应用已安装到 /Applications/" + bundle, std::nullopt});
  }
  return err("不支持的安装文件格式: " + kind);
}

command::Reply install_windows(const std::string& path, const std::string& kind) {
  std::vector<std::string> argv;
  std::string fail;
  if (kind == "exe") {
    log::info(kLogTarget, "[安装更新] 执行 exe 安装程序");
    argv = {path};
    fail = "启动安装程序失败: ";
  } else if (kind == "msi") {
    log::info(kLogTarget, "[安装更新] 执行 msi 安装程序");
    argv = {"msiexec", "/i", path};
    fail = "启动 MSI 安装程序失败: ";
  } else {
    return err("不支持的安装文件格式: " + kind);
  }
  if (auto r = started_or(argv, fail); !r) return r;
  app_exit::request(0);
  while (app_exit::ending()) std::this_thread::sleep_for(std::chrono::seconds(1));
  return command::answer_null();
}

}  // namespace

void set_after_check_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  g_after_check_hook = std::move(hook);
}

command::Reply install_update(const command::Args& args) {
  auto path = args.get<std::string>("filePath");
  if (!path) return std::move(path).take_err();
  log::info(kLogTarget, "[安装更新] 开始安装: {}", *path);
  // What a killed install left goes at the next one, whatever becomes of it.
  {
    std::error_code ec;
    const auto dir = std::filesystem::canonical(updates_dir(), ec);
    if (!ec) remove_stale_copies(dir.string(), running_program_files());
  }
  if (path->empty() || !fs::exists_stat(*path)) return err("更新文件不存在");
  auto checked = check_package(*path);
  if (!checked) {
    log::warn(kLogTarget, "[安装更新] ✗ {}", checked.error());
    return std::move(checked).take_err();
  }
  after_check();
  // From here on only the checked copy is used; the path given is not
  // looked at again.
  const CheckedPackage& package = *checked;
  const std::string platform = process::platform_name();
  const std::string kind = package_kind(*path);
  auto refuse = [&](std::string text) -> command::Reply {
    remove_folder(package.folder);
    return err(std::move(text));
  };
  if (platform == "linux") {
    if (kind == "appimage") {
      // The new version runs from the copy, which therefore stays.
      auto r = start_appimage(package);
      if (!r) remove_folder(package.folder);
      return r;
    }
    if (kind == "deb") {
      log::info(kLogTarget, "[安装更新] 安装 deb 包");
      return run_package_manager(package, "dpkg", "-i", "安装 deb 包失败: ", "deb 包正在安装中，请输入密码完成安装");
    }
    if (kind == "rpm") {
      log::info(kLogTarget, "[安装更新] 安装 rpm 包");
      return run_package_manager(package, "rpm", "-ivh", "安装 rpm 包失败: ", "rpm 包正在安装中，请输入密码完成安装");
    }
    return refuse("不支持的安装文件格式: " + kind);
  }
  if (platform == "macos") return install_macos(package.path, kind);
  if (platform == "windows") return install_windows(package.path, kind);
  return refuse("不支持的操作系统: " + platform);
}

}  // namespace marlune::updater
