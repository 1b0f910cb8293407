/*
 * Checks read_text_file_if_exists on files written into a fresh temporary folder. A missing file
 * succeeds with nullopt, and an empty or UTF-8 file succeeds with its exact bytes. Bytes that are
 * not UTF-8 fail with kNotUtf8, and reading a folder fails with the system error number in its
 * text.
 */
#include "core/text_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace marlune::fs {
namespace {

TEST(ReadTextFile, MissingTextAndRefusedBytes) {
  char tmpl[] = "/tmp/marlune-textfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    const char* error;                 // nullptr: read
  };
  const Case cases[] = {
      {"missing", std::nullopt, nullptr},
      {"empty", std::string(), nullptr},
      {"text", std::string("a=1\n\xE4\xB8\xAD"), nullptr},
      {"overlong", std::string("\xC0\xAF"), kNotUtf8},
      {"surrogate", std::string("\xED\xA0\x80"), kNotUtf8},
      {"latin-1", std::string("caf\xE9"), kNotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/" + c.what;
    // Only cases with bytes get a file, so the missing case really has none.
    if (c.bytes) std::ofstream(path, std::ios::binary) << *c.bytes;
    auto r = read_text_file_if_exists(path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Optionals are compared, so the empty file must give an empty text, not nullopt.
    EXPECT_EQ(*r, c.bytes);
  }
  // Any other failure stays a read error, never "missing".
  auto folder = read_text_file_if_exists(dir);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("(os error 21)"), std::string::npos) << folder.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marlune::fs
