// The ZIP reader against archives from other tools and forged ones, and the
// writer against the reader and other tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/zip/zip.hpp"
#include "unit/core/zip/zip_builder.hpp"

namespace marlune::zip {
namespace {

namespace fsys = std::filesystem;
using testing::BuildEntry;
using testing::BuildOptions;
using testing::build_zip;

// Reads the whole file as bytes; a missing file gives an empty text.
std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& name) {
  return read_whole(std::string(MARLUNE_SOURCE_DIR) + "/tests/fixtures/zip/" + name);
}

// Every entry's content, or the first error met (opening or reading).
struct Unpacked {
  std::map<std::string, std::string> files;
  std::string error;
};

// Opens the archive from memory under limits, then reads each entry in order through an 8 KiB
// buffer until read returns 0. The first failing step ends the run, so files keeps only the
// entries read before it and error holds that message. An empty error means every entry was read
// through.
Unpacked unpack(const std::string& bytes, Limits limits = {}) {
  Unpacked u;
  auto in = memory_input(bytes);
  auto r = Reader::open(*in, limits);
  if (!r) {
    u.error = r.error();
    return u;
  }
  for (size_t i = 0; i < r->entries().size(); ++i) {
    auto er = r->open_entry(i);
    if (!er) {
      u.error = er.error();
      return u;
    }
    std::string content;
    uint8_t buf[8192];
    for (;;) {
      auto got = (*er)->read(buf, sizeof buf);
      if (!got) {
        u.error = got.error();
        return u;
      }
      if (*got == 0) break;
      content.append(reinterpret_cast<char*>(buf), *got);
    }
    // Entries are keyed by name, so a later entry with the same name replaces an earlier one.
    u.files[r->entries()[i].name] = content;
  }
  return u;
}

TEST(ZipReader, ReadsArchivesOfOtherTools) {
  struct Case {
    const char* file;
    std::map<std::string, size_t> sizes;
  };
  const Case cases[] = {
      {"python_methods.zip", {{"stored.txt", 20000}, {"deflate.txt", 20000}, {"bzip2.txt", 20000}, {"lzma.txt", 20000}}},
      {"7zip_deflate64.zip", {{"far.bin", 83920}}},
      {"handmade_deflate64.zip", {{"long-matches.bin", 43013}}},
      {"zstd_xz.zip", {{"zstd.txt", 30000}, {"xz.txt", 30000}}},
      {"zip64.zip", {{"big/one.txt", 5000}, {"big/two.txt", 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Unpacked u = unpack(fixture(c.file));
    ASSERT_EQ(u.error, "");
    ASSERT_EQ(u.files.size(), c.sizes.size());
    // operator[] inserts an empty text for a missing name, giving size 0 and a failure that names
    // it.
    for (const auto& [name, size] : c.sizes) EXPECT_EQ(u.files[name].size(), size) << name;
  }
  // The same text under four methods: each decodes to the stored copy.
  Unpacked py = unpack(fixture("python_methods.zip"));
  for (const char* n : {"deflate.txt", "bzip2.txt", "lzma.txt"}) EXPECT_EQ(py.files[n], py.files["stored.txt"]) << n;
  Unpacked zx = unpack(fixture("zstd_xz.zip"));
  EXPECT_EQ(zx.files["zstd.txt"], zx.files["xz.txt"]);
  // The hand-made stream: ten digits, a 40,000-byte match at distance 10,
  // "XYZ", then 3,000 bytes copied from 40,005 back.
  std::string expect = "0123456789";
  // Each step copies the byte ten back, so the digits repeat. The copy from 40,005 back then
  // starts at index 40,013 - 40,005 = 8, and the total is 10 + 40,000 + 3 + 3,000 = 43,013, the
  // size checked above.
  for (int i = 0; i < 40000; ++i) expect += expect[expect.size() - 10];
  expect += "XYZ";
  for (int i = 0; i < 3000; ++i) expect += expect[expect.size() - 40005];
  EXPECT_EQ(unpack(fixture("handmade_deflate64.zip")).files["long-matches.bin"], expect);
}

TEST(ZipReader, RefusesHostileArchives) {
  // Worked limits: zeros is 2 MiB against the 1 MiB cap. Two 600 KiB entries of 614,400 bytes each
  // pass alone but together make 1,228,800 bytes. Eleven entries exceed the cap of ten.
  const std::string zeros(2u << 20, '\0');
  Limits small;
  small.max_entries = 10;
  small.max_total_size = 1u << 20;
  std::vector<BuildEntry> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"f" + std::to_string(i), "x"});
  // good ends with a 22-byte end record and no archive comment, so cutting 22 bytes removes
  // exactly that record.
  std::string good = build_zip({{"a.txt", "hello hello hello"}});
  std::string deflated = testing::deflate_raw("some text that is long enough");
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"bomb past the total limit", build_zip({{"zeros", zeros}}), "unsupported Zip archive: unpacks to more than 1 MiB"},
      {"bomb spread over entries", build_zip({{"a", std::string(600 << 10, '\0')}, {"b", std::string(600 << 10, '\0')}}),
       "unsupported Zip archive: unpacks to more than 1 MiB"},
      {"bomb whose header claims a small size", build_zip({{.name = "zeros", .data = zeros, .size = 100}}),
       "invalid Zip archive: entry is larger than its recorded size"},
      {"more entries than the limit", build_zip(eleven), "unsupported Zip archive: more than 10 entries"},
      {"CRC mismatch", build_zip({{.name = "a", .data = "hello", .crc = 1234}}), "Invalid checksum"},
      {"CRC mismatch, stored", build_zip({{.name = "a", .data = "hello", .method = 0, .crc = 1}}), "Invalid checksum"},
      {"shorter than recorded", build_zip({{.name = "a", .data = "hello", .size = 9}}),
       "invalid Zip archive: entry is shorter than its recorded size"},
      {"truncated central directory", build_zip({{"a", "x"}, {"b", "y"}}, BuildOptions{.cut_directory = 10}),
       "invalid Zip archive: central directory is truncated"},
      {"more entries claimed than the directory holds", build_zip({{"a", "x"}}, BuildOptions{.claimed_entries = 3}),
       "invalid Zip archive: central directory is truncated"},
      {"no end record", good.substr(0, good.size() - 22), "invalid Zip archive: no end of central directory record"},
      {"empty file", "", "invalid Zip archive: no end of central directory record"},
      {"encrypted flag", build_zip({{.name = "a", .data = "x", .flags = 1}}),
       "unsupported Zip archive: Password required to decrypt file"},
      {"unknown method", build_zip({{.name = "a", .data = "x", .method = 99}}),
       "unsupported Zip archive: Compression method not supported"},
      {"corrupt deflate data", build_zip({{.name = "a", .data = "x", .raw = std::string("\xff\xff\xff\xff", 4)}}),
       "invalid Zip archive: deflate data"},
      {"truncated deflate data",
       build_zip({{.name = "a", .data = "some text that is long enough", .raw = deflated.substr(0, 5)}}),
       "invalid Zip archive: unexpected end of compressed data"},
      {"truncated deflate64 data",
       build_zip({{.name = "a", .data = "some text that is long enough", .method = 9, .raw = deflated.substr(0, 5)}}),
       "invalid Zip archive: deflate64 data: unexpected end of compressed data"},
      {"deflate64 distance before the start",
       build_zip({{.name = "a", .data = "xxxx", .method = 9, .raw = std::string("\x03\x02\x00\x00", 4)}}),
       "invalid Zip archive: deflate64 data: invalid distance too far back"},
      {"stored sizes differ", build_zip({{.name = "a", .data = "hello", .method = 0, .size = 3}}),
       "invalid Zip archive: stored entry sizes differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacked u = unpack(c.bytes, small);
    // Only the start of the error is compared, so a message may add detail after it.
    EXPECT_EQ(u.error.substr(0, c.error.size()), c.error) << u.error;
  }
}

// enclosed_name gives a relative path or nullopt. Dot parts and a trailing slash are removed. Any
// .. part is refused, even a/../b, which stays inside; so are a root, a drive letter, a backslash
// and an empty result.
TEST(ZipReader, EnclosedNames) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},   {"a/./b", "a/b"},   {"./a", "a"},          {"dir/", "dir"},
      {"../x", std::nullopt},   {"a/../../x", std::nullopt}, {"a/../b", std::nullopt},
      {"/etc/passwd", std::nullopt}, {"C:/x", std::nullopt}, {"c:x", std::nullopt},
      {"..\\x", std::nullopt},  {"\\x", std::nullopt}, {"", std::nullopt},  {".", std::nullopt},
      {"a..b/c", "a..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enclosed_name(c.name), c.path);
  }
  // A NUL inside a name is refused; the string constructor with a length keeps the NUL in the
  // name.
  EXPECT_EQ(enclosed_name(std::string("a\0b", 3)), std::nullopt);
}

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes in separate folders.
    dir_ = fsys::temp_directory_path() / ("marlune-zipw-" + std::to_string(::getpid()));
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_;
};

