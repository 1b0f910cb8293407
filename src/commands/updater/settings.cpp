// The update settings file and the five commands that run on the window's
// thread. The back end only stores these settings; the page acts on them.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "commands/updater/updater.hpp"
#include "commands/updater/updater_internal.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "core/record.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/timefmt.hpp"

#ifndef MARLUNE_APP_VERSION
#error "MARLUNE_APP_VERSION must be defined by the build"
#endif

namespace marlune::updater {
namespace {

const char* mode_display(UpdateMode m) { return m == UpdateMode::Auto ? "Auto" : "Prompt"; }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string current_app_version() { return MARLUNE_APP_VERSION; }

std::string brimhold_dir_for_updates() {
  // Not the gateway folder's "~/.brimhold" fallback: without a home folder
  // the settings live under the working folder.
  const auto home = process::home_dir();
  return (std::filesystem::path(home.value_or(".")) / ".brimhold").string();
}

std::string update_config_path() {
  return (std::filesystem::path(brimhold_dir_for_updates()) / "marlune_config.json").string();
}

std::string updates_dir() { return (std::filesystem::path(brimhold_dir_for_updates()) / "updates").string(); }

std::optional<std::string> normalise_utc_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 ||
      sec > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Plain arithmetic, not the clock: a year far from today keeps its date.
  const int64_t seconds = timefmt::days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60 +
                          (sec == 60 ? 59 : sec)  // a leap second is kept as the second before it
                          - int64_t(offset_min) * 60;
  auto out = timefmt::utc_date_time(seconds, nanos);
  if (!out) return std::nullopt;
  return *out + "Z";
}

Status normalise_config(UpdateConfig& c) {
  if (!c.last_check_time) return {};
  auto t = normalise_utc_time(*c.last_check_time);
  if (!t) return err("invalid value: string " + json::compact(json::Value(*c.last_check_time)) +
                     ", expected an RFC 3339 date-time");
  c.last_check_time = std::move(*t);
  return {};
}

namespace {

// The four settings, in the order the file holds them.
constexpr std::string_view kSettingKeys[] = {"mode", "check_on_startup", "last_check_time", "skipped_version"};

bool is_setting(std::string_view key) {
  return std::find(std::begin(kSettingKeys), std::end(kSettingKeys), key) != std::end(kSettingKeys);
}

// The settings as stored: what they read as, and the document itself, so that
// an edit writes back every key it does not change as it was written.
struct Stored {
  UpdateConfig config;
  json::Ordered doc = json::Ordered::object();
};

template <class T>
Status read_setting(const json::Value& v, T& out) {
  auto r = rec::decode<T>(v);
  if (!r) return std::move(r).take_err();
  out = std::move(*r);
  return {};
}

// Reads one setting into `c`; an error leaves `c` as it was.
Status read_setting(std::string_view key, const json::Value& v, UpdateConfig& c) {
  if (key == "mode") return read_setting(v, c.mode);
  if (key == "check_on_startup") return read_setting(v, c.check_on_startup);
  if (key == "skipped_version") return read_setting(v, c.skipped_version);
  UpdateConfig timed;
  if (auto st = read_setting(v, timed.last_check_time); !st) return st;
  if (auto st = normalise_config(timed); !st) return st;
  c.last_check_time = std::move(timed.last_check_time);
  return {};
}

// Reads settings text as far as it can. Only text that is not JSON, is neither
// an object nor the record's list form, or gives one of the settings twice fails. A setting that is missing
// takes its default, and so does one whose value cannot be read (why goes to
// `skipped`); the document keeps it as it was.
Result<Stored> read_settings(std::string_view text, std::vector<std::string>* skipped) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  if (root->kind == json::detail::TextNode::Kind::Array) {
    // The record's list form (the four settings in order) reads as it always
    // has, strictly; an edit writes it back as an object.
    auto c = rec::decode_text<UpdateConfig>(text);
    if (!c) return std::move(c).take_err();
    if (auto st = normalise_config(*c); !st) return std::move(st).take_err();
    return Stored{*c, rec::encode(*c)};
  }
  if (root->kind != json::detail::TextNode::Kind::Object) {
    return err("expected a JSON object" + json::detail::at_position(text, root->start));
  }
  auto& keys = root->keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!is_setting(keys[i].text)) continue;
    for (size_t j = 0; j < i; ++j) {
      if (keys[j].text == keys[i].text) {
        return err("duplicate field `" + keys[i].text + "`" + json::detail::at_position(text, keys[i].after));
      }
    }
  }
  Stored s;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (is_setting(keys[i].text)) {
      if (auto st = read_setting(keys[i].text, json::detail::to_value(root->items[i]), s.config); !st && skipped) {
        skipped->push_back(keys[i].text + ": " + st.error());
      }
    }
    s.doc[keys[i].text] = json::detail::to_ordered(std::move(root->items[i]));
  }
  return s;
}

}  // namespace

Result<UpdateConfig> decode_update_config(std::string_view text) {
  auto s = read_settings(text, nullptr);
  if (!s) return std::move(s).take_err();
  return std::move(s->config);
}

