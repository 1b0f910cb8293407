// The gateway's job store cron/jobs.json, as Marlune reads and rewrites it.
// Any text is either refused with a message or read; a store that is read
// writes to a text that reads back and writes again to the very same text,
// so an edit never changes a job it does not touch. The same holds for the
// bare list of jobs. The gateway writes keys this program does not know: an
// edit of one job keeps every key the store held, at the top and in each job.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

  auto kept = read_cron_store_text_keeping_unknown(text);
  fuzz::check(kept.ok() == store.ok(), "keeping the gateway's keys refuses the same stores");
  if (kept && !kept->jobs.empty()) {
    CronStoreFile edited = *kept;
    edited.jobs[0].enabled = !edited.jobs[0].enabled;
    edited.jobs[0].name += " (edited)";
    const std::string written = cron_store_text(edited);
    auto again = read_cron_store_text_keeping_unknown(written);
    fuzz::check(again.ok(), "an edited store reads back");
    fuzz::check(cron_store_text(*again) == written, "an edited store reads back to the same store");
    // Compared as plain documents: an edit may put keys in another order.
    const auto doc = nlohmann::json::parse(written);
    // Through our own writer, which prints a number kept as written.
    const auto plain = [](const nlohmann::ordered_json& v) {
      return nlohmann::json::parse(marlune::json::compact(v));
    };
    if (kept->stored.is_object()) {
      for (const auto& [key, value] : kept->stored.items())
        fuzz::check(doc.contains(key) && doc[key] == plain(value), "an edit keeps every top-level key");
    }
    for (size_t i = 0; i < kept->jobs.size(); ++i) {
      const auto& stored = kept->jobs[i].stored;
      if (!stored.is_object()) continue;
      const auto& job = doc["jobs"][i];
      for (const auto& [key, value] : stored.items()) {
        // null stands for absent in the optional fields, and is left out.
        if (value.is_null()) continue;
        fuzz::check(job.contains(key), "an edit keeps every key of a job");
        const bool changed = i == 0 && (key == "enabled" || key == "name");
        if (!value.is_object() && !changed)
          fuzz::check(job[key] == plain(value), "an edit keeps the values of a job's keys");
      }
    }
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