TEST_F(ZipWriterTest, ArchivesReadBackHereAndInOtherTools) {
  const std::string path = (dir_ / "out.zip").string();
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "line " + std::to_string(i % 977) + "\n";
  {
    // The Writer writes through fd, which is closed only after finish, once every entry is added.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    Writer w(fd);
    Writer::Options o;
    o.mtime_utc = 1741064767;  // 2025-03-04 05:06:07 UTC
    ASSERT_TRUE(w.add_file("skill/SKILL.md", "---\nname: x\n---\n", o));
    ASSERT_TRUE(w.add_dir("skill/scripts", o));
    ASSERT_TRUE(w.add_file("skill/scripts/big.txt", big, o));
    ASSERT_TRUE(w.add_file("skill/\xe5\xa4\xa9.txt", "", o));
    ASSERT_TRUE(w.finish());
    ::close(fd);
  }
  std::string bytes = read_whole(path);
  auto in = memory_input(bytes);
  auto r = Reader::open(*in);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 4u);
  // The directory entry gets a trailing slash, is stored and carries mode 040755; the file is
  // deflated with mode 0100644.
  EXPECT_EQ(r->entries()[1].name, "skill/scripts/");
  EXPECT_EQ(r->entries()[1].method, kStored);
  EXPECT_EQ(r->entries()[1].unix_mode(), 040755u);
  EXPECT_EQ(r->entries()[2].method, kDeflate);
  EXPECT_EQ(r->entries()[2].unix_mode(), 0100644u);
  // DOS date for 2025-03-04: year 45 since 1980 sits in bits 9 and up, month 3 in bits 5 to 8, and
  // day 4 below. The time holds 7 seconds as 3 because DOS counts seconds in pairs.
  EXPECT_EQ(r->entries()[2].dos_date, ((2025 - 1980) << 9) | (3 << 5) | 4);
  EXPECT_EQ(r->entries()[2].dos_time, (5 << 11) | (6 << 5) | 3);
  Unpacked u = unpack(bytes);
  ASSERT_EQ(u.error, "");
  EXPECT_EQ(u.files["skill/scripts/big.txt"], big);
  // Only 977 distinct lines repeat, so deflate must shrink the 100,000 lines to less than a
  // quarter of their size.
  EXPECT_LT(r->entries()[2].compressed_size, big.size() / 4);

  // Checks by other tools run only where the tool is installed, so a machine without unzip or
  // python3 still passes.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
  }
  // The distribution's interpreter: a version manager's shim takes seconds to start.
  const std::string python = fsys::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (std::system(("command -v " + python + " >/dev/null 2>&1").c_str()) == 0) {
    // The script has zipfile check every CRC and read back the large entry at its full length.
    std::string py = python + " -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                     "assert z.testzip() is None; assert len(z.read('skill/scripts/big.txt'))==" +
                     std::to_string(big.size()) + "\" '" + path + "'";
    EXPECT_EQ(std::system(py.c_str()), 0);
  }
}

TEST(ZipWriter, OutOfRangeTimesBecome1980) {
  struct Case {
    int64_t t;
    uint16_t time, date;
  };
  // Times before 1980 or past 2107 become 1980-01-01 00:00, whose date (1<<5)|1 is month 1, day 1
  // of year 0. 315532801 + 59 is 00:01:00, minute 1 at bit 5.
  const Case cases[] = {
      {0, 0, (1 << 5) | 1},
      {315532800, 0, (1 << 5) | 1},  // 1980-01-01 00:00:00
      {4354819200, 0, (1 << 5) | 1},  // 2108-01-01
      {315532801 + 59, (1 << 5) | 0, (1 << 5) | 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // Both outputs start at 1, so a case passes only if to_dos_time writes them.
    uint16_t t = 1, d = 1;
    to_dos_time(c.t, t, d);
    EXPECT_EQ(t, c.time);
    EXPECT_EQ(d, c.date);
  }
}

}  // namespace
}  // namespace marlune::zip
