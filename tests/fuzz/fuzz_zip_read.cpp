// Any bytes as an archive: the reader refuses them with a text in one of its
// three forms, or unpacks entries that stay within the limits and their
// recorded sizes. Entry names go through the path check too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/zip/zip.hpp"

namespace {

bool has_form(const std::string& e) {
  return e.rfind("invalid Zip archive: ", 0) == 0 || e.rfind("unsupported Zip archive: ", 0) == 0 ||
         e.rfind("i/o error: ", 0) == 0 || e == "Invalid checksum";
}

// No empty, "." or ".." part and no leading "/": the path stays below the
// folder it is joined to. ("..a" is an ordinary name.)
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune::zip;
  Limits limits;
  limits.max_entries = 64;
  limits.max_total_size = 8u << 20;
  limits.max_decoder_memory = 16u << 20;
  auto in = memory_input(std::string_view(reinterpret_cast<const char*>(data), size));
  auto r = Reader::open(*in, limits);
  if (!r) {
    if (!has_form(r.error())) __builtin_trap();
    return 0;
  }
  if (r->entries().size() > limits.max_entries) __builtin_trap();
  static uint8_t buf[8192];
  for (size_t i = 0; i < r->entries().size(); ++i) {
    if (auto path = enclosed_name(r->entries()[i].name); path && !stays_inside(*path)) __builtin_trap();
    auto er = r->open_entry(i);
    if (!er) {
      if (!has_form(er.error())) __builtin_trap();
      continue;
    }
    uint64_t got_total = 0;
    for (;;) {
      auto got = (*er)->read(buf, sizeof buf);
      if (!got) {
        if (!has_form(got.error())) __builtin_trap();
        break;
      }
      if (*got == 0) {
        if (got_total != r->entries()[i].size) __builtin_trap();
        break;
      }
      got_total += *got;
      if (got_total > r->entries()[i].size) __builtin_trap();
    }
    // The read that crosses the limit is counted before it is refused.
    if (r->unpacked_so_far() > limits.max_total_size + sizeof buf) __builtin_trap();
  }
  return 0;
}
