/*
 * build_zip writes one local header and its data per entry, gathers the matching central records
 * beside them, and then appends the central directory and the end record. Each recorded offset
 * therefore points at the local header built for that entry. BuildEntry fields override values
 * otherwise computed from data, and BuildOptions damages the directory or its entry count, so a
 * test can make a header disagree with the content.
 */
#pragma once
// Builds ZIP archives in memory with any header field forged, for the
// hostile-archive tests of the reader and the import.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlune::zip::testing {

inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Window bits of -15 give raw deflate with no zlib header or checksum, the form ZIP stores; one
  // Z_FINISH call is enough because out is sized from deflateBound.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct BuildEntry {
  std::string name;
  std::string data;  // plain content
  // 8 deflates data and 0 stores it; any other value also stores data as it is, unless raw is
  // given.
  uint16_t method = 8;
  uint16_t flags = 0;
  std::optional<uint32_t> crc{};  // forged CRC-32
  std::optional<uint32_t> size{};  // forged unpacked size
  uint32_t unix_mode = 0100644;
  std::optional<std::string> raw{};  // compressed bytes given as they are
};

struct BuildOptions {
  std::optional<uint16_t> claimed_entries{};
  size_t cut_directory = 0;  // bytes cut from the end of the central directory
};

// Values are written little-endian, as ZIP requires: put16 writes the low byte first and put32 the
// low half first.
inline void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
inline void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

inline std::string build_zip(const std::vector<BuildEntry>& entries, const BuildOptions& o = {}) {
  std::string body, central;
  for (const auto& e : entries) {
    std::string comp = e.raw ? *e.raw : e.method == 8 ? deflate_raw(e.data) : e.data;
    uint32_t crc = e.crc ? *e.crc
                         : static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                         static_cast<uInt>(e.data.size())));
    uint32_t size = e.size ? *e.size : static_cast<uint32_t>(e.data.size());
    uint32_t offset = static_cast<uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, e.flags);
    put16(body, e.method);
    put16(body, 0);
    put16(body, 0x5821);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(comp.size()));
    put32(body, size);
    put16(body, static_cast<uint16_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += comp;
    put32(central, 0x02014b50);
    put16(central, 0x031e);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(comp.size()));
    put32(central, size);
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode goes in the high 16 bits of the external attributes.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  // Offset and size are taken before cut_directory shortens the records, so the end record still
  // claims the full directory.
  uint32_t cd_offset = static_cast<uint32_t>(body.size());
  uint32_t cd_size = static_cast<uint32_t>(central.size());
  central.resize(central.size() - std::min(o.cut_directory, central.size()));
  std::string out = body + central;
  uint16_t n = o.claimed_entries ? *o.claimed_entries : static_cast<uint16_t>(entries.size());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, n);
  put16(out, n);
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace marlune::zip::testing
