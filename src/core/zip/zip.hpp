#pragma once
// ZIP archives: a reader for archives from strangers and a small writer.
//
// The reader walks the central directory (ZIP64 included), opens entries one
// at a time and streams their content through the decoder of their method:
// stored, deflate, deflate64, bzip2, LZMA, Zstandard and xz. Every entry's
// CRC-32 and size are checked against what was actually unpacked, and the
// limits below are counted on the bytes produced, never taken from headers.
//
// Every failure is one of three forms: "invalid Zip archive: ..." (damaged or
// inconsistent structure or data), "unsupported Zip archive: ..." (a feature
// not read here, encryption included, or a limit exceeded) and
// "i/o error: ..." (reading the file failed).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlune::zip {

// Compression methods by their numbers in the ZIP format.
enum Method : uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

struct Limits {
  uint64_t max_entries = 10000;
  // Unpacked bytes over all entries opened through one Reader.
  uint64_t max_total_size = 512ull << 20;
  // The central directory is held in memory while entries are read.
  uint64_t max_directory_size = 32ull << 20;
  // Dictionary or window a decoder may allocate (LZMA, xz, Zstandard).
  uint64_t max_decoder_memory = 128ull << 20;
};

// A limit in messages: "512 MiB" for whole MiB, else "<n> bytes".
std::string limit_text(uint64_t bytes);

std::string invalid(std::string_view what);
std::string unsupported(std::string_view what);
std::string io_error(std::string_view what);

// Random access to the archive's bytes: a file, or memory for tests and fuzzing.
class Input {
 public:
  virtual ~Input() = default;
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end. Errors are texts.
  virtual Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

// Reads through a descriptor the caller keeps open (and closes).
Result<std::unique_ptr<Input>> file_input(int fd);
std::unique_ptr<Input> memory_input(std::string_view bytes);

struct Entry {
  std::string name;  // the stored bytes, unchanged
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  uint32_t external_attributes = 0;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool encrypted() const { return (flags & 0x0001) != 0 || (flags & 0x0040) != 0; }
  // The Unix mode when the archive was made on Unix, else 0.
  uint32_t unix_mode() const;
};

// One entry's content being unpacked. read() answers 0 at the end, after the
// size and CRC-32 have been checked.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
};

class Reader {
 public:
  // Reads the central directory. The input must outlive the reader.
  static Result<Reader> open(Input& input, Limits limits = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // Refuses encrypted entries and unknown methods before reading any data.
  Result<std::unique_ptr<EntryReader>> open_entry(size_t index);
  uint64_t unpacked_so_far() const { return *unpacked_; }

 private:
  Reader(Input& input, Limits limits) : input_(&input), limits_(limits) {}
  Input* input_;
  Limits limits_;
  std::vector<Entry> entries_;
  std::shared_ptr<uint64_t> unpacked_ = std::make_shared<uint64_t>(0);
};

// Writes an archive into a descriptor the caller opened for writing (and
// closes). Entries carry Unix modes; without ZIP64, an entry or archive too
// large for the plain fields is refused.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  struct Options {
    uint16_t method = kDeflate;  // kStored or kDeflate
    int level = 6;
    int64_t mtime_utc = 0;  // seconds since 1970
    uint32_t mode = 0;      // 0: 0o40755 for folders, 0o100644 for files
  };
  // `name` without the final "/" that is added.
  Status add_dir(std::string_view name, const Options& options);
  Status add_file(std::string_view name, std::string_view data, const Options& options);
  // Streams what `read` hands over (up to n bytes into buf per call, 0 at the
  // end); an error it answers ends the entry with that text unchanged.
  using Source = std::function<Result<size_t>(uint8_t* buf, size_t n)>;
  Status add_file_from(std::string_view name, const Source& read, const Options& options);
  // Writes the central directory. The writer takes no more entries after.
  Status finish();

 private:
  struct Written {
    std::string name;
    uint16_t method;
    uint16_t dos_time, dos_date;
    uint32_t crc;
    uint64_t csize, size, offset;
    uint32_t mode;
  };
  Status write_all(const void* data, size_t n);
  Status add_entry(std::string_view name, uint16_t method, const Options& options, uint32_t mode,
                   const std::function<Result<size_t>(uint8_t*, size_t)>* source);
  int fd_;
  uint64_t offset_ = 0;
  bool finished_ = false;
  std::vector<Written> written_;
};

// The relative path an entry name may be written to, "." parts dropped, or
// nullopt when the name is empty, absolute, has a drive prefix ("C:"), holds
// a NUL or a ".." part (backslashes count as separators for these checks).
std::optional<std::string> enclosed_name(std::string_view name);

// DOS date and time fields from UTC seconds; out of range gives 1980-01-01 00:00:00.
void to_dos_time(int64_t utc_seconds, uint16_t& dos_time, uint16_t& dos_date);

}  // namespace marlune::zip
