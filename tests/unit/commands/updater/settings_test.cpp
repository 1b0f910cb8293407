#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "commands/updater/updater.hpp"
#include "commands/updater/updater_internal.hpp"
#include "core/log.hpp"
#include "support/processes.hpp"
#include "unit/commands/updater/updater_env.hpp"

namespace marlune::updater {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;

class UpdateSettingsTest : public testing::UpdaterEnv {};

const json kDefaults = {{"mode", "auto"}, {"check_on_startup", true}, {"last_check_time", nullptr},
                        {"skipped_version", nullptr}};

TEST_F(UpdateSettingsTest, LoadFallsBackToDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    json expected;
  };
  const json prompt_no_check = {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", nullptr},
                                {"skipped_version", nullptr}};
  const Case cases[] = {
      {"no file", std::nullopt, kDefaults},
      // A field that is missing, or holds what it cannot, takes its default;
      // the others are read.
      {"empty object", "{}", kDefaults},
      {"missing check_on_startup", R"({"mode": "prompt"})",
       {{"mode", "prompt"}, {"check_on_startup", true}, {"last_check_time", nullptr}, {"skipped_version", nullptr}}},
      {"missing mode", R"({"check_on_startup": false, "skipped_version": "1.2.0"})",
       {{"mode", "auto"}, {"check_on_startup", false}, {"last_check_time", nullptr}, {"skipped_version", "1.2.0"}}},
      {"mode in the wrong case", R"({"mode": "Auto", "check_on_startup": false})",
       {{"mode", "auto"}, {"check_on_startup", false}, {"last_check_time", nullptr}, {"skipped_version", nullptr}}},
      {"a null mode and a text for the flag", R"({"mode": null, "check_on_startup": "no", "skipped_version": "1"})",
       {{"mode", "auto"}, {"check_on_startup", true}, {"last_check_time", nullptr}, {"skipped_version", "1"}}},
      {"a number for the time", R"({"mode": "prompt", "check_on_startup": false, "last_check_time": 5})",
       prompt_no_check},
      {"not a date-time", R"({"mode": "prompt", "check_on_startup": false, "last_check_time": "yesterday"})",
       prompt_no_check},
      {"a number for the skipped version", R"({"mode": "prompt", "check_on_startup": false, "skipped_version": 2})",
       prompt_no_check},
      // What is no settings object at all still gives the defaults.
      {"a key given twice", R"({"mode": "prompt", "mode": "prompt", "check_on_startup": false})", kDefaults},
      {"trailing text", R"({"mode": "prompt", "check_on_startup": false} x)", kDefaults},
      // The record's list form reads as it always has; a short list is none.
      {"the list form", R"(["prompt", false, null, "1.2.0"])",
       {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", nullptr}, {"skipped_version", "1.2.0"}}},
      {"a short list", R"(["prompt", false])", kDefaults},
      {"a text", R"("prompt")", kDefaults},
      {"null", "null", kDefaults},
      {"valid with an extra key",
       R"({"mode": "prompt", "check_on_startup": false, "extra": 1, "last_check_time": "2025-01-02T03:04:05.5+08:00"})",
       {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", "2025-01-01T19:04:05.500Z"},
        {"skipped_version", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_path());
    if (c.file) write_text(config_path(), *c.file);
    auto r = call(get_update_config, "get_update_config");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::parse(*r), c.expected);
    // Loading never writes.
    if (c.file) {
      EXPECT_EQ(read_text(config_path()), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
  }
}

TEST_F(UpdateSettingsTest, SaveWritesTheRecordAsSentInUtc) {
  json config = {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", "2025-06-01T08:00:00+08:00"},
                 {"skipped_version", "1.2.0"}, {"ignored", true}};
  auto r = call(save_update_config_cmd, "save_update_config_cmd", {{"config", config}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "\"配置保存成功\"");
  EXPECT_EQ(read_text(config_path()),
            "{\n  \"mode\": \"prompt\",\n  \"check_on_startup\": false,\n  \"last_check_time\": "
            "\"2025-06-01T00:00:00Z\",\n  \"skipped_version\": \"1.2.0\"\n}");
  EXPECT_EQ(testing::file_mode(home_ + "/.brimhold") & 077, 0);
}

TEST_F(UpdateSettingsTest, SaveRefusesBadRecords) {
  const json bad[] = {
      {{"mode", "Prompt"}, {"check_on_startup", true}},
      {{"mode", "auto"}},
      {{"mode", "auto"}, {"check_on_startup", true}, {"last_check_time", "2025-13-01T00:00:00Z"}},
  };
  for (const json& config : bad) {
    SCOPED_TRACE(config.dump());
    auto r = call(save_update_config_cmd, "save_update_config_cmd", {{"config", config}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("invalid args `config` for command `save_update_config_cmd`", 0), 0u) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(UpdateSettingsTest, SkipVersionKeepsTheOtherSettings) {
  auto r = call(skip_version, "skip_version", {{"version", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "\"已跳过此版本\"");
  json stored = json::parse(read_text(config_path()));
  EXPECT_EQ(stored["skipped_version"], "");
  EXPECT_EQ(stored["mode"], "auto");

  write_text(config_path(), R"({"mode": "prompt", "check_on_startup": false, "last_check_time": "2025-01-01T00:00:00Z", "x": 1})");
  ASSERT_TRUE(call(skip_version, "skip_version", {{"version", " 2.0.0 "}}).ok());
  EXPECT_EQ(json::parse(read_text(config_path())),
            json({{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", "2025-01-01T00:00:00Z"},
                  {"x", 1}, {"skipped_version", " 2.0.0 "}}));
  EXPECT_FALSE(call(skip_version, "skip_version").ok());
}

// A skip and the release check's time record change the one key they name.
// Every other key, whatever it holds (a value the reader skipped, a key it
// does not know, numbers as written, nested keys in their order), comes back
// exactly as it was written.
TEST_F(UpdateSettingsTest, EditsKeepEveryKeyTheyDoNotName) {
  const std::string odd =
      "{\n"
      "  \"mode\": \"Prompt\",\n"
      "  \"check_on_startup\": \"yes\",\n"
      "  \"extra\": {\n"
      "    \"b\": 1.50,\n"
      "    \"a\": [\n"
      "      1,\n"
      "      \"t\",\n"
      "      null\n"
      "    ]\n"
      "  },\n"
      "  \"last_check_time\": \"2025-01-02T03:04:05+08:00\",\n"
      "  \"skipped_version\": \"1.0.0\",\n"
      "  \"big\": 123456789012345678901234567890\n"
      "}";
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = odd;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::function<Status()> skip = [] {
    auto r = call(skip_version, "skip_version", {{"version", "2.0.0"}});
    return r.ok() ? Status{} : Status(err(r.error()));
  };
  const std::function<Status()> skip_same = [] {
    auto r = call(skip_version, "skip_version", {{"version", "1.0.0"}});
    return r.ok() ? Status{} : Status(err(r.error()));
  };
  const std::function<Status()> record_check = [] {
    return edit_update_config({.last_check_time = "2030-01-01T00:00:00Z"});
  };
  // The settings page's 保存 names all four settings and nothing else.
  const std::function<Status()> save = [] {
    const json config = {{"mode", "prompt"}, {"check_on_startup", false},
                         {"last_check_time", "2031-02-03T12:05:06+08:00"}, {"skipped_version", nullptr}};
    auto r = call(save_update_config_cmd, "save_update_config_cmd", {{"config", config}});
    return r.ok() ? Status{} : Status(err(r.error()));
  };
  const auto saved = [&](std::string text) {
    for (auto [from, to] : {std::pair{"\"Prompt\"", "\"prompt\""}, std::pair{"\"yes\"", "false"},
                            std::pair{"\"2025-01-02T03:04:05+08:00\"", "\"2031-02-03T04:05:06Z\""},
                            std::pair{"\"1.0.0\"", "null"}}) {
      text.replace(text.find(from), std::string_view(from).size(), to);
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string stored;
    std::function<Status()> edit;
    std::string after;
  };
  const Case cases[] = {
      {"skip on an empty object", "{}", skip, "{\n  \"skipped_version\": \"2.0.0\"\n}"},
      {"skip with only a mode", R"({"mode": "prompt"})", skip,
       "{\n  \"mode\": \"prompt\",\n  \"skipped_version\": \"2.0.0\"\n}"},
      {"check time with only a mode", R"({"mode": "prompt"})", record_check,
       "{\n  \"mode\": \"prompt\",\n  \"last_check_time\": \"2030-01-01T00:00:00Z\"\n}"},
      {"skip over odd values", odd, skip, with("\"1.0.0\"", "\"2.0.0\"")},
      {"skip of the version already skipped", odd, skip_same, odd},
      {"check time over odd values", odd, record_check,
       with("\"2025-01-02T03:04:05+08:00\"", "\"2030-01-01T00:00:00Z\"")},
      {"skip over a skipped version of the wrong type", with("\"1.0.0\"", "5"), skip, with("\"1.0.0\"", "\"2.0.0\"")},
      {"save over odd values", odd, save, saved(odd)},
      {"save on an empty object", "{}", save,
       "{\n  \"mode\": \"prompt\",\n  \"check_on_startup\": false,\n  \"last_check_time\": "
       "\"2031-02-03T04:05:06Z\",\n  \"skipped_version\": null\n}"},
      {"save with unknown keys only", R"({"z": {"deep": [1.0, -0]}, "a": "x"})", save,
       "{\n  \"z\": {\n    \"deep\": [\n      1.0,\n      -0\n    ]\n  },\n  \"a\": \"x\",\n  \"mode\": \"prompt\",\n"
       "  \"check_on_startup\": false,\n  \"last_check_time\": \"2031-02-03T04:05:06Z\",\n"
       "  \"skipped_version\": null\n}"},
      {"save over the list form", R"(["auto", true, null, "1.2.0"])", save,
       "{\n  \"mode\": \"prompt\",\n  \"check_on_startup\": false,\n  \"last_check_time\": "
       "\"2031-02-03T04:05:06Z\",\n  \"skipped_version\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config_path(), c.stored);
    const Status st = c.edit();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(config_path()), c.after);
  }
  // What the odd file reads as: each value it could read, defaults for the rest.
  write_text(config_path(), odd);
  auto r = call(get_update_config, "get_update_config");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(*r), json({{"mode", "auto"}, {"check_on_startup", true},
                                   {"last_check_time", "2025-01-01T19:04:05Z"}, {"skipped_version", "1.0.0"}}));
}

// A settings file that cannot be read or parsed holds the user's choices in
// some form: every edit (a skip, the page's 保存, the check time) refuses
// rather than writing over it.
TEST_F(UpdateSettingsTest, EditsNeverReplaceAFileTheyCouldNotRead) {
  struct Case {
    const char* name;
    std::string file;  // empty with `folder`: a folder at the path
    bool folder;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not JSON", "mode=prompt\nskipped=1.2.0\n", false, "解析配置文件失败: "},
      {"empty file", "", false, "解析配置文件失败: "},
      {"cut short", R"({"mode": "prompt", "check_on_startup": fal)", false, "解析配置文件失败: "},
      {"a list too short for the settings", R"(["prompt", false])", false, "解析配置文件失败: "},
      {"a key given twice", R"({"mode": "prompt", "skipped_version": "1.2.0", "skipped_version": "1.3.0"})", false,
       "解析配置文件失败: duplicate field `skipped_version`"},
      {"invalid UTF-8", "{\"mode\": \"prompt\", \"check_on_startup\": false, \"skipped_version\": \"\xff\"}",
       false, "解析配置文件失败: "},
      {"a folder at the path", "", true, "读取配置文件失败: "},
  };
  struct Edit {
    const char* name;
    std::function<Status()> run;
  };
  const Edit edits[] = {
      {"skip",
       [] {
         auto r = call(skip_version, "skip_version", {{"version", "2.0.0"}});
         return r.ok() ? Status{} : Status(err(r.error()));
       }},
      {"save",
       [] {
         auto r = call(save_update_config_cmd, "save_update_config_cmd",
                       {{"config", {{"mode", "prompt"}, {"check_on_startup", false}}}});
         return r.ok() ? Status{} : Status(err(r.error()));
       }},
      {"check time",
       [] { return edit_update_config({.last_check_time = "2030-01-01T00:00:00Z"}); }},
  };
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("warn", "never", false);
  for (const Edit& edit : edits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(edit.name) + ", " + c.name);
      std::filesystem::remove_all(config_path());
      lines.clear();
      if (c.folder) {
        std::filesystem::create_directories(config_path() + "/inside");
      } else {
        write_text(config_path(), c.file);
      }
      const Status r = edit.run();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
      if (c.folder) {
        EXPECT_TRUE(std::filesystem::is_directory(config_path() + "/inside"));
      } else {
        EXPECT_EQ(read_text(config_path()), c.file);
      }
      EXPECT_FALSE(lines.empty());
    }
  }
  log::set_sink(nullptr);
  log::init("", "never", false);
  // Once the file is gone the skip writes as before.
  std::filesystem::remove_all(config_path());
  ASSERT_TRUE(call(skip_version, "skip_version", {{"version", "2.0.0"}}).ok());
}

// Only a writer needs the lock file. A read whose lock file cannot be made
// (a folder a root run left read-only, say) reads the stored settings all
// the same, and a read makes no lock file where none was.
TEST_F(UpdateSettingsTest, ReadNeedsNoLockFile) {
  const std::string stored = R"({"mode": "prompt", "check_on_startup": false, "skipped_version": "9.9.9"})";
  const json expected = {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", nullptr},
                         {"skipped_version", "9.9.9"}};
  const std::string dir = home_ + "/.brimhold";
  const std::string lock = dir + "/.marlune_config.json.lock";
  struct Place {
    const char* name;
    std::function<void()> make;
    bool lock_file_after;
    bool unprivileged;  // read by a user a read-only folder stops
  };
  const Place places[] = {
      {"no lock file yet", [] {}, false, false},
      // Opening a folder to write fails for root too.
      {"a folder where the lock file goes", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, true, false},
      // Root writes into any folder: the read runs in a child without its
      // rights.
      {"a read-only folder", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0555), 0); }, false, true},
  };
  // Open enough for an unprivileged reader to reach the stored file.
  for (const std::string& d : {base_, home_}) ::chmod(d.c_str(), 0755);
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir);
    write_text(config_path(), stored);
    place.make();
    auto read = [&]() -> Result<json> {
      auto r = call(get_update_config, "get_update_config");
      if (!r) return err(r.error());
      return json::parse(*r);
    };
    if (place.unprivileged) {
      EXPECT_TRUE(testing::holds_without_privileges([&] {
        auto r = read();
        return r.ok() && *r == expected;
      })) << "the read failed or read other settings";
    } else {
      auto r = read();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, expected);
    }
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(std::filesystem::exists(lock), place.lock_file_after);
    EXPECT_EQ(read_text(config_path()), stored);
  }
}

TEST_F(UpdateSettingsTest, UnwritableFolderFailsWithTheStepText) {
  write_text(home_ + "/.brimhold", "a file where the folder should be");
  auto r = call(skip_version, "skip_version", {{"version", "1.0.0"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("创建配置目录失败: ", 0), 0u) << r.error();
}

TEST_F(UpdateSettingsTest, WithoutAHomeTheWorkingFolderIsUsed) {
  ::unsetenv("HOME");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(base_);
  EXPECT_EQ(update_config_path(), "./.brimhold/marlune_config.json");
  auto r = call(skip_version, "skip_version", {{"version", "3.0.0"}});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::filesystem::exists(base_ + "/.brimhold/marlune_config.json"));
}

TEST_F(UpdateSettingsTest, VersionAndCancelAnswerFixedTexts) {
  for (int i = 0; i < 2; ++i) {
    auto v = call(get_app_version, "get_app_version");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, R"({"version":"1.0.9","build_number":0,"release_date":"","release_notes":null})");
  }
  auto c = call(cancel_update, "cancel_update");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "\"已取消更新\"");
}

// A check time far from today is kept as the instant it names, by every path
// that reads and writes the file.
TEST_F(UpdateSettingsTest, CheckTimesFarFromTodaySurviveEveryPath) {
  const char* times[] = {"1600-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                         "2500-06-01T12:00:00.250Z", "9999-12-31T23:59:59Z"};
  for (const char* t : times) {
    SCOPED_TRACE(t);
    const json stored = {{"mode", "prompt"}, {"check_on_startup", false}, {"last_check_time", t},
                         {"skipped_version", nullptr}};
    write_text(config_path(), stored.dump(2));
    auto loaded = call(get_update_config, "get_update_config");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(json::parse(*loaded)["last_check_time"], t);

    ASSERT_TRUE(call(skip_version, "skip_version", {{"version", "3.0.0"}}).ok());
    EXPECT_EQ(json::parse(read_text(config_path()))["last_check_time"], t);

    ASSERT_TRUE(call(save_update_config_cmd, "save_update_config_cmd", {{"config", stored}}).ok());
    EXPECT_EQ(json::parse(read_text(config_path()))["last_check_time"], t);
  }
  // One that cannot be written in four digits is refused, and the file stays.
  const std::string before = read_text(config_path());
  auto r = call(save_update_config_cmd, "save_update_config_cmd",
                {{"config", {{"mode", "auto"}, {"check_on_startup", true}, {"last_check_time", "0000-01-01T00:00:00+01:00"}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("expected an RFC 3339 date-time"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(config_path()), before);
}

// The reader that gives a missing or unreadable setting its default reads
// every object the strict record reader read, exactly as it read it.
TEST(UpdateSettingsReader, ReadsWhatTheStrictReaderReadTheSameWay) {
  const std::vector<std::string> modes = {"", R"("auto")", R"("prompt")", R"("Auto")", "null", "1"};
  const std::vector<std::string> flags = {"", "true", "false", R"("yes")", "null"};
  const std::vector<std::string> times = {"",  "null", R"("2025-01-02T03:04:05.5+08:00")", R"("2025-06-01T08:00:00Z")",
                                          R"("yesterday")", "5"};
  const std::vector<std::string> versions = {"", "null", R"("")", R"(" 1.2 ")", "3"};
  const std::vector<std::string> extras = {"", R"("x": {"b": [1, 2.50]})"};
  int strict_read = 0;
  for (const auto& mode : modes)
    for (const auto& flag : flags)
      for (const auto& time : times)
        for (const auto& version : versions)
          for (const auto& extra : extras)
            for (bool reversed : {false, true}) {
              std::vector<std::string> members;
              if (!mode.empty()) members.push_back(R"("mode": )" + mode);
              if (!flag.empty()) members.push_back(R"("check_on_startup": )" + flag);
              if (!time.empty()) members.push_back(R"("last_check_time": )" + time);
              if (!version.empty()) members.push_back(R"("skipped_version": )" + version);
              if (!extra.empty()) members.push_back(extra);
              if (reversed) std::reverse(members.begin(), members.end());
              std::string text = "{";
              for (size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
              text += "}";
              SCOPED_TRACE(text);
              auto lenient = decode_update_config(text);
              ASSERT_TRUE(lenient.ok()) << lenient.error();
              auto strict = rec::decode_text<UpdateConfig>(text);
              if (!strict || !normalise_config(*strict)) continue;
              ++strict_read;
              EXPECT_EQ(json::parse(rec::encode(*lenient).dump()), json::parse(rec::encode(*strict).dump()));
            }
  EXPECT_GT(strict_read, 100);
}

TEST(UpdateTimeTest, NormalisesToUtc) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"2025-06-01T08:00:00Z", "2025-06-01T08:00:00Z"},
      {"2025-06-01t08:00:00z", "2025-06-01T08:00:00Z"},
      {"2025-06-01T08:00:00.120+08:00", "2025-06-01T00:00:00.120Z"},
      {"2025-06-01T08:00:00.000001-01:30", "2025-06-01T09:30:00.000001Z"},
      {"2025-06-01T08:00:00.123456789Z", "2025-06-01T08:00:00.123456789Z"},
      {"2025-06-01T08:00:00.000Z", "2025-06-01T08:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-06-01T08:00:00", std::nullopt},
      {"2025-06-01", std::nullopt},
      {"2025-06-01T08:00:00.Z", std::nullopt},
      {"2025-06-01T08:00:00+0800", std::nullopt},
      // Beyond the nanosecond clock's years (1677 to 2262) the instant is
      // the same; no other date comes out.
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:43Z"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00Z"},
      {"1600-02-29T23:30:00-01:00", "1600-03-01T00:30:00Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
      {"2300-01-01T00:00:00.5+08:00", "2299-12-31T16:00:00.500Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-03-01T00:00:00+01:00", "0000-02-29T23:00:00Z"},
      // An instant whose UTC form would need a fifth digit or a sign.
      {"0000-01-01T00:30:00+01:00", std::nullopt},
      {"9999-12-31T23:30:00-01:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_utc_time(c.in), c.out);
  }
}

}  // namespace
}  // namespace marlune::updater