namespace {

// The lock every writer of the settings file holds, shared with other
// Marlune processes on the same HOME (readers take fs::lock_file_for_reading).
Result<fs::FileLock> lock_settings(const std::string& path) { return fs::lock_file(path, 0700); }

// What reading the file gave: nothing (no file), the settings, or why the
// file could not be used.
struct Loaded {
  enum class Trouble { None, Read, Parse };
  Trouble trouble = Trouble::None;
  std::string why;
  std::optional<Stored> stored;
};

// Reads the file; the caller holds its lock.
Loaded read_locked(const std::string& path) {
  Loaded out;
  auto raw = fs::read_file_if_exists(path);
  if (!raw) {
    out.trouble = Loaded::Trouble::Read;
    out.why = raw.error();
    return out;
  }
  if (!raw->has_value()) return out;
  std::vector<std::string> skipped;
  auto s = read_settings(**raw, &skipped);
  if (!s) {
    out.trouble = Loaded::Trouble::Parse;
    out.why = s.error();
    return out;
  }
  for (const auto& why : skipped) log::warn(kLogTarget, "[更新配置] 无法读取的设置使用默认值: {}", why);
  log::info(kLogTarget, "[更新配置] 加载成功: {}", mode_display(s->config.mode));
  out.stored = std::move(*s);
  return out;
}

// Creates the folder (private: it is the gateway's, which holds secrets)
// and takes the lock.
Result<fs::FileLock> lock_for_writing(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = fs::create_dirs(parent.string(), 0700); !made) return err("创建配置目录失败: " + made.error());
  }
  auto lock = lock_settings(path);
  if (!lock) return err("写入配置文件失败: " + lock.error());
  return lock;
}

// Writes the file; the caller holds its lock.
Status write_locked(const std::string& path, const json::Ordered& doc) {
  auto text = json::try_pretty(doc);
  if (!text) return err("序列化配置失败: " + text.error());
  if (auto w = fs::write_file_creating_dirs(path, *text); !w) return err("写入配置文件失败: " + w.error());
  log::info(kLogTarget, "[更新配置] 保存成功");
  return {};
}

}  // namespace

UpdateConfig load_update_config() {
  const std::string path = update_config_path();
  // A read creates nothing, and only a writer needs the lock file: one that
  // cannot be made (a folder left read-only) is done without.
  const auto lock = fs::lock_file_for_reading(path);
  Loaded loaded = read_locked(path);
  if (loaded.trouble == Loaded::Trouble::Read) log::warn(kLogTarget, "[更新配置] 读取失败，使用默认配置: {}", loaded.why);
  if (loaded.trouble == Loaded::Trouble::Parse) log::warn(kLogTarget, "[更新配置] 解析失败，使用默认配置: {}", loaded.why);
  return loaded.stored ? std::move(loaded.stored->config) : UpdateConfig{};
}

Status save_update_config(const UpdateConfig& config) {
  return edit_update_config({config.mode, config.check_on_startup, config.last_check_time, config.skipped_version});
}

Status edit_update_config(const UpdateConfigEdit& edit) {
  const std::string path = update_config_path();
  auto lock = lock_for_writing(path);
  if (!lock) return std::move(lock).take_err();
  Loaded loaded = read_locked(path);
  // The defaults written over a file we could not read would lose the
  // user's settings for good; the file stays as it is.
  if (loaded.trouble != Loaded::Trouble::None) {
    std::string failure =
        (loaded.trouble == Loaded::Trouble::Read ? "读取配置文件失败: " : "解析配置文件失败: ") + loaded.why;
    log::warn(kLogTarget, "[更新配置] 配置文件未修改: {}", failure);
    return err(std::move(failure));
  }
  // Without a file the whole record is written; otherwise only the settings
  // the edit names, each in its place, and every other key as it was.
  Stored stored = loaded.stored ? std::move(*loaded.stored) : Stored{UpdateConfig{}, rec::encode(UpdateConfig{})};
  UpdateConfig changed = stored.config;
  std::vector<std::string> named;
  const auto set = [&](auto& setting, const auto& value, const char* key) {
    if (!value) return;
    setting = *value;
    named.emplace_back(key);
  };
  set(changed.mode, edit.mode, "mode");
  set(changed.check_on_startup, edit.check_on_startup, "check_on_startup");
  set(changed.last_check_time, edit.last_check_time, "last_check_time");
  set(changed.skipped_version, edit.skipped_version, "skipped_version");
  const json::Ordered now = rec::encode(changed);
  for (const std::string& key : named) stored.doc[key] = now.at(key);
  return write_locked(path, stored.doc);
}

command::Reply get_app_version(const command::Args&) {
  return command::answer_record(AppVersionInfo{current_app_version(), 0, "", std::nullopt});
}

command::Reply get_update_config(const command::Args&) { return command::answer_record(load_update_config()); }

command::Reply save_update_config_cmd(const command::Args& args) {
  auto config = args.get<UpdateConfig>("config");
  if (!config) return std::move(config).take_err();
  if (auto n = normalise_config(*config); !n)
    return err("invalid args `config` for command `" + args.command() + "`: " + n.error());
  if (auto s = save_update_config(*config); !s) return std::move(s).take_err();
  return command::answer_text("配置保存成功");
}

command::Reply skip_version(const command::Args& args) {
  auto version = args.get<std::string>("version");
  if (!version) return std::move(version).take_err();
  UpdateConfigEdit edit;
  edit.skipped_version.emplace(std::move(*version));
  if (auto s = edit_update_config(edit); !s) return std::move(s).take_err();
  return command::answer_text("已跳过此版本");
}

command::Reply cancel_update(const command::Args&) {
  cancel_download();
  return command::answer_text("已取消更新");
}

}  // namespace marlune::updater
