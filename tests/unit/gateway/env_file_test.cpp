#include "gateway/env_file.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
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

// A name set on several lines: the gateway takes the last one, so a save
// writes the new value on every line that sets the name, whatever its form,
// and leaves every other line as it was. The same holds for the lines a
// removal drops.
TEST_F(EnvFileTest, ANameSetOnSeveralLinesGetsTheNewValueOnEachAndOtherLinesStay) {
  struct Case {
    const char* name;
    const char* before;
    const char* after_set;     // after setting MY_TOKEN to "new"
    const char* after_remove;  // after removing MY_TOKEN
  };
  const Case cases[] = {
      {"set twice, another line between",
       "export MY_TOKEN=\"old-1\"\nexport B=\"b\"\nexport MY_TOKEN=\"old-2\"",
       "export MY_TOKEN=\"new\"\nexport B=\"b\"\nexport MY_TOKEN=\"new\"", "export B=\"b\""},
      {"every form the gateway reads: indented, single quotes, bare, without export, blanks around the name",
       "  export MY_TOKEN=\"1\"\nexport MY_TOKEN='2'\n\texport MY_TOKEN=3\nMY_TOKEN=4\nexport MY_TOKEN =5\nexport  MY_TOKEN=6",
       "export MY_TOKEN=\"new\"\nexport MY_TOKEN=\"new\"\nexport MY_TOKEN=\"new\"\nexport MY_TOKEN=\"new\"\n"
       "export MY_TOKEN=\"new\"\nexport MY_TOKEN=\"new\"",
       ""},
      {"lines that do not set the name stay as written",
       "# export MY_TOKEN=\"c\"\nexport MY_TOKEN=\"1\"\nexport MY_TOKEN_2=\"x\"\nXMY_TOKEN=y\nexport B=\"MY_TOKEN=z\"\n"
       "MY_TOKEN\nexport MY_TOKEN\n\nexport MY_TOKEN=\"2\"\n#MY_TOKEN=3",
       "# export MY_TOKEN=\"c\"\nexport MY_TOKEN=\"new\"\nexport MY_TOKEN_2=\"x\"\nXMY_TOKEN=y\nexport B=\"MY_TOKEN=z\"\n"
       "MY_TOKEN\nexport MY_TOKEN\n\nexport MY_TOKEN=\"new\"\n#MY_TOKEN=3",
       "# export MY_TOKEN=\"c\"\nexport MY_TOKEN_2=\"x\"\nXMY_TOKEN=y\nexport B=\"MY_TOKEN=z\"\n"
       "MY_TOKEN\nexport MY_TOKEN\n\n#MY_TOKEN=3"},
      {"one line in the program's form is replaced in place",
       "export A=\"1\"\nexport MY_TOKEN=\"old\"\nexport B=\"2\"\n",
       "export A=\"1\"\nexport MY_TOKEN=\"new\"\nexport B=\"2\"", "export A=\"1\"\nexport B=\"2\""},
      {"no line for the name: one is appended, and a removal leaves the file as it is",
       "export A=\"1\"\r\n# c\r\n", "export A=\"1\"\n# c\nexport MY_TOKEN=\"new\"", "export A=\"1\"\r\n# c\r\n"},
      {"a repeated prefix", "export MY_TOKEN=export MY_TOKEN=v\nexport MY_TOKEN=\"w\"",
       "export MY_TOKEN=\"new\"\nexport MY_TOKEN=\"new\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(env_path(), c.before);
    auto set = set_env_file_value("MY_TOKEN", "new");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(read_text(env_path()), c.after_set);
    // What the gateway started now gets, and what the page reads back.
    EXPECT_EQ(load_gateway_env_file()["MY_TOKEN"], "new");
    EXPECT_EQ(get_env_file_value(env_path(), "MY_TOKEN"), "new");

    write_text(env_path(), c.before);
    auto removed = remove_env_file_value(env_path(), "MY_TOKEN");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(read_text(env_path()), c.after_remove);
    EXPECT_EQ(load_gateway_env_file().count("MY_TOKEN"), 0u);
    EXPECT_EQ(get_env_file_value(env_path(), "MY_TOKEN"), std::nullopt);
  }
}

// A removal never rewrites a file it cannot read, and needs no file.
TEST_F(EnvFileTest, RemovingLeavesAnUnreadableFileAlone) {
  const std::string bad = "export MY_TOKEN=\"\xff\"\nexport B=\"1\"";
  write_text(env_path(), bad);
  EXPECT_FALSE(remove_env_file_value(env_path(), "MY_TOKEN").ok());
  EXPECT_EQ(read_text(env_path()), bad);
  std::filesystem::remove(env_path());
  EXPECT_TRUE(remove_env_file_value(env_path(), "MY_TOKEN").ok());
  EXPECT_FALSE(std::filesystem::exists(env_path()));
}

// The key reader (what the page shows) takes the value the gateway is
// started with: the last line that sets the name, in any form the loader
// reads.
TEST_F(EnvFileTest, TheKeyReaderTakesTheValueTheGatewayLoads) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> value;  // for A
  };
  const Case cases[] = {
      {"program's own line", "export A=\"v\"", "v"},
      {"quotes of either kind", "export A='v'", "v"},
      {"set twice: the last line", "export A=\"1\"\nexport A=\"2\"", "2"},
      {"the last line in another form", "export A=\"1\"\n  A=2\n# A=3", "2"},
      {"no export", "A=v", "v"},
      {"indented", "\t  export A=\"v\"", "v"},
      {"blanks after export and around the equals sign", "export   A =  'v' ", "v"},
      {"blanks around the value", "export A= v ", "v"},
      {"blanks inside the quotes stay", "export A=\" v \"", " v "},
      {"repeated prefix: the loader keeps the second", "export A=export A=v", "export A=v"},
      {"empty value", "export A=\"\"", ""},
      {"nothing after the equals sign", "A=", ""},
      {"carriage returns", "export A=\"1\"\r\nA=\"2\"\r\n", "2"},
      {"comment", "#export A=v", std::nullopt},
      {"no equals sign", "export A", std::nullopt},
      {"a longer name", "export AB=v\nAB=w", std::nullopt},
      {"a tab after export is no export", "export\tA=v", std::nullopt},
      {"a name inside a value", "export B=\"A=v\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_env_text(c.text, "A"), c.value);
    auto all = parse_env_file(c.text);
    auto it = all.find("A");
    EXPECT_EQ(it == all.end() ? std::nullopt : std::optional<std::string>(it->second), c.value);
  }
}

