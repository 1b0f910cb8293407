/*
 * Tests the updater's download command against a local release server that is shared by the whole
 * suite. Each test maps URL paths to served bodies and to behaviours such as throttling, a missing
 * length, stalls or short bodies. It then checks the returned file path, the progress events and
 * the error texts. It also checks that a busy flag allows only one download at a time and that
 * cancelling or failing removes the partial file but keeps the updates folder. Because the server
 * outlives each test, request counts are read as a baseline before a test waits for them to grow.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/release_server.hpp"
#include "commands/updater/updater.hpp"
#include "core/log.hpp"
#include "unit/commands/updater/updater_env.hpp"

namespace marlune::updater {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DownloadTest : public testing::UpdaterEnv {
 protected:
  // One server serves every test in the suite, so its routes, files and request log carry over
  // from test to test.
  static void SetUpTestSuite() { server_ = new testing::ReleaseServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    UpdaterEnv::SetUp();
    ASSERT_TRUE(server_->ready());
    // The body is a repeating byte pattern with period 251, not zeros, so a chunk written at the
    // wrong offset changes the comparison. For example, byte 9 is 279 % 251 = 28.
    blob_ = std::string(400'000, '\0');
    for (size_t i = 0; i < blob_.size(); ++i) blob_[i] = char(i * 31 % 251);
    server_->file("pkg.bin", blob_);
  }
  command::Reply download(const std::string& url) {
    return call(download_update, "download_update", {{"downloadUrl", url}});
  }
  // Keeps only progress payloads, so waits and counts ignore any other events the command emits.
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : events())
      if (e.name == "update-download-progress") out.push_back(e.payload);
    return out;
  }
  std::string updates() const { return home_ + "/.brimhold/updates"; }
  size_t files_in_updates() const {
    std::error_code ec;
    // Uses the error_code overload so that a folder which was never made counts as zero files
    // instead of throwing.
    if (!std::filesystem::exists(updates(), ec)) return 0;
    return size_t(std::distance(std::filesystem::directory_iterator(updates()), {}));
  }
  // How often the server has been asked for `path`. Once the count grows,
  // the download asking for it is under way, its busy flag set.
  size_t requests_for(const std::string& path) const {
    // The log covers the whole suite, so callers compare against a count taken before they start a
    // download.
    size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == path) ++n;
    return n;
  }

  static testing::ReleaseServer* server_;
  std::string blob_;
};
// Defines the static member declared in the fixture.
testing::ReleaseServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, KnownLengthEndsAt100WithEventsSpacedOut) {
  server_->routes({{"/dl/Marlune_2.0.0_amd64.AppImage", {{"file", "pkg.bin"}, {"rate", 800'000}}}});
  auto r = download(server_->base() + "/dl/Marlune_2.0.0_amd64.AppImage");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string path = json::parse(*r).get<std::string>();
  // Saved names are an 8-character random prefix, an underscore, then the URL's last path segment,
  // so 9 extra characters in all.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), updates());
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(name.size(), 9 + std::string("Marlune_2.0.0_amd64.AppImage").size());
  EXPECT_EQ(name.substr(8), "_Marlune_2.0.0_amd64.AppImage");
  EXPECT_EQ(testing::read_text(path), blob_);

  const auto evs = events();
  ASSERT_GE(evs.size(), 3u);
  // Starts at i = 1 and stops before the last index, so only gaps between consecutive non-final
  // events must be at least 90ms. The final 100% event may follow sooner.
  for (size_t i = 1; i + 1 < evs.size(); ++i) EXPECT_GE(evs[i].at - evs[i - 1].at, 90ms);
  const json last = evs.back().payload;
  EXPECT_EQ(last["percentage"], 100.0);
  // With a known length, the last event reports downloaded and total equal to the 400000-byte
  // body.
  EXPECT_EQ(last["downloaded"], blob_.size());
  EXPECT_EQ(last["total"], blob_.size());
  EXPECT_NE(last["speed"].get<std::string>().find(" MB/s"), std::string::npos);
}

// A signed address carries its credentials in the query: the file is named
// after the last segment of the path alone, so they reach no file name, log
// line or error text.
TEST_F(DownloadTest, FileIsNamedAfterThePathWithoutQueryOrFragment) {
  // Each route body differs, so a request that reached the wrong route would be visible in the
  // saved content.
  server_->routes({{"/dl/Marlune_9.0.0_amd64.AppImage", {{"body", "signed"}}},
                   {"/dl/", {{"body", "bare"}}},
                   {"/dl/a..b.deb", {{"body", "dots"}}},
                   {"/dl/Marlune%2F..%2Fx.deb", {{"body", "encoded"}}}});
  struct Case {
    const char* name;
    std::string url;
    std::string file;  // the name after the random prefix and "_"
  };
  const std::string base = server_->base();
  const Case cases[] = {
      {"signed address", base + "/dl/Marlune_9.0.0_amd64.AppImage?Credential=KEYID42&Signature=Sig0123abc",
       "Marlune_9.0.0_amd64.AppImage"},
      {"fragment", base + "/dl/Marlune_9.0.0_amd64.AppImage#Signature=Sig0123abc", "Marlune_9.0.0_amd64.AppImage"},
      {"query holding a slash", base + "/dl/Marlune_9.0.0_amd64.AppImage?next=/Signature/Sig0123abc",
       "Marlune_9.0.0_amd64.AppImage"},
      {"fragment holding a question mark", base + "/dl/Marlune_9.0.0_amd64.AppImage#a?Signature=Sig0123abc",
       "Marlune_9.0.0_amd64.AppImage"},
      {"path ending in a slash", base + "/dl/?Signature=Sig0123abc", ""},
      {"dots inside a name", base + "/dl/a..b.deb", "a..b.deb"},
      {"encoded slashes stay encoded", base + "/dl/Marlune%2F..%2Fx.deb", "Marlune%2F..%2Fx.deb"},
  };
  std::vector<std::string> lines;
  // Every log line at debug level is captured, so the test can later assert that no signature text
  // leaked into the log.
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("debug", "never", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder on each pass so that files_in_updates counts only this case's file.
    std::filesystem::remove_all(updates());
    auto r = download(c.url);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string path = json::parse(*r).get<std::string>();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), updates());
    const std::string name = std::filesystem::path(path).filename().string();
    ASSERT_EQ(name.size(), 9 + c.file.size()) << name;
    EXPECT_EQ(name.substr(8), "_" + c.file);
    EXPECT_EQ(files_in_updates(), 1u);
  }
  // An address the client cannot parse names no credential in its error.
  auto bad = download("https://exa mple.com/Marlune_9.0.0_amd64.AppImage?Signature=Sig0123abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find("Sig0123abc"), std::string::npos) << bad.error();
  // Restores the default sink and level before checking the captured lines, so the assertions run
  // after logging has stopped.
  log::set_sink(nullptr);
  log::init("", "never", false);
  for (const std::string& line : lines) EXPECT_EQ(line.find("Sig0123abc"), std::string::npos) << line;
}

TEST_F(DownloadTest, FastPieceThatCompletesTheTotalIsAlwaysEmitted) {
  server_->routes({{"/dl/small.AppImage", {{"body", "tiny"}}}});
  ASSERT_TRUE(download(server_->base() + "/dl/small.AppImage").ok());
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  // Compares the raw text so that key order and the 100.0 formatting are fixed. Speed is copied
  // from the payload because its value varies.
  EXPECT_EQ(evs[0].raw, R"({"downloaded":4,"total":4,"percentage":100.0,"speed":)" + evs[0].payload["speed"].dump() + "}");
}

TEST_F(DownloadTest, WithoutLengthShows99AndNever100) {
  server_->routes({{"/dl/nolen.AppImage", {{"file", "pkg.bin"}, {"no_length", true}, {"rate", 1'000'000}}}});
  ASSERT_TRUE(download(server_->base() + "/dl/nolen.AppImage").ok());
  auto p = progress();
  ASSERT_FALSE(p.empty());
  for (const json& e : p) {
    // Without a length header the total is reported as 0 and the percentage is held at 99.0 in
    // every event, including the last.
    EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(e["percentage"], 99.0);
  }
}

TEST_F(DownloadTest, FailuresAnswerTheirStepText) {
  server_->routes({
      {"/dl/missing", {{"status", 404}, {"body", "no"}}},
      {"/dl/short", {{"file", "pkg.bin"}, {"length", 500'000}}},
      {"/dl/to-http", {{"location", server_->base() + "/dl/short"}}},
  });
  struct Case {
    const char* name;
    std::string url;
    std::string error_prefix;
    bool folder_made;
  };
  // folder_made is true only when the failure happens while reading the body. Failures at the
  // request step end before the updates folder is created.
  const Case cases[] = {
      {"404", server_->base() + "/dl/missing", "下载失败: HTTP 404 Not Found", false},
      {"redirect to plain http", server_->base() + "/dl/to-http", "请求下载失败: ", false},
      {"http off loopback", "http://example.com/x.AppImage", "请求下载失败: ", false},
      {"https with an untrusted certificate", server_->tls_base() + "/dl/short", "请求下载失败: ", false},
      {"body shorter than announced", server_->base() + "/dl/short", "读取数据失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(updates());
    auto r = download(c.url);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix, because the text after the step label depends on
    // the client library.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(std::filesystem::exists(updates()), c.folder_made);
    EXPECT_EQ(files_in_updates(), 0u);
    // The flag is clear again: a new download may start.
    EXPECT_NE(download(server_->base() + "/dl/missing").error(), "已有更新任务在进行中");
  }
}

TEST_F(DownloadTest, TimeLimitEndsAStalledTransfer) {
  NetSettings s = net_settings();
  // The server stops sending after 1000 bytes. With a 600ms limit the transfer fails at the read
  // step instead of hanging.
  s.download_timeout = 600ms;
  set_net_settings_for_tests(s);
  server_->routes({{"/dl/stall.AppImage", {{"file", "pkg.bin"}, {"stall_after", 1000}}}});
  auto r = download(server_->base() + "/dl/stall.AppImage");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("读取数据失败: ", 0), 0u) << r.error();
  // The partial file goes with it.
  EXPECT_TRUE(std::filesystem::is_directory(updates()));
  EXPECT_EQ(files_in_updates(), 0u);
}

// Whatever ends a download before its last byte, the partial file goes; the
// folder stays.
TEST_F(DownloadTest, CancelledOrFailedDownloadsLeaveNoPartialFile) {
  server_->routes({{"/dl/slow.AppImage", {{"file", "pkg.bin"}, {"rate", 200'000}}},
                   {"/dl/cut.AppImage", {{"file", "pkg.bin"}, {"length", 900'000}}},
                   {"/dl/ok.AppImage", {{"file", "pkg.bin"}}}});
  struct Case {
    const char* name;
    const char* path;
    bool cancel_after_first_event;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"cancelled mid-way", "/dl/slow.AppImage", true, "已取消更新"},
      {"transfer cut short", "/dl/cut.AppImage", false, "读取数据失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(updates());
    // Takes a baseline because progress() returns every event the fixture has recorded, including
    // those from earlier cases.
    const size_t events_before = progress().size();
    // Runs on another thread so the test can watch the folder and cancel while the transfer is
    // still going.
    auto running = std::async(std::launch::async, [&] { return download(server_->base() + c.path); });
    if (c.cancel_after_first_event) {
      // Bytes are on disk once an event reports them.
      ASSERT_TRUE(testing::wait_until([&] { return progress().size() > events_before; }));
      // During the transfer, the partial file is the only entry in the folder.
      EXPECT_EQ(files_in_updates(), 1u);
      ASSERT_TRUE(call(cancel_update, "cancel_update").ok());
    }
    auto r = running.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_TRUE(std::filesystem::is_directory(updates()));
    EXPECT_EQ(files_in_updates(), 0u);
  }
  // A completed download keeps its file.
  ASSERT_TRUE(download(server_->base() + "/dl/ok.AppImage").ok());
  EXPECT_EQ(files_in_updates(), 1u);
}

TEST_F(DownloadTest, SecondDownloadIsRefusedAndCancelStopsAStall) {
  server_->routes({{"/dl/stall.AppImage", {{"file", "pkg.bin"}, {"stall_after", 1000}}},
                   {"/dl/ok.AppImage", {{"file", "pkg.bin"}}}});
  // The server's request log is shared, so the wait below looks for growth past this count and not
  // for any request at all.
  const size_t asked = requests_for("/dl/stall.AppImage");
  auto first = std::async(std::launch::async, [&] { return download(server_->base() + "/dl/stall.AppImage"); });
  ASSERT_TRUE(testing::wait_until([&] { return requests_for("/dl/stall.AppImage") > asked; }));
  // Sent while the first download holds the flag, so it is refused with the busy text before any
  // request.
  auto second = download(server_->base() + "/dl/ok.AppImage");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "已有更新任务在进行中");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(cancel_update, "cancel_update").ok());
  auto r = first.get();
  // Cancel must end a stalled transfer promptly; a 2s bound leaves room on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消更新");
  // After the cancelled download returns, the flag is clear and a normal download succeeds.
  EXPECT_TRUE(download(server_->base() + "/dl/ok.AppImage").ok());
}

TEST_F(DownloadTest, CancelledDownloadLeavesTheNextOnesFlagAlone) {
  // The first download stalls; after the cancel a second one starts at once,
  // likely before the first has noticed. The first must still stop, and its
  // end must not clear the second one's flag. Both stall, so neither can end
  // on its own while the test looks at the flag, however loaded the machine.
  server_->routes({{"/dl/stall.AppImage", {{"file", "pkg.bin"}, {"stall_after", 1000}}},
                   {"/dl/stall2.AppImage", {{"file", "pkg.bin"}, {"stall_after", 1000}}},
                   {"/dl/ok.AppImage", {{"file", "pkg.bin"}}}});
  // Both paths use baselines so each wait can tell its own download's request apart from earlier
  // tests' requests.
  const size_t asked_first = requests_for("/dl/stall.AppImage");
  const size_t asked_second = requests_for("/dl/stall2.AppImage");
  auto first = std::async(std::launch::async, [&] { return download(server_->base() + "/dl/stall.AppImage"); });
  ASSERT_TRUE(testing::wait_until([&] { return requests_for("/dl/stall.AppImage") > asked_first; }));
  ASSERT_TRUE(call(cancel_update, "cancel_update").ok());
  auto second = std::async(std::launch::async, [&] { return download(server_->base() + "/dl/stall2.AppImage"); });
  // The second sets its flag before it asks the server.
  ASSERT_TRUE(testing::wait_until([&] { return requests_for("/dl/stall2.AppImage") > asked_second; }));
  // The first download ends with the cancellation text even though the second download has already
  // set the flag.
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "已取消更新");
  // The second still holds the flag.
  auto third = download(server_->base() + "/dl/ok.AppImage");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "已有更新任务在进行中");
  // This cancel reaches the second download, which is still stalled.
  ASSERT_TRUE(call(cancel_update, "cancel_update").ok());
  auto r2 = second.get();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "已取消更新");
  // Once the second has ended, the flag is clear.
  auto last = download(server_->base() + "/dl/ok.AppImage");
  EXPECT_TRUE(last.ok()) << last.error();
}

}  // namespace
}  // namespace marlune::updater
