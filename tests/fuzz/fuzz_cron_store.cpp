// The gateway's job store cron/jobs.json, as Marlune reads and rewrites it.
// Any text is either refused with a message or read; a store that is read
// writes to a text that reads back and writes again to the very same text,
// so an edit never changes a job it does not touch. The same holds for the
// bare list of jobs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/cron/store.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune::cron;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto store = read_cron_store_text(text);
  if (!store) {
    fuzz::check(!store.error().empty(), "a refused store says why");
  } else {
    const std::string written = cron_store_text(*store);
    auto again = read_cron_store_text(written);
    fuzz::check(again.ok(), "a written store reads back");
    fuzz::check(cron_store_text(*again) == written, "a written store reads back to the same store");
    fuzz::check(again->version == store->version && again->jobs.size() == store->jobs.size(),
                "a written store keeps its version and its jobs");
  }

  auto jobs = read_cron_jobs_text(text);
  if (!jobs) {
    fuzz::check(!jobs.error().empty(), "a refused job list says why");
  } else {
    const std::string written = cron_jobs_store_text(*jobs);
    auto again = read_cron_jobs_text(written);
    fuzz::check(again.ok(), "written jobs read back");
    fuzz::check(cron_jobs_store_text(*again) == written, "written jobs read back to the same jobs");
  }
  return 0;
}
