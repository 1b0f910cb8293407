// Any input: the reader either refuses it with a message or gives a value
// whose pretty and compact forms read back to the same value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  auto doc = json::detail::parse_text(text);
  if (v.ok() != doc.ok()) __builtin_trap();
  if (!v) {
    if (v.error().empty() || v.error() != doc.error()) __builtin_trap();
    return 0;
  }
  if (json::detail::to_value(*doc) != *v) __builtin_trap();
  const std::string pretty = json::pretty(*v);
  const std::string compact = json::compact(*v);
  auto again = json::parse(pretty);
  auto again_compact = json::parse(compact);
  if (!again || !again_compact) __builtin_trap();
  if (*again != *v || *again_compact != *v) __builtin_trap();
  if (json::pretty(*again) != pretty || json::compact(*again_compact) != compact) __builtin_trap();
  if (!json::try_pretty(*v)) __builtin_trap();
  return 0;
}
