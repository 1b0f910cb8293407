// The download of a release package into the updates folder, with progress
// events and cancel.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "commands/updater/updater.hpp"
#include "commands/updater/updater_internal.hpp"
#include "core/events.hpp"
#include "core/fs.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"

namespace marlune::updater {
namespace {

// One word holds both the busy flag (bit 0) and a generation count (the
// rest). A download owns the generation it started; a cancel moves to a new
// generation with the flag clear. So a cancelled download that only notices
// after a new one has started still sees that it was cancelled, and only the
// download that set the flag may clear it.
std::atomic<uint64_t> g_state{0};

constexpr uint64_t kBusy = 1;

// Sets the flag; nullopt when a download is already running.
std::optional<uint64_t> begin_download() {
  uint64_t s = g_state.load();
  while (true) {
    if (s & kBusy) return std::nullopt;
    const uint64_t gen = (s >> 1) + 1;
    if (g_state.compare_exchange_weak(s, (gen << 1) | kBusy)) return gen;
  }
}

bool still_current(uint64_t gen) { return g_state.load() == ((gen << 1) | kBusy); }

void end_download(uint64_t gen) {
  uint64_t mine = (gen << 1) | kBusy;
  g_state.compare_exchange_strong(mine, gen << 1);
}

std::string random_prefix() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The name only has to differ between downloads of one folder.
    const auto t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

struct Progress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point start, last_emit;
  std::chrono::milliseconds interval{100};

  void piece(size_t len) {
    downloaded += len;
    const double percentage = total > 0 ? double(downloaded) / double(total) * 100.0 : (downloaded > 0 ? 99.0 : 0.0);
    const auto now = std::chrono::steady_clock::now();
    if (percentage < 100.0 && now - last_emit < interval) return;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    std::string speed = elapsed > 0 ? fmt::format("{:.1f} MB/s", double(downloaded) / elapsed / 1024.0 / 1024.0)
                                    : std::string("计算中...");
    log::info(kLogTarget, "[下载进度] {}% ({} / {} bytes)", percentage, downloaded, total);
    events::emit("update-download-progress",
                 json::compact(rec::encode(DownloadProgress{downloaded, total, percentage, std::move(speed)})));
    last_emit = now;
  }
};

// The package's name as the address gives it: the last segment of the path.
// A signed address carries its credentials in the query (and some in the
// fragment), which must reach neither the file name nor anything that shows
// it. Percent escapes are left as they are, so no "/" can come of them.
std::string name_from_address(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Result<std::string> run_download(const std::string& url, uint64_t gen) {
  log::info(kLogTarget, "[下载更新] 开始下载: {}", mask::loggable_url(url));
  if (has_control_chars(url)) return err("请求下载失败: invalid address: control characters are not allowed");
  const NetSettings settings = net_settings();
  http::Request req;
  req.url = url;
  req.user_agent = "Marlune/" + current_app_version();
  req.timeout = settings.download_timeout;
  req.ca_file = settings.ca_file;

  const std::string dir = updates_dir();
  const std::string name = random_prefix() + "_" + name_from_address(url);
  const std::string path = (std::filesystem::path(dir) / name).string();
  fs::UniqueFd fd;
  Progress progress;
  progress.interval = settings.progress_interval;
  std::optional<std::string> failure;  // set by a callback that stops the transfer

  http::Handlers h;
  h.should_stop = [&] { return !still_current(gen); };
  h.on_head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      failure = "下载失败: HTTP " + http::status_text(head.status);
      return false;
    }
    progress.total = head.content_length.value_or(0);
    log::info(kLogTarget, "[下载更新] 文件大小: {} bytes", progress.total);
    if (auto made = fs::create_dirs(dir, 0700); !made) {
      failure = "创建缓存目录失败: " + made.error();
      return false;
    }
    fd.reset();
    fd.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd.fd < 0) {
      failure = "创建文件失败: " + fs::os_error_text(errno);
      return false;
    }
    progress.start = progress.last_emit = std::chrono::steady_clock::now();
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    if (!still_current(gen)) return false;
    if (auto w = fs::write_all(fd.fd, piece); !w) {
      failure = "写入文件失败: " + w.error();
      return false;
    }
    progress.piece(piece.size());
    return true;
  };

  const http::Outcome out = http::get(req, h);
  // A download that does not complete leaves no partial file behind: it
  // could never be installed, and each attempt would add another.
  auto fail = [&](std::string text) -> Result<std::string> {
    if (fd.fd >= 0) {
      fd.reset();
      ::unlink(path.c_str());
    }
    return err(std::move(text));
  };
  if (failure) return fail(*failure);
  if (out.stage == http::Stage::Stopped && !out.ok) return fail("已取消更新");
  if (!out.ok && !still_current(gen)) return fail("已取消更新");
  if (!out.ok && out.stage == http::Stage::Request) return fail("请求下载失败: " + out.error);
  if (!out.ok) return fail("读取数据失败: " + out.error);
  if (fd.fd < 0) return err("创建文件失败: no response body");
  if (::close(fd.fd) != 0) {
    const int e = errno;
    fd.fd = -1;
    ::unlink(path.c_str());
    return err("写入文件失败: " + fs::os_error_text(e));
  }
  fd.fd = -1;
  log::info(kLogTarget, "[下载更新] 下载完成: {}", path);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  remember_download(ec ? path : canonical.string(), url);
  return path;
}

}  // namespace

void cancel_download() {
  uint64_t s = g_state.load();
  while (!g_state.compare_exchange_weak(s, ((s >> 1) + 1) << 1)) {
  }
}

command::Reply download_update(const command::Args& args) {
  auto url = args.get<std::string>("downloadUrl");
  if (!url) return std::move(url).take_err();
  const auto gen = begin_download();
  if (!gen) return err("已有更新任务在进行中");
  auto r = run_download(*url, *gen);
  end_download(*gen);
  if (!r) return std::move(r).take_err();
  return command::answer_text(*r);
}

}  // namespace marlune::updater
