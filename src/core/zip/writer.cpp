/*
 * Builds a ZIP archive sequentially on a descriptor. Each add_* call writes a local header with
 * blank CRC and sizes, streams the content through either a plain copy or raw deflate, and then
 * patches those fields in place with pwrite; the entry's details are kept in written_. finish()
 * writes one central record per entry from written_ and then the end record. offset_ tracks every
 * byte written by write_all, and supplies both the local header offsets and the directory start.
 */
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/fs.hpp"
#include "core/zip/zip.hpp"

namespace marlune::zip {
namespace {

// An all-ones 32-bit value means "see ZIP64" to readers, so sizes and offsets must stay strictly
// below it.
constexpr uint64_t kPlainMax = 0xffffffff;  // beyond this the ZIP64 fields would be needed
constexpr size_t kChunk = 64 * 1024;
const char* const kLargeFile = "Large file option has not been set";

// Fields are appended little-endian, low byte first.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// Any byte at or above 0x80 causes the UTF-8 name flag to be set.
bool has_non_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

void to_dos_time(int64_t utc_seconds, uint16_t& dos_time, uint16_t& dos_date) {
  std::tm tm{};
  time_t t = static_cast<time_t>(utc_seconds);
  // DOS dates cover the years 1980 to 2107, so anything outside that range, or a time gmtime_r
  // cannot convert, gets the earliest value.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) {
    dos_time = 0;
    dos_date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are stored halved: 2000-06-15 13:45:30 gives time (13 << 11) | (45 << 5) | 15 = 28079
  // and date (20 << 9) | (6 << 5) | 15 = 10447.
  dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos_date = static_cast<uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Loops over partial writes and retries on EINTR. offset_ grows only by bytes actually written, so
// it stays equal to the archive length.
Status Writer::write_all(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(fs::os_error_text(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset_ += static_cast<uint64_t>(w);
  }
  return {};
}

Status Writer::add_dir(std::string_view name, const Options& options) {
  std::string full(name);
  full += '/';
  // The entry is passed no source, so it is stored with zero sizes and CRC.
  return add_entry(full, kStored, options, options.mode ? options.mode : 040755, nullptr);
}

Status Writer::add_file(std::string_view name, std::string_view data, const Options& options) {
  size_t pos = 0;
  // Hands out successive slices of data on each call and then 0. pos is captured by reference and
  // lives only for this call.
  std::function<Result<size_t>(uint8_t*, size_t)> src = [&](uint8_t* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  };
  return add_entry(name, options.method, options, options.mode ? options.mode : 0100644, &src);
}

Status Writer::add_file_from(std::string_view name, const Source& read, const Options& options) {
  return add_entry(name, options.method, options, options.mode ? options.mode : 0100644, &read);
}

// The local header is written first with the sizes and CRC left blank; they
// are filled in once the content has streamed through, so no entry is ever
// held whole in memory and no data descriptor is needed.
Status Writer::add_entry(std::string_view name, uint16_t method, const Options& options, uint32_t mode,
                         const std::function<Result<size_t>(uint8_t*, size_t)>* source) {
  if (finished_) return err("the archive is already finished");
  if (name.size() > 0xffff) return err("entry name is too long");
  // A local header offset must fit the 32-bit field in the central record.
  if (offset_ >= kPlainMax) return err(kLargeFile);
  // An entry without a source is always stored, whatever the options say.
  Written w{std::string(name), source ? method : uint16_t{kStored}, 0, 0, 0, 0, 0, offset_, mode};
  to_dos_time(options.mtime_utc, w.dos_time, w.dos_date);
  // Bit 11 (0x0800) tells readers that the name is UTF-8.
  uint16_t flags = has_non_ascii(name) ? 0x0800 : 0;
  std::vector<uint8_t> h;
  put32(h, 0x04034b50);
  put16(h, 20);
  put16(h, flags);
  put16(h, w.method);
  put16(h, w.dos_time);
  put16(h, w.dos_date);
  // CRC, compressed size and size are left as zero here; they are the 12 bytes at offset 14 that
  // are patched below.
  put32(h, 0);
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  if (auto st = write_all(h.data(), h.size()); !st) return st;

  if (source) {
    std::vector<uint8_t> in(kChunk), out(kChunk);
    z_stream z{};
    // Window bits of -15 ask zlib for raw deflate without its own header or trailer, which is the
    // form a ZIP entry holds.
    bool deflating = w.method == kDeflate;
    if (deflating && deflateInit2(&z, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return err("cannot start the deflate encoder");
    // Releases the deflate state on every return path, but only if it was initialised.
    struct End {
      z_stream* z;
      bool on;
      ~End() {
        if (on) deflateEnd(z);
      }
    } end{&z, deflating};
    uLong crc = ::crc32(0, nullptr, 0);
    for (bool last = false; !last;) {
      auto got = (*source)(in.data(), in.size());
      if (!got) return std::move(got).take_err();
      // A zero-length read marks the last round, which still runs so that Z_FINISH can flush the
      // encoder.
      last = (*got == 0);
      w.size += *got;
      // Refused as soon as the plain size would reach the all-ones marker.
      if (w.size >= kPlainMax) return err(kLargeFile);
      crc = ::crc32(crc, in.data(), static_cast<uInt>(*got));
      if (!deflating) {
        if (auto st = write_all(in.data(), *got); !st) return st;
        w.csize += *got;
        continue;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(*got);
      // A completely filled output buffer may mean more output is pending, so deflate runs again
      // until it leaves room.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        size_t n = out.size() - z.avail_out;
        if (auto st = write_all(out.data(), n); !st) return st;
        w.csize += n;
      } while (z.avail_out == 0);
    }
    if (w.csize >= kPlainMax) return err(kLargeFile);
    w.crc = static_cast<uint32_t>(crc);
    std::vector<uint8_t> patch;
    put32(patch, w.crc);
    put32(patch, static_cast<uint32_t>(w.csize));
    put32(patch, static_cast<uint32_t>(w.size));
    // pwrite does not move the descriptor's offset, so later writes still append at the end.
    if (::pwrite(fd_, patch.data(), patch.size(), static_cast<off_t>(w.offset + 14)) != 12)
      return err(fs::os_error_text(errno));
  }
  written_.push_back(std::move(w));
  return {};
}

Status Writer::finish() {
  if (finished_) return err("the archive is already finished");
  // Set before anything is written, so even a failed finish refuses further entries and calls.
  finished_ = true;
  // The entry counts in the end record are 16-bit fields.
  if (written_.size() > 0xffff) return err(kLargeFile);
  uint64_t cd_start = offset_;
  std::vector<uint8_t> b;
  for (const Written& w : written_) {
    b.clear();
    put32(b, 0x02014b50);
    put16(b, (3 << 8) | 20);  // made on Unix, so the modes below are read
    put16(b, 20);
    put16(b, has_non_ascii(w.name) ? 0x0800 : 0);
    put16(b, w.method);
    put16(b, w.dos_time);
    put16(b, w.dos_date);
    put32(b, w.crc);
    put32(b, static_cast<uint32_t>(w.csize));
    put32(b, static_cast<uint32_t>(w.size));
    put16(b, static_cast<uint16_t>(w.name.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    bool dir = !w.name.empty() && w.name.back() == '/';
    // The Unix mode goes in the upper 16 bits; 0x10 is the DOS directory attribute, set for names
    // ending in "/".
    put32(b, (w.mode << 16) | (dir ? 0x10 : 0));
    put32(b, static_cast<uint32_t>(w.offset));
    b.insert(b.end(), w.name.begin(), w.name.end());
    if (auto st = write_all(b.data(), b.size()); !st) return st;
  }
  uint64_t cd_size = offset_ - cd_start;
  // The directory's offset and size must both fit their 32-bit fields in the end record.
  if (cd_start >= kPlainMax || cd_size >= kPlainMax) return err(kLargeFile);
  b.clear();
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  // Disk numbers are 0 and both counts are the same, since the archive is always a single disk.
  put16(b, static_cast<uint16_t>(written_.size()));
  put16(b, static_cast<uint16_t>(written_.size()));
  put32(b, static_cast<uint32_t>(cd_size));
  put32(b, static_cast<uint32_t>(cd_start));
  put16(b, 0);
  return write_all(b.data(), b.size());
}

}  // namespace marlune::zip
