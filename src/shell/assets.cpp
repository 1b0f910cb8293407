/*
 * Serves the embedded page files. A request path loses its query and fragment, is matched against
 * the generated table, and its Brotli stream is decoded on first use and cached under a mutex for
 * later requests. mime_for picks the content type from the file name's extension.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <mutex>
#include <unordered_map>

namespace marlune::shell {

std::string_view mime_for(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".ico", "image/x-icon"},      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot of the last path segment counts, so "/a.b/c" has no extension and "x.min.js"
  // has ".js".
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& t : kTypes) {
      if (t.ext.size() == ext.size()) {
        bool same = true;
        for (size_t i = 0; i < ext.size() && same; ++i)
          same = (ext[i] | 0x20) == t.ext[i] || ext[i] == t.ext[i];
        if (same) return t.mime;
      }
    }
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const unsigned char> packed, size_t size) {
  std::string out(size, '\0');
  size_t out_size = size;
  auto rc = BrotliDecoderDecompress(packed.size(), packed.data(), &out_size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  // The output buffer has exactly the recorded size, and any other decoded length is refused. For
  // example, size 10 with 9 decoded bytes fails the out_size check.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != size)
    return err("corrupt embedded asset");
  return out;
}

struct AssetStore::Impl {
  std::span<const EmbeddedAsset> table;
  std::mutex mu;
  std::unordered_map<std::string_view, std::shared_ptr<const std::string>> cache;
};

AssetStore::AssetStore(std::span<const EmbeddedAsset> table) : impl_(std::make_unique<Impl>()) {
  impl_->table = table;
}
AssetStore::~AssetStore() = default;

Result<ServedAsset> AssetStore::get(std::string_view request_path) {
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  // An empty path and "/" both serve the index, so "/?x=1" gives "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : impl_->table) {
    if (a.key != path) continue;
    // The lock covers both the lookup and the decoding, so concurrent requests for one file decode
    // it only once.
    std::lock_guard lk(impl_->mu);
    // Cache keys are views into the table's own strings.
    auto& slot = impl_->cache[a.key];
    if (!slot) {
      auto bytes = brotli_decompress(a.brotli, a.size);
      // A failed decode leaves the slot empty, so the next request tries again.
      if (!bytes) return std::move(bytes).take_err();
      slot = std::make_shared<const std::string>(std::move(bytes).value());
    }
    // Requests share the cached bytes through the shared_ptr. The mime comes from the table key,
    // not the request text.
    return ServedAsset{slot, mime_for(a.key)};
  }
  return err("not found: " + std::string(path));
}

}  // namespace marlune::shell
