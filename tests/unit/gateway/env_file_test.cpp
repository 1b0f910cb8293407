#include "gateway/env_file.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"
#include "unit/core/runner_env.hpp"
#include "support/processes.hpp"

namespace marlune::gateway {
namespace {

using marlune::testing::in_processes;
using marlune::testing::read_text;
using marlune::testing::write_text;

class EnvFileTest : public marlune::testing::RunnerEnv {
 protected:
  std::string env_path() const { return home_ + "/.brimhold/env"; }
};

// Whatever the file held before, a value that is saved is the value read
// back, by the key reader and by the gateway's loader alike.
TEST_F(EnvFileTest, EverySavedValueReadsBack) {
  const std::optional<std::string> files[] = {
      std::nullopt,
      "",
      "# c\r\nexport AB=\"1\"\n",
      "  export A=\"indented\"\nexport A=\"second\"",
      "export A='q'\n\texport A=\"r\"\n",
      "export A=export A=v\n",
      "A=plain\n",
  };
  const std::string values[] = {
      "x",          "",           " x ",          "值 'q' 字",     "it's",          "a=b",
      "export A=x", "#x",         "\t",           "a'b",        "😀",            "\u3000x\u3000",
      "sk-ant-1",   "=",          "http://h/?a=b", "a b", "x\u00a0", "-100123",
  };
  for (const auto& before : files) {
    for (const auto& value : values) {
      SCOPED_TRACE("file " + before.value_or("<none>") + " value [" + value + "]");
      if (before) {
        write_text(env_path(), *before);
      } else {
        std::filesystem::remove(env_path());
      }
      ASSERT_TRUE(is_env_value(value));
      auto s = set_env_file_value(env_path(), "A", value);
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(get_env_file_value(env_path(), "A"), value);
      const std::string line = "export A=\"" + value + "\"";
      EXPECT_EQ(parse_env_file(line)["A"], value);
    }
  }
}

// What could not come back unchanged is refused with a reason, and the file
// stays as it was.
TEST_F(EnvFileTest, ValuesThatCannotReadBackAreRefused) {
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"'x'", "环境变量值无效: 不能以单引号开头或结尾"},
      {"'", "环境变量值无效: 不能以单引号开头或结尾"},
      {"x'", "环境变量值无效: 不能以单引号开头或结尾"},
      {"'x", "环境变量值无效: 不能以单引号开头或结尾"},
      {"a\xff", "环境变量值无效: 不是有效的 UTF-8 文本"},
      {"\xed\xa0\x80", "环境变量值无效: 不是有效的 UTF-8 文本"},
      {std::string("a\0b", 3), "环境变量值无效: 不能包含空字符 (NUL)"},
      {"a\"b", "环境变量值无效: 不能包含双引号、反斜杠、$、反引号或换行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    write_text(env_path(), "export B=\"1\"\n");
    EXPECT_FALSE(is_env_value(c.value));
    auto s = set_env_file_value(env_path(), "A", c.value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(read_text(env_path()), "export B=\"1\"\n");
    // The file stays editable afterwards.
    ASSERT_TRUE(set_env_file_value(env_path(), "C", "2").ok());
    EXPECT_EQ(get_env_file_value(env_path(), "C"), "2");
  }
}

// The two readers agree on the program's own lines and differ, on purpose,
// on hand-written ones.
TEST_F(EnvFileTest, TheTwoReadersDifferOnlyOnHandWrittenLines) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> lookup;  // get_env_file_value for A
    std::optional<std::string> loaded;  // parse_env_file for A
  };
  const Case cases[] = {
      {"program's own line", "export A=\"v\"", "v", "v"},
      {"quotes of either kind", "export A='v'", "v", "v"},
      {"first line for the key vs the last", "export A=\"1\"\nexport A=\"2\"", "1", "2"},
      {"no export", "A=v", std::nullopt, "v"},
      {"blanks around the value", "export A= v ", " v", "v"},
      {"repeated prefix", "export A=export A=v", "v", "export A=v"},
      {"comment", "#export A=v", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_env_text(c.text, "A"), c.lookup);
    auto all = parse_env_file(c.text);
    auto it = all.find("A");
    EXPECT_EQ(it == all.end() ? std::nullopt : std::optional<std::string>(it->second), c.loaded);
  }
}


constexpr int kProcesses = 4;
constexpr int kEditsEach = 40;

// Two Marlune processes on one HOME: every edit of either survives.
TEST_F(EnvFileTest, EditsFromSeveralProcessesAreAllKept) {
  in_processes(kProcesses, [](int p) {
    for (int i = 0; i < kEditsEach; ++i) {
      const std::string key = "K" + std::to_string(p) + "_" + std::to_string(i);
      if (!set_env_file_value(key, std::to_string(i)).ok()) return false;
    }
    return true;
  });
  const auto all = parse_env_file(read_text(env_path()));
  EXPECT_EQ(all.size(), size_t(kProcesses * kEditsEach));
}

TEST_F(EnvFileTest, ConfigEditsFromSeveralProcessesAreAllKept) {
  ASSERT_TRUE(write_gateway_config(json::Value{{"n", 0}}).ok());
  in_processes(kProcesses, [](int) {
    for (int i = 0; i < kEditsEach; ++i) {
      auto s = edit_gateway_config([](json::Value& doc) -> Status {
        doc["n"] = doc["n"].get<int>() + 1;
        return {};
      });
      if (!s.ok()) return false;
    }
    return true;
  });
  auto doc = read_gateway_config();
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["n"], kProcesses * kEditsEach);
}

}  // namespace
}  // namespace marlune::gateway
