// Unpacking speed of the ZIP reader against the usual tools on the same
// archives in the same run: a deflate archive of about 50 MB against
// `unzip -q`, and a deflate64 archive against 7-Zip. Each side runs once
// untimed first (warm page cache), then the runs are interleaved and the
// medians compared, since absolute times on a shared machine are noise.
// Targets: deflate within 1.3x of unzip, deflate64 within 2x of 7-Zip; a
// missed target makes the exit status non-zero.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/zip/zip.hpp"
#include "median_reporter.hpp"

namespace {

namespace fsys = std::filesystem;

// Text-like data that deflate packs to roughly a third: words, numbers and
// runs long enough to find matches far back.
std::string make_data(size_t n) {
  std::mt19937 rng(42);
  static const char* words[] = {"skill", "archive", "gateway", "agent", "folder", "entry", "stream", "window"};
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    s += words[rng() % 8];
    s += ' ';
    s += std::to_string(rng() % 100000);
    s += (rng() % 8 == 0) ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

bool write_archive(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  marlune::zip::Writer w(fd);
  marlune::zip::Writer::Options o;
  o.mtime_utc = 1700000000;
  const size_t part = data.size() / 4;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i)
    ok = w.add_file("data/part" + std::to_string(i) + ".txt", std::string_view(data).substr(i * part, part), o)
             .ok();
  ok = ok && w.finish().ok();
  ::close(fd);
  return ok;
}

// Unpacks every entry to a file through the same 8 KiB buffer the import uses.
bool unpack(const std::string& archive, const fsys::path& out) {
  fsys::remove_all(out);
  fsys::create_directories(out);
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto in = marlune::zip::file_input(fd);
  if (!in) return false;
  auto r = marlune::zip::Reader::open(**in);
  if (!r) return false;
  uint8_t buf[8192];
  for (size_t i = 0; i < r->entries().size(); ++i) {
    auto name = marlune::zip::enclosed_name(r->entries()[i].name);
    auto e = r->open_entry(i);
    if (!name || !e) return false;
    fsys::path p = out / *name;
    if (r->entries()[i].is_dir()) {
      fsys::create_directories(p);
      continue;
    }
    fsys::create_directories(p.parent_path());
    int o = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (;;) {
      auto got = (*e)->read(buf, sizeof buf);
      if (!got) {
        std::fprintf(stderr, "%s\n", got.error().c_str());
        return false;
      }
      if (*got == 0) break;
      if (::write(o, buf, *got) != static_cast<ssize_t>(*got)) return false;
    }
    ::close(o);
  }
  ::close(fd);
  return true;
}

bool g_all_met = true;

void compare(const char* what, int runs, double target, const std::function<bool()>& ours,
             const std::function<bool()>& theirs, const char* tool) {
  bool ok = true;
  const std::vector<double> medians =
      marlune::bench::interleaved_medians(runs, {[&] { ok = ours() && ok; }, [&] { ok = theirs() && ok; }});
  if (!ok) {
    std::printf("%s: FAILED (an unpack failed)\n", what);
    g_all_met = false;
    return;
  }
  if (!marlune::bench::check_ratio(what, medians[0], tool, medians[1], target)) g_all_met = false;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 5;
  fsys::path dir = fsys::temp_directory_path() / ("marlune-zipbench-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  const std::string data = make_data(150u << 20);
  const std::string deflate_zip = (dir / "deflate.zip").string();
  if (!write_archive(deflate_zip, data)) {
    std::printf("zip_bench: cannot write the archive\n");
    return 1;
  }
  std::printf("zip_bench: deflate archive %.1f MB (%.0f MB unpacked), %d interleaved runs\n",
              fsys::file_size(deflate_zip) / 1e6, data.size() / 1e6, runs);
  if (have("unzip")) {
    const std::string out = (dir / "theirs").string();
    compare("deflate vs unzip -q", runs, 1.3, [&] { return unpack(deflate_zip, dir / "ours"); },
            [&] {
              fsys::remove_all(out);
              return std::system(("unzip -q -o '" + deflate_zip + "' -d '" + out + "'").c_str()) == 0;
            },
            "unzip");
  } else {
    std::printf("deflate vs unzip -q: skipped (no unzip)\n");
  }
  const char* seven = have("7zz") ? "7zz" : have("7z") ? "7z" : nullptr;
  if (seven) {
    fsys::path src = dir / "src";
    fsys::create_directories(src / "data");
    FILE* f = std::fopen((src / "data" / "all.txt").c_str(), "wb");
    std::fwrite(data.data(), 1, data.size() / 3, f);
    std::fclose(f);
    const std::string d64 = (dir / "deflate64.zip").string();
    std::string make = std::string("cd '") + src.string() + "' && " + seven + " a -tzip -mm=Deflate64 -mx=5 '" + d64 +
                       "' data >/dev/null";
    if (std::system(make.c_str()) == 0) {
      std::printf("zip_bench: deflate64 archive %.1f MB (%.0f MB unpacked)\n", fsys::file_size(d64) / 1e6,
                  data.size() / 3 / 1e6);
      const std::string out = (dir / "theirs64").string();
      compare("deflate64 vs 7-Zip", runs, 2.0, [&] { return unpack(d64, dir / "ours64"); },
              [&] {
                fsys::remove_all(out);
                return std::system((std::string(seven) + " x -y -bd -mmt=1 '" + d64 + "' -o'" + out + "' >/dev/null")
                                       .c_str()) == 0;
              },
              "7-Zip");
    }
  } else {
    std::printf("deflate64 vs 7-Zip: skipped (no 7zz)\n");
  }
  fsys::remove_all(dir);
  return g_all_met ? 0 : 1;
}