// The same over many generated files: for every name, the key reader and
// the loader agree.
TEST_F(EnvFileTest, TheKeyReaderAndTheLoaderAgreeOnGeneratedFiles) {
  const char* names[] = {"A", "AB", "B", "export"};
  const char* lead[] = {"", " ", "\t", "  "};
  const char* verb[] = {"", "export ", "export  ", "#", "# export ", "export\t"};
  const char* around[] = {"=", " =", "= ", " = "};
  const char* values[] = {"v", "\"v\"", "'v'", "", "\"\"", "export A=x", "a b ", "\"'x'\"", "=", "\"A=1\""};
  const char* ends[] = {"", "\r", " "};
  std::mt19937 rng(20240611);
  const auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  for (int file = 0; file < 2000; ++file) {
    std::string text;
    const int lines = static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) {
      if (rng() % 5 == 0) {
        text += pick(lead);
        text += pick(names);  // a line without an equals sign
      } else {
        text += std::string(pick(lead)) + pick(verb) + pick(names) + pick(around) + pick(values) + pick(ends);
      }
      if (i + 1 < lines || rng() % 2) text += '\n';
    }
    const auto all = parse_env_file(text);
    for (const char* name : names) {
      auto it = all.find(name);
      ASSERT_EQ(lookup_env_text(text, name), it == all.end() ? std::nullopt : std::optional<std::string>(it->second))
          << "name " << name << " in [" << text << "]";
    }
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
