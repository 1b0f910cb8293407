// The gateway's env file, written and read back. The input is split at its
// first two NUL bytes into the file as it was, a key and a value. Whatever
// the file held before, reading it never crashes; a value the writer accepts
// reads back unchanged and writing it again changes nothing; a refused write
// leaves the file as it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "gateway/env_file.hpp"

namespace {

// One folder per fuzzing process, in memory when the machine offers it: the
// writer syncs every file it writes.
const std::string& env_path() {
  static const std::string path = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/marlune-fuzz-env-XXXXXX"
                                                         : "/tmp/marlune-fuzz-env-XXXXXX";
    if (!mkdtemp(pattern.data())) fuzz::broken("cannot make a temporary folder");
    return pattern + "/env";
  }();
  return path;
}

void put(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fuzz::broken("cannot write the starting file");
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune::gateway;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view before = input.substr(0, first);
  const std::string key(input.substr(first + 1, second - first - 1));
  const std::string value(input.substr(second + 1));

  const std::string& path = env_path();
  put(path, before);
  (void)get_env_file_value(path, key);

  auto written = set_env_file_value(path, key, value);
  if (!written) {
    fuzz::check(!written.error().empty(), "a refused value says why");
    fuzz::check(get(path) == before, "a refused write leaves the file as it was");
    return 0;
  }
  fuzz::check(is_env_key(key), "only a valid key is written");
  auto back = get_env_file_value(path, key);
  fuzz::check(back.has_value(), "a written key reads back");
  fuzz::check(*back == value, "a written value reads back unchanged");

  const std::string after = get(path);
  fuzz::check(set_env_file_value(path, key, value).ok(), "a value written once is accepted again");
  fuzz::check(get(path) == after, "writing the same value again changes nothing");
  return 0;
}
