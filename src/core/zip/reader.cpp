/*
 * Reads ZIP archives through an abstract random-access input and writes new ones to a descriptor.
 * Reader::open locates the end-of-central-directory record (and the ZIP64 record when a locator
 * precedes it), reads the whole central directory into memory and parses it into Entry values
 * whose local offsets are corrected for any leading data. open_entry then checks the local header,
 * builds a pull callback over the entry's compressed byte range and wraps the method's decoder in
 * EntryReaderImpl. EntryReaderImpl checks the size and CRC-32 and counts bytes against a total
 * that every reader from the same Reader shares.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/zip/decoders.hpp"
#include "core/zip/zip.hpp"

namespace marlune::zip {

// Whole mebibytes print in MiB and anything else prints in bytes, so 512 << 20 gives "512 MiB" and
// 1000 gives "1000 bytes".
std::string limit_text(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string invalid(std::string_view what) { return fmt::format("invalid Zip archive: {}", what); }
std::string unsupported(std::string_view what) { return fmt::format("unsupported Zip archive: {}", what); }
std::string io_error(std::string_view what) { return fmt::format("i/o error: {}", what); }

// A high byte of 3 in version_made_by marks a Unix origin, and the mode then sits in the upper 16
// bits of the external attributes.
uint32_t Entry::unix_mode() const {
  return (version_made_by >> 8) == 3 ? (external_attributes >> 16) : 0;
}

namespace {

// Each signature is the first four bytes of its record read little-endian; comparing with le32
// avoids any dependence on host byte order.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEocdSize = 22;
// A comment's length field is 16 bits, so the end record starts no more than kEocdSize +
// kMaxComment bytes before the end of the file.
constexpr size_t kMaxComment = 0xffff;

// Assembles little-endian values byte by byte, so unaligned pointers into a buffer can be read
// directly.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Holds the descriptor and the size taken by file_input, and never closes the descriptor.
class FileInput : public Input {
 public:
  FileInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  // pread may return fewer bytes than asked, so this loops until n bytes are read or end of file
  // is reached; EINTR retries, and any other error becomes an "i/o error" text.
  Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return err(io_error(fs::os_error_text(errno)));
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_;
};

// The string_view is not copied, so the bytes must outlive this input.
class MemoryInput : public Input {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    // An offset at or past the end gives 0 rather than an error, which matches FileInput at end of
    // file.
    if (offset >= bytes_.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    if (k == 0) return k;
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
  }

 private:
  std::string_view bytes_;
};

// Reads exactly n bytes or fails; a short read means the archive ends early.
Status read_exact(Input& in, uint64_t offset, uint8_t* buf, size_t n, std::string_view what) {
  // An empty read succeeds without touching the input.
  if (n == 0) return {};
  auto got = in.read_at(offset, buf, n);
  if (!got) return std::move(got).take_err();
  // A shorter answer means the archive ends early, and `what` names the structure that was cut
  // off.
  if (*got < n) return err(invalid(fmt::format("{} is truncated", what)));
  return {};
}

// Values from the plain end record, or from the ZIP64 record when there is one.
struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end_record = 0;  // where the record naming the directory begins
};

// Finds the end-of-central-directory record, scanning back over a comment.
Result<Directory> find_directory(Input& in) {
  uint64_t size = in.size();
  if (size < kEocdSize) return err(invalid("no end of central directory record"));
  // Reads the whole possible span at once, or the whole file when it is smaller.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEocdSize + kMaxComment));
  std::vector<uint8_t> tail(tail_len);
  uint64_t tail_at = size - tail_len;
  if (auto st = read_exact(in, tail_at, tail.data(), tail_len, "end of central directory"); !st)
    return std::move(st).take_err();
  // Scans from the last position where a full record fits back to the start, so the match nearest
  // the end wins; for a 100-byte file, i runs from 78 down to 0.
  for (size_t i = tail_len - kEocdSize + 1; i-- > 0;) {
    const uint8_t* p = tail.data() + i;
    if (le32(p) != kEocdSig) continue;
    // A signature whose stated comment would run past the bytes read is a false match, for example
    // bytes inside another comment, and the scan goes on.
    if (i + kEocdSize + le16(p + 20) > tail_len) continue;
    Directory d;
    uint16_t disk = le16(p + 4), dir_disk = le16(p + 6);
    d.entries = le16(p + 10);
    d.size = le32(p + 12);
    d.offset = le32(p + 16);
    d.end_record = tail_at + i;
    bool zip64 = false;
    // A ZIP64 locator, when present, is the 20 bytes just before the end record; the record it
    // points to is at locator offset 8.
    if (d.end_record >= 20) {
      uint8_t loc[20];
      if (auto st = read_exact(in, d.end_record - 20, loc, 20, "ZIP64 locator"); !st) return std::move(st).take_err();
      zip64 = le32(loc) == kZip64LocatorSig;
      if (zip64) {
        uint64_t rec_at = le64(loc + 8);
        uint8_t rec[56];
        // The record's stated place may be shifted by data in front of the
        // archive; it always sits right before the locator when unshifted.
        if (rec_at + 56 > d.end_record - 20) return err(invalid("ZIP64 end of central directory is misplaced"));
        if (auto st = read_exact(in, rec_at, rec, 56, "ZIP64 end of central directory"); !st) return std::move(st).take_err();
        if (le32(rec) != kZip64EocdSig) return err(invalid("ZIP64 end of central directory is missing"));
        // Disk numbers are 32-bit here and are clamped to 0xffff so the single-disk check below
        // can treat both forms alike.
        disk = static_cast<uint16_t>(std::min<uint32_t>(le32(rec + 16), 0xffff));
        dir_disk = static_cast<uint16_t>(std::min<uint32_t>(le32(rec + 20), 0xffff));
        d.entries = le64(rec + 32);
        d.size = le64(rec + 40);
        d.offset = le64(rec + 48);
        // From here the ZIP64 record stands as the end record, so Reader::open measures the
        // directory's end and any shift from it.
        d.end_record = rec_at;
      }
    }
    // Only a single-disk archive passes; the plain fields may hold 0xffff when ZIP64 carries the
    // real values.
    if (disk != dir_disk || (disk != 0 && disk != 0xffff)) return err(unsupported("multi-disk archives"));
    return d;
  }
  return err(invalid("no end of central directory record"));
}

// Fills in the 64-bit values the extra field carries for fields set to all ones.
Status read_zip64_extra(const uint8_t* p, size_t len, Entry& e, bool need_size, bool need_csize,
                        bool need_offset) {
  // Walks the extra field as blocks of id, length and data, and only block 0x0001 is used.
  while (len >= 4) {
    uint16_t id = le16(p), n = le16(p + 2);
    // A block that claims more bytes than remain ends the walk, and the check below then decides
    // the result.
    if (n > len - 4) break;
    if (id == 0x0001) {
      const uint8_t* q = p + 4;
      size_t left = n;
      // The 64-bit values appear only for fields whose plain value was all ones, in the order
      // size, compressed size, offset, so each one that is needed takes the next 8 bytes.
      auto take = [&](uint64_t& v) -> bool {
        if (left < 8) return false;
        v = le64(q);
        q += 8;
        left -= 8;
        return true;
      };
      if (need_size && !take(e.size)) break;
      if (need_csize && !take(e.compressed_size)) break;
      if (need_offset && !take(e.local_offset)) break;
      return {};
    }
    p += 4 + n;
    len -= 4 + n;
  }
  // The walk ended without a usable block, which is an error only if some value was actually
  // needed.
  if (need_size || need_csize || need_offset) return err(invalid("ZIP64 extra field is missing or short"));
  return {};
}

// Each record is a fixed 46-byte part followed by a name, an extra field and a comment. pos never
// passes cd.size(), so the unsigned subtractions below cannot wrap.
Status parse_directory(const std::vector<uint8_t>& cd, uint64_t count, std::vector<Entry>& out) {
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < 46) return err(invalid("central directory is truncated"));
    const uint8_t* p = cd.data() + pos;
    if (le32(p) != kCentralSig) return err(invalid("central directory entry signature is wrong"));
    Entry e;
    e.version_made_by = le16(p + 4);
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.dos_time = le16(p + 12);
    e.dos_date = le16(p + 14);
    e.crc32 = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.size = le32(p + 24);
    size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    e.external_attributes = le32(p + 38);
    e.local_offset = le32(p + 42);
    // Checks that the three variable parts fit before any of them is read.
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len)
      return err(invalid("central directory is truncated"));
    e.name.assign(reinterpret_cast<const char*>(p + 46), name_len);
    // The all-ones values in the 32-bit fields decide which ZIP64 values must be present.
    if (auto st = read_zip64_extra(p + 46 + name_len, extra_len, e, e.size == 0xffffffff,
                                   e.compressed_size == 0xffffffff, e.local_offset == 0xffffffff);
        !st)
      return st;
    out.push_back(std::move(e));
    // The comment is skipped, and its length only moves pos to the next record.
    pos += 46 + name_len + extra_len + comment_len;
  }
  return {};
}

// The decoder's output is checked against the entry's recorded size and CRC-32. Data is counted
// into the total that is shared across the Reader before it is returned to the caller.
class EntryReaderImpl : public EntryReader {
 public:
  EntryReaderImpl(const Entry& e, std::unique_ptr<detail::Decoder> d, std::shared_ptr<uint64_t> total,
                  uint64_t limit)
      : entry_(e), decoder_(std::move(d)), total_(std::move(total)), limit_(limit) {}

  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    // Asking for one byte past the recorded size catches an entry that runs
    // longer without unpacking much more of it.
    uint64_t room = entry_.size - produced_;
    // When fewer than n bytes remain, one extra byte is requested: with size 100, 100 bytes
    // produced and n = 4096, ask is 1, and any byte that arrives pushes produced_ to 101 and
    // fails.
    size_t ask = room < n ? static_cast<size_t>(room) + 1 : n;
    auto got = decoder_->read(buf, ask);
    if (!got) return got;
    // A size or CRC mismatch is reported only at the end of the decoder's output. Once done_ is
    // set, every later call returns 0.
    if (*got == 0) {
      if (produced_ != entry_.size) return err(invalid("entry is shorter than its recorded size"));
      if (crc_ != entry_.crc32) return Err{"Invalid checksum"};
      done_ = true;
      return size_t{0};
    }
    produced_ += *got;
    if (produced_ > entry_.size) return err(invalid("entry is larger than its recorded size"));
    *total_ += *got;
    // The total counts every entry opened through the same Reader, so splitting output across
    // entries does not get around max_total_size.
    if (*total_ > limit_) return err(unsupported(fmt::format("unpacks to more than {}", limit_text(limit_))));
    // The CRC is computed over the decompressed bytes that are returned, and it starts from 0 as
    // zlib's crc32 expects.
    crc_ = static_cast<uint32_t>(::crc32(crc_, buf, static_cast<uInt>(*got)));
    return got;
  }

 private:
  Entry entry_;
  std::unique_ptr<detail::Decoder> decoder_;
  // Shared with Reader::unpacked_, which unpacked_so_far() reports.
  std::shared_ptr<uint64_t> total_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
};

}  // namespace

// Rejects the name on the first ".." part. Empty parts and "." parts are dropped, and the rest are
// joined with "/", so "a/./b\\c/" becomes "a/b/c".
std::optional<std::string> enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    return std::nullopt;
  std::string out;
  size_t start = 0;
  // Using <= handles the piece after the last separator, including an empty one.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  // A name made only of separators and "." parts, such as "./", leaves nothing to write to.
  if (out.empty()) return std::nullopt;
  return out;
}

// The size is captured once by fstat, and reads past it are neither expected nor bounded here.
Result<std::unique_ptr<Input>> file_input(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(io_error(fs::os_error_text(errno)));
  return std::unique_ptr<Input>(std::make_unique<FileInput>(fd, static_cast<uint64_t>(st.st_size)));
}

std::unique_ptr<Input> memory_input(std::string_view bytes) { return std::make_unique<MemoryInput>(bytes); }

Result<Reader> Reader::open(Input& input, Limits limits) {
  auto dir = find_directory(input);
  if (!dir) return std::move(dir).take_err();
  if (dir->entries > limits.max_entries)
    return err(unsupported(fmt::format("more than {} entries", limits.max_entries)));
  if (dir->size > limits.max_directory_size)
    return err(unsupported(fmt::format("central directory larger than {}", limit_text(limits.max_directory_size))));
  // Data in front of the archive (a self-extracting stub) shifts every
  // offset by the same amount; the directory ends where its end record starts.
  if (dir->size > dir->end_record || dir->offset > dir->end_record - dir->size)
    return err(invalid("central directory is truncated"));
  // Any leading data moves all stored offsets by the same amount: with the end record at 6300, a
  // directory size of 300 and a stated offset of 5000, the shift is 1000. The check above keeps
  // this subtraction from wrapping.
  uint64_t shift = dir->end_record - dir->size - dir->offset;
  // Each record takes at least 46 bytes, so a larger count cannot be genuine; this is checked
  // before reserve is asked to allocate space for it.
  if (dir->entries > dir->size / 46) return err(invalid("central directory is truncated"));
  std::vector<uint8_t> cd(static_cast<size_t>(dir->size));
  if (auto st = read_exact(input, dir->offset + shift, cd.data(), cd.size(), "central directory"); !st)
    return std::move(st).take_err();
  Reader r(input, limits);
  r.entries_.reserve(static_cast<size_t>(dir->entries));
  if (auto st = parse_directory(cd, dir->entries, r.entries_); !st) return std::move(st).take_err();
  for (Entry& e : r.entries_) {
    // Guards the addition below against 64-bit overflow.
    if (e.local_offset > UINT64_MAX - shift) return err(invalid("entry offset is out of range"));
    e.local_offset += shift;
  }
  return r;
}

Result<std::unique_ptr<EntryReader>> Reader::open_entry(size_t index) {
  if (index >= entries_.size()) return err(invalid("no such entry"));
  const Entry& e = entries_[index];
  // Encryption and the method are checked before any entry data is read.
  if (e.encrypted()) return err(unsupported("Password required to decrypt file"));
  switch (e.method) {
    case kStored: case kDeflate: case kDeflate64: case kBzip2: case kLzma: case kZstd: case kXz: break;
    default: return err(unsupported("Compression method not supported"));
  }
  uint8_t local[30];
  if (e.local_offset > input_->size()) return err(invalid("entry offset is past the end of the archive"));
  if (auto st = read_exact(*input_, e.local_offset, local, 30, "local file header"); !st) return std::move(st).take_err();
  if (le32(local) != kLocalSig) return err(invalid("local file header signature is wrong"));
  // The local header's own name and extra lengths can differ from the central ones, so the data
  // offset is computed from the local values.
  uint64_t data_at = e.local_offset + 30 + le16(local + 26) + le16(local + 28);
  // Written as a subtraction so that a huge compressed_size cannot overflow the sum.
  if (data_at > input_->size() || e.compressed_size > input_->size() - data_at)
    return err(invalid("entry data extends past the end of the archive"));
  if (e.method == kStored && e.compressed_size != e.size)
    return err(invalid("stored entry sizes differ"));
  struct Range {
    Input* in;
    uint64_t at, left;
  };
  // The cursor lives behind a shared_ptr, so every copy of the pull callback shares one read
  // position and remaining count.
  auto range = std::make_shared<Range>(Range{input_, data_at, e.compressed_size});
  detail::Pull pull = [range](uint8_t* buf, size_t n) -> Result<size_t> {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, range->left));
    if (want == 0) return size_t{0};
    auto got = range->in->read_at(range->at, buf, want);
    if (!got) return got;
    // The input ran out before the compressed size was used up.
    if (*got == 0) return err(invalid("entry data is truncated"));
    range->at += *got;
    range->left -= *got;
    return got;
  };
  // Decoder construction can fail, for example when a limit in limits_ is exceeded.
  auto dec = detail::make_decoder(e, std::move(pull), limits_);
  if (!dec) return std::move(dec).take_err();
  return std::unique_ptr<EntryReader>(
      std::make_unique<EntryReaderImpl>(e, std::move(*dec), unpacked_, limits_.max_total_size));
}

}  // namespace marlune::zip
