#pragma once
// Marlune's own updates: the update settings in marlune_config.json, the
// release check, the download with progress events, and the installation of
// a verified package.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "command/command.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::updater {

enum class UpdateMode { Auto, Prompt };
MARLUNE_ENUM(UpdateMode, {UpdateMode::Auto, "auto"}, {UpdateMode::Prompt, "prompt"});

struct UpdateConfig {
  UpdateMode mode = UpdateMode::Auto;
  bool check_on_startup = true;
  // RFC 3339 in UTC with the suffix Z (normalised on every decode).
  std::optional<std::string> last_check_time;
  std::optional<std::string> skipped_version;
};
MARLUNE_RECORD(UpdateConfig, marlune::rec::req("mode", &UpdateConfig::mode),
               marlune::rec::req("check_on_startup", &UpdateConfig::check_on_startup),
               marlune::rec::opt("last_check_time", &UpdateConfig::last_check_time),
               marlune::rec::opt("skipped_version", &UpdateConfig::skipped_version));

struct AppVersionInfo {
  std::string version;
  uint32_t build_number = 0;
  std::string release_date;
  std::optional<std::string> release_notes;
};
MARLUNE_RECORD(AppVersionInfo, marlune::rec::req("version", &AppVersionInfo::version),
               marlune::rec::req("build_number", &AppVersionInfo::build_number),
               marlune::rec::req("release_date", &AppVersionInfo::release_date),
               marlune::rec::opt("release_notes", &AppVersionInfo::release_notes));

struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> download_url;
  std::optional<uint64_t> file_size;
  std::optional<std::string> error;
};
MARLUNE_RECORD(UpdateCheckResult, marlune::rec::req("update_available", &UpdateCheckResult::update_available),
               marlune::rec::req("current_version", &UpdateCheckResult::current_version),
               marlune::rec::req("latest_version", &UpdateCheckResult::latest_version),
               marlune::rec::opt("release_notes", &UpdateCheckResult::release_notes),
               marlune::rec::opt("download_url", &UpdateCheckResult::download_url),
               marlune::rec::opt("file_size", &UpdateCheckResult::file_size),
               marlune::rec::opt("error", &UpdateCheckResult::error));

struct DownloadProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  double percentage = 0.0;
  std::string speed;
};
MARLUNE_RECORD(DownloadProgress, marlune::rec::req("downloaded", &DownloadProgress::downloaded),
               marlune::rec::req("total", &DownloadProgress::total),
               marlune::rec::req("percentage", &DownloadProgress::percentage),
               marlune::rec::req("speed", &DownloadProgress::speed));

// ---------------------------------------------------------------------------
// Settings file.

std::string current_app_version();
// "<home>/.brimhold/marlune_config.json", "." standing in for a missing home.
std::string update_config_path();
// "<home>/.brimhold/updates".
std::string updates_dir();
UpdateConfig load_update_config();
// Sets all four settings through edit_update_config: keys the record does
// not model stay in the file, and a file that cannot be read is not replaced.
Status save_update_config(const UpdateConfig& config);
// Reads the settings file's text as far as it can: a setting that is missing
// or holds a value it cannot take (a mode "Auto", a text for the flag, a time
// that is no date-time) gets its default, and `last_check_time` is brought to
// UTC with the suffix Z. Only text that is not JSON, not an object, or that
// gives a setting twice is an error.
Result<UpdateConfig> decode_update_config(std::string_view text);
// RFC 3339 date-time -> the same instant in UTC, "...Z", with 0, 3, 6 or 9
// fractional digits; nullopt when the text is not a date-time.
std::optional<std::string> normalise_utc_time(std::string_view text);

// ---------------------------------------------------------------------------
// Release feed, download and installation settings. Production uses the
// defaults; tests and automated runs change them.

struct NetSettings {
  // REST API root of the code-hosting service; "/repos/..." follows it.
  std::string api_root = "https://api.github.com";
  // Automated runs without a loopback feed never reach the network.
  bool offline = false;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{300'000};
  // Extra trusted certificates (tests with a local TLS server).
  std::string ca_file;
  // Minimum spacing of progress events. A little over 100 ms, so that even
  // with the final 100 % event (which is never held back) no one-second
  // window holds more than ten.
  std::chrono::milliseconds progress_interval{110};
};
void set_net_settings_for_tests(std::optional<NetSettings> settings);
NetSettings net_settings();
// For automated runs of the whole program: MARLUNE_TEST_RELEASE_API (a
// loopback http root) replaces the feed's root; without it the feed is not
// asked at all. Called only under --automation.
void apply_test_release_api_from_env();

// Forgets what this run downloaded and the digests it learned (tests).
void reset_run_state_for_tests();

// Commands (the first five are synchronous).
command::Reply get_app_version(const command::Args& args);
command::Reply get_update_config(const command::Args& args);
command::Reply save_update_config_cmd(const command::Args& args);
command::Reply skip_version(const command::Args& args);
command::Reply cancel_update(const command::Args& args);
command::Reply check_marlune_update(const command::Args& args);
command::Reply download_update(const command::Args& args);
command::Reply install_update(const command::Args& args);

}  // namespace marlune::updater
