#pragma once
// The page's files, Brotli-compressed at build time into a generated table
// and decompressed here on request (WebKit does not decode a "br" encoding on
// a custom scheme, so the shell has to).
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::shell {

struct EmbeddedAsset {
  std::string_view key;                   // "/index.html", "/assets/index-1a2b3c4d.js"
  std::span<const unsigned char> brotli;  // one Brotli stream
  size_t size;                            // bytes when decompressed
};

// The generated table of this build (src/shell/tools/embed_assets.cpp).
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::shared_ptr<const std::string> bytes;
  std::string_view mime;
};

// Media type registered for a file name's extension; unknown extensions are
// served as bytes.
std::string_view mime_for(std::string_view path);

// Looks a request path up in a table and serves it decompressed. Decompressed
// files are kept, since the page asks for the same few files on every load.
class AssetStore {
 public:
  explicit AssetStore(std::span<const EmbeddedAsset> table);
  ~AssetStore();
  AssetStore(const AssetStore&) = delete;
  AssetStore& operator=(const AssetStore&) = delete;

  // "/" stands for "/index.html". A query or fragment is not part of the
  // path. An unknown path is an error ("not found: <path>"), served as 404.
  Result<ServedAsset> get(std::string_view request_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one Brotli stream of a known size.
Result<std::string> brotli_decompress(std::span<const unsigned char> packed, size_t size);

}  // namespace marlune::shell
