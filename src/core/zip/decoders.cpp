/*
 * Builds the decoder for one zip entry's compression method and gives every method the same
 * Decoder::read. make_decoder picks a class by entry.method and starts its library state, handing
 * out only decoders that started. Stored data passes straight through, and Deflate64 goes to
 * Inflate64. The zlib, libbzip2, liblzma and Zstandard classes share BufferedDecoder, which pulls
 * compressed input in blocks and calls the subclass's step until it produces output, reports the
 * end or stalls. Each step reports input consumed, output produced and whether the stream ended,
 * and maps library failures to invalid-data or unsupported errors.
 */
#include "core/zip/decoders.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zip/inflate64.hpp"

namespace marlune::zip::detail {
namespace {

// Input buffer of each library-backed decoder; every pull asks for up to this many bytes.
constexpr size_t kInBuf = 64 * 1024;

// The bounded pull already yields the entry's own bytes, so read passes through and returns 0 at
// the entry's end.
class StoredDecoder : public Decoder {
 public:
  explicit StoredDecoder(Pull pull) : pull_(std::move(pull)) {}
  Result<size_t> read(uint8_t* out, size_t n) override { return pull_(out, n); }

 private:
  Pull pull_;
};

// The shared loop of the library-backed decoders: keep an input buffer
// topped up and call the library's step until it produces output or ends.
class BufferedDecoder : public Decoder {
 public:
  explicit BufferedDecoder(Pull pull) : pull_(std::move(pull)), in_(kInBuf) {}

  // Returns as soon as one step yields output, so a call may give fewer than n bytes; it gives 0
  // only for n 0 or once the stream has ended, and then on every later call.
  Result<size_t> read(uint8_t* out, size_t n) override {
    if (ended_ || n == 0) return size_t{0};
    // idle counts steps in a row that had input but consumed and produced nothing; the third such
    // step is reported as a stall.
    for (int idle = 0;;) {
      // A block is pulled only after the previous one is used up, and a pull of 0 bytes marks the
      // input's end; step is still called with no input after that, so a library can flush what it
      // holds.
      if (pos_ == len_ && !eof_) {
        auto got = pull_(in_.data(), in_.size());
        if (!got) return std::move(got).take_err();
        pos_ = 0;
        len_ = *got;
        eof_ = (*got == 0);
      }
      Step s;
      if (auto st = step(in_.data() + pos_, len_ - pos_, out, n, s); !st) return std::move(st).take_err();
      pos_ += s.consumed;
      if (s.ended) ended_ = true;
      if (s.produced > 0 || ended_) return s.produced;
      if (s.consumed > 0) {
        idle = 0;
        continue;
      }
      // The input is gone, nothing came out and the stream has not ended: the data stops early.
      if (pos_ == len_ && eof_) return err(invalid("unexpected end of compressed data"));
      if (pos_ == len_) continue;  // needs more input
      if (++idle > 2) return err(invalid("compressed data makes no progress"));
    }
  }

 protected:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool ended = false;
  };
  // Runs the library once on the unread input, which may be empty, and fills s; an error ends read
  // with it.
  virtual Status step(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, Step& s) = 0;
  // True once a pull returned 0, so a step can tell a finished input from one still arriving.
  bool input_exhausted() const { return eof_; }

 private:
  Pull pull_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool ended_ = false;
};

class DeflateDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;
  ~DeflateDecoder() override {
    if (init_) inflateEnd(&z_);
  }
  Status init() {
    std::memset(&z_, 0, sizeof z_);
    // Window bits of -15 ask zlib for raw deflate with a 32 KiB window and no zlib header or
    // checksum.
    if (inflateInit2(&z_, -15) != Z_OK) return err(unsupported("cannot start the deflate decoder"));
    init_ = true;
    return {};
  }

 protected:
  Status step(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, Step& s) override {
    z_.next_in = const_cast<Bytef*>(in);
    // zlib counts in 32-bit uInt, so a larger buffer is offered only in part and later steps take
    // the rest.
    z_.avail_in = static_cast<uInt>(std::min<size_t>(in_len, UINT32_MAX));
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out_len, UINT32_MAX));
    int rc = inflate(&z_, Z_NO_FLUSH);
    s.consumed = static_cast<size_t>(z_.next_in - in);
    s.produced = static_cast<size_t>(z_.next_out - out);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      return {};
    }
    // Z_BUF_ERROR only means no progress with these buffers; read decides whether that is a
    // truncation or a stall.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return {};
    return err(invalid(fmt::format("deflate data: {}", z_.msg ? z_.msg : "corrupt")));
  }

 private:
  z_stream z_{};
  bool init_ = false;
};

