#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace marlune::shell {
namespace {

std::vector<unsigned char> pack(std::string_view s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

TEST(Assets, ServesDecompressedBytesWithTheirType) {
  const std::string html = "<!doctype html><div id=root></div>";
  const std::string js = std::string(5000, 'x') + "export const a = 1;";
  auto html_packed = pack(html), js_packed = pack(js);
  const EmbeddedAsset table[] = {
      {"/index.html", html_packed, html.size()},
      {"/assets/index-ab12cd34.js", js_packed, js.size()},
  };
  AssetStore store(table);
  struct Case {
    std::string_view request;
    const std::string* body;
    std::string_view mime;
  };
  const Case cases[] = {
      {"/index.html", &html, "text/html"},
      {"/", &html, "text/html"},
      {"", &html, "text/html"},
      {"/assets/index-ab12cd34.js?v=1", &js, "text/javascript"},
      {"/assets/index-ab12cd34.js", &js, "text/javascript"},
      {"/missing.css", nullptr, ""},
      {"/assets/../index.html", nullptr, ""},
      {"/INDEX.HTML", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = store.get(c.request);
    if (!c.body) {
      ASSERT_FALSE(r.ok()) << c.request;
      EXPECT_EQ(r.error().rfind("not found: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.request;
    EXPECT_EQ(*r->bytes, *c.body);
    EXPECT_EQ(r->mime, c.mime);
  }
}

TEST(Assets, CorruptStreamIsAnErrorNotACrash) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  const EmbeddedAsset table[] = {{"/index.html", junk, 100}};
  AssetStore store(table);
  EXPECT_FALSE(store.get("/index.html").ok());
}

TEST(Assets, MediaTypesByExtension) {
  struct Case {
    std::string_view path, mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},   {"/a/b.js", "text/javascript"},    {"/x.css", "text/css"},
      {"/vrel.svg", "image/svg+xml"}, {"/i.PNG", "image/png"},           {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.path), c.mime) << c.path;
}

// The table of this build holds exactly the front-end build's files.
TEST(Assets, EmbeddedTableMatchesTheFrontEndBuild) {
  namespace fs = std::filesystem;
  const fs::path dist = MARLUNE_DIST_DIR;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) ++files;
  auto table = embedded_assets();
  EXPECT_EQ(table.size(), files);
  bool has_index = false;
  for (const auto& a : table) {
    has_index = has_index || a.key == "/index.html";
    auto bytes = brotli_decompress(a.brotli, a.size);
    ASSERT_TRUE(bytes.ok()) << a.key;
    std::ifstream in(dist / std::string(a.key.substr(1)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(*bytes, ss.str()) << a.key;
  }
  EXPECT_TRUE(has_index);
}

}  // namespace
}  // namespace marlune::shell
