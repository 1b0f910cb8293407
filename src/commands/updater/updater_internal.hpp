#pragma once
// Shared between the updater's source files; nothing outside includes it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/updater.hpp"
#include "core/result.hpp"

namespace marlune::updater {

inline constexpr std::string_view kLogTarget = "marlune::commands::updater";

std::string brimhold_dir_for_updates();
Status normalise_config(UpdateConfig& c);

// The settings one edit names, each with its new value.
struct UpdateConfigEdit {
  std::optional<UpdateMode> mode;
  std::optional<bool> check_on_startup;
  std::optional<std::optional<std::string>> last_check_time;  // normalised by the caller
  std::optional<std::optional<std::string>> skipped_version;
};

// The one write of the settings file, under its lock, which other Marlune
// processes respect too: reads the file, sets the settings the edit names,
// each in its place (a new one after the keys already there), and writes
// every other key back as it was written, whatever it holds. Without a file
// the whole record is written, defaults for what the edit leaves out. A file
// that cannot be read or parsed is left as it is, with a warning and the
// error "读取配置文件失败: ..." or "解析配置文件失败: ..."; the others are
// "创建配置目录失败: ...", "序列化配置失败: ..." and "写入配置文件失败: ...".
Status edit_update_config(const UpdateConfigEdit& edit);

// Stops the download under way (if any) and clears the busy flag.
void cancel_download();

// What this run learned and wrote, the grounds on which install_update
// trusts a file: the release check keeps the chosen asset's SHA-256 by its
// download address; a completed download records its file and address.
void remember_digest(const std::string& url, std::optional<std::string> sha256_hex);
std::optional<std::string> digest_for(const std::string& url);
void remember_download(const std::string& path, const std::string& url);
// The address a file of this run was downloaded from; nullopt for any other
// file. `path` must already be canonical.
std::optional<std::string> download_source(const std::string& canonical_path);
// Every file this run downloaded (canonical paths).
std::vector<std::string> downloads_of_this_run();

// Called by install_update after the package passed its check and before
// anything is started (tests: a file or link swapped at that moment).
void set_after_check_hook_for_tests(std::function<void()> hook);

// "sha256:<64 hex>" -> lower-case hex; nullopt for anything else.
std::optional<std::string> parse_sha256_digest(std::string_view digest);

}  // namespace marlune::updater