class Bzip2Decoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;
  ~Bzip2Decoder() override {
    if (init_) BZ2_bzDecompressEnd(&b_);
  }
  Status init() {
    std::memset(&b_, 0, sizeof b_);
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return err(unsupported("cannot start the bzip2 decoder"));
    init_ = true;
    return {};
  }

 protected:
  Status step(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, Step& s) override {
    b_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    b_.avail_in = static_cast<unsigned>(std::min<size_t>(in_len, UINT32_MAX));
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned>(std::min<size_t>(out_len, UINT32_MAX));
    int rc = BZ2_bzDecompress(&b_);
    s.consumed = static_cast<size_t>(reinterpret_cast<uint8_t*>(b_.next_in) - in);
    s.produced = static_cast<size_t>(reinterpret_cast<uint8_t*>(b_.next_out) - out);
    if (rc == BZ_STREAM_END) {
      s.ended = true;
      return {};
    }
    if (rc == BZ_OK) return {};
    if (rc == BZ_MEM_ERROR) return err(unsupported("bzip2 data needs too much memory"));
    return err(invalid("bzip2 data is corrupt"));
  }

 private:
  bz_stream b_{};
  bool init_ = false;
};

// xz streams and the raw LZMA streams of method 14 both go through liblzma.
class LzmaDecoder : public BufferedDecoder {
 public:
  LzmaDecoder(Pull pull, uint64_t declared_size, bool has_end_marker)
      : BufferedDecoder(std::move(pull)), declared_(declared_size), end_marker_(has_end_marker) {}
  ~LzmaDecoder() override { lzma_end(&l_); }

  Status init_xz(uint64_t memlimit) {
    lzma_ret rc = lzma_stream_decoder(&l_, memlimit, 0);
    if (rc != LZMA_OK) return err(unsupported("cannot start the xz decoder"));
    raw_ = false;
    return {};
  }

  // `props` are the five property bytes in front of the LZMA data.
  Status init_lzma(const uint8_t* props, uint64_t memlimit) {
    // lzma_properties_decode allocates the options of filters[0]; once it succeeds they are freed
    // on every path below.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK)
      return err(invalid("LZMA properties are damaged"));
    auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
    // A dictionary larger than the whole output is never used; capping it
    // keeps a forged header from reserving gigabytes.
    uint64_t useful = std::max<uint64_t>(declared_, LZMA_DICT_SIZE_MIN);
    // For example a header asking for a 64 MiB dictionary in an entry of 100,000 bytes is cut to
    // 100,000, while an empty entry keeps the library's minimum.
    if (opt->dict_size > useful) opt->dict_size = static_cast<uint32_t>(useful);
    // After the cap, a dictionary still above memlimit means an entry larger than the limit,
    // refused as unsupported.
    if (opt->dict_size > memlimit) {
      free(opt);
      return err(unsupported("LZMA dictionary is larger than the decoder limit"));
    }
    lzma_ret rc = lzma_raw_decoder(&l_, filters);
    free(opt);
    if (rc != LZMA_OK) return err(unsupported("cannot start the LZMA decoder"));
    raw_ = true;
    return {};
  }

 protected:
  Status step(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, Step& s) override {
    // Without an end marker the stream ends where the recorded size says.
    if (raw_ && !end_marker_) {
      // Once exactly declared_ bytes are out, the stream counts as ended without calling liblzma,
      // and the clamp keeps output from passing that size; declared_ 0 ends before any output.
      if (produced_ == declared_) {
        s.ended = true;
        return {};
      }
      out_len = std::min<uint64_t>(out_len, declared_ - produced_);
    }
    l_.next_in = in;
    l_.avail_in = in_len;
    l_.next_out = out;
    l_.avail_out = out_len;
    // LZMA_FINISH is passed once the input is exhausted, so liblzma knows no more bytes will come.
    lzma_ret rc = lzma_code(&l_, input_exhausted() ? LZMA_FINISH : LZMA_RUN);
    s.consumed = in_len - l_.avail_in;
    s.produced = out_len - l_.avail_out;
    produced_ += s.produced;
    if (rc == LZMA_STREAM_END) {
      s.ended = true;
      return {};
    }
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return {};
    if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
      return err(unsupported("compressed data needs more memory than the decoder limit"));
    if (rc == LZMA_OPTIONS_ERROR) return err(unsupported("compression options not supported"));
    return err(invalid(raw_ ? "LZMA data is corrupt" : "xz data is corrupt"));
  }

 private:
  lzma_stream l_ = LZMA_STREAM_INIT;
  uint64_t declared_;
  bool end_marker_;
  bool raw_ = false;
  uint64_t produced_ = 0;
};

class ZstdDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  Status init(uint64_t memlimit) {
    d_ = ZSTD_createDStream();
    if (!d_) return err(unsupported("cannot start the Zstandard decoder"));
    // windowLogMax becomes the largest log from 10 to 31 with 2^log at most memlimit: for 64 MiB
    // the loop stops at 26; a limit under 1 KiB still allows 10.
    int log = 10;
    while (log < 31 && (2ull << log) <= memlimit) ++log;
    ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log);
    return {};
  }

 protected:
  Status step(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, Step& s) override {
    // The end is reported only when the input is used up and the last call completed a frame, so
    // concatenated frames keep decoding and a stream cut inside a frame fails as truncated in
    // read.
    if (in_len == 0 && input_exhausted() && frame_done_) {
      s.ended = true;
      return {};
    }
    ZSTD_inBuffer ib{in, in_len, 0};
    ZSTD_outBuffer ob{out, out_len, 0};
    size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    s.consumed = ib.pos;
    s.produced = ob.pos;
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
        return err(unsupported("Zstandard window is larger than the decoder limit"));
      return err(invalid(fmt::format("Zstandard data: {}", ZSTD_getErrorName(rc))));
    }
    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed; any other value
    // means more of the frame remains.
    frame_done_ = (rc == 0);
    return {};
  }

 private:
  ZSTD_DStream* d_ = nullptr;
  bool frame_done_ = false;
};

// Inflate64 does its own pulling and buffering; this wrapper only shapes its error texts.
class Deflate64Decoder : public Decoder {
 public:
  explicit Deflate64Decoder(Pull pull) : inflater_(std::move(pull)) {}
  Result<size_t> read(uint8_t* out, size_t n) override {
    auto r = inflater_.read(out, n);
    if (!r) {
      const std::string& e = r.error();
      // Errors of the input itself already carry their form.
      if (e.rfind("i/o error: ", 0) == 0 || e.rfind("invalid Zip archive: ", 0) == 0) return r;
      // Any other text comes from the inflater's own checks, such as "invalid stored block
      // lengths", and is reported as invalid deflate64 data.
      return err(invalid("deflate64 data: " + e));
    }
    return r;
  }

 private:
  Inflate64 inflater_;
};

// Pulls until n bytes arrive or a pull returns 0, so a short count means the entry's data ended;
// callers check the count.
Result<size_t> pull_exact(Pull& pull, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = pull(buf + done, n - done);
    if (!got) return std::move(got).take_err();
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// Turns the status of a decoder's init into make_decoder's result; on failure the decoder is
// destroyed here and its destructor releases the library state it holds.
template <class D>
Result<std::unique_ptr<Decoder>> started(std::unique_ptr<D> d, Status st) {
  if (!st) return std::move(st).take_err();
  return std::unique_ptr<Decoder>(std::move(d));
}

}  // namespace

// Each case starts its library state before handing the decoder out, so a caller never gets one
// that failed to start; unknown methods are unsupported.
Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry, Pull pull, const Limits& limits) {
  switch (entry.method) {
    case kStored:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(std::move(pull)));
    case kDeflate: {
      auto d = std::make_unique<DeflateDecoder>(std::move(pull));
      Status st = d->init();
      return started(std::move(d), std::move(st));
    }
    case kDeflate64:
      return std::unique_ptr<Decoder>(std::make_unique<Deflate64Decoder>(std::move(pull)));
    case kBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(std::move(pull));
      Status st = d->init();
      return started(std::move(d), std::move(st));
    }
    case kLzma: {
      // A small header of its own comes first: version (2 bytes), the
      // length of the properties (2 bytes), then the properties.
      uint8_t head[4 + 5];
      auto got = pull_exact(pull, head, 4);
      if (!got) return std::move(got).take_err();
      if (*got < 4) return err(invalid("LZMA header is truncated"));
      // The length field is little-endian and must be 5, the size of the LZMA1 properties; the two
      // version bytes are read but not checked.
      unsigned props_len = head[2] | (head[3] << 8);
      if (props_len != 5) return err(unsupported("LZMA properties of an unknown size"));
      got = pull_exact(pull, head + 4, 5);
      if (!got) return std::move(got).take_err();
      if (*got < 5) return err(invalid("LZMA header is truncated"));
      // Bit 1 of the entry's flags says the data ends with an end marker; without it the decoder
      // stops at entry.size.
      bool end_marker = (entry.flags & 0x0002) != 0;
      auto d = std::make_unique<LzmaDecoder>(std::move(pull), entry.size, end_marker);
      Status st = d->init_lzma(head + 4, limits.max_decoder_memory);
      return started(std::move(d), std::move(st));
    }
    case kZstd: {
      auto d = std::make_unique<ZstdDecoder>(std::move(pull));
      Status st = d->init(limits.max_decoder_memory);
      return started(std::move(d), std::move(st));
    }
    case kXz: {
      // xz streams carry their own end, so entry.size bounds neither the dictionary nor the output
      // here.
      auto d = std::make_unique<LzmaDecoder>(std::move(pull), entry.size, true);
      Status st = d->init_xz(limits.max_decoder_memory);
      return started(std::move(d), std::move(st));
    }
    default:
      return err(unsupported("Compression method not supported"));
  }
}

}  // namespace marlune::zip::detail
