// Any input: a sample record is either refused with a message or decoded;
// a decoded record encodes to text that decodes to the same record, and the
// generic value of the same text decodes too.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace fuzz {

// MARLUNE_ENUM pairs each Kind value with its text name.
enum class Kind { Every, At, Cron };
MARLUNE_ENUM(Kind, {Kind::Every, "every"}, {Kind::At, "at"}, {Kind::Cron, "cron"});

// A record nested inside Sample, so decoding Sample also decodes every element of its steps list.
struct Step {
  std::uint8_t level = 0;
  std::optional<double> weight;
};
MARLUNE_RECORD(Step, marlune::rec::req("level", &Step::level),
               marlune::rec::opt_skip("weight", &Step::weight));

// One field of each kind the record layer handles: text, unsigned and signed integers, an
// optional, a bool, an enum, a list of records, a map and a generic JSON value, registered with
// req, def and opt.
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::optional<std::string> note;
  bool enabled = true;
  Kind kind = Kind::Every;
  std::vector<Step> steps;
  std::map<std::string, std::uint16_t> ports;
  marlune::json::Value extra;
};
MARLUNE_RECORD(Sample, marlune::rec::req("id", &Sample::id),
               marlune::rec::req("count", &Sample::count),
               marlune::rec::def("offset", &Sample::offset),
               marlune::rec::opt("note", &Sample::note),
               marlune::rec::def("enabled", &Sample::enabled),
               marlune::rec::def("kind", &Sample::kind),
               marlune::rec::def("steps", &Sample::steps),
               marlune::rec::def("ports", &Sample::ports),
               marlune::rec::def("extra", &Sample::extra));

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = rec::decode_text<fuzz::Sample>(text);
  if (!r) {
    // A refusal must come with a message.
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  // Text that decode_text accepts must also decode when it goes first through the generic reader;
  // a trap here means the two paths disagree.
  auto value = json::parse(text);
  if (!value || !rec::decode<fuzz::Sample>(*value)) __builtin_trap();
  // The round trip is checked by comparing compact texts, so Sample needs no equality operator.
  const std::string encoded = json::compact(rec::encode(*r));
  auto back = rec::decode_text<fuzz::Sample>(encoded);
  if (!back) __builtin_trap();
  if (json::compact(rec::encode(*back)) != encoded) __builtin_trap();
  return 0;
}
