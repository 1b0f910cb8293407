// The front matter of a SKILL.md, read from any text. Whatever the text
// holds (aliases of aliases, deep nesting, long scalars), reading it never
// crashes and never holds more than a bound of memory at once: the
// allocator's hooks keep the bytes live during the parse and their peak.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/skills/front_matter.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// The input is at most the size limit (and the markers); the tree and its
// JSON are bounded by the node and text limits. Well above what the largest
// front matter the limits let through needs, far below what an alias bomb
// would take.
constexpr std::size_t kPeakBound = 48u << 20;

bool g_counting = false;
std::size_t g_live = 0;
std::size_t g_peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (!g_counting) return;
  g_live += size;
  if (g_live > g_peak) g_peak = g_live;
}

void on_free(const volatile void* p) {
  if (!g_counting || !p) return;
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  g_live -= size < g_live ? size : g_live;
}

// Whether a value, `depth` levels down, stays within the depth limit and,
// with what was counted before, the node limit.
bool within(const marlune::json::Value& v, int depth, std::size_t& nodes) {
  using namespace marlune::skills;
  if (depth > kFrontMatterMaxDepth || ++nodes > kFrontMatterMaxNodes) return false;
  if (v.is_array() || v.is_object())
    for (const auto& item : v)
      if (!within(item, depth + 1, nodes)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlune::skills;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  g_live = g_peak = 0;
  g_counting = true;
  {
    auto fm = parse_skill_front_matter(input);
    if (fm) {
      std::size_t nodes = 0;
      fuzz::check(within(*fm, 1, nodes), "a front matter read keeps to the depth and node limits");
    }
  }
  g_counting = false;
  fuzz::check(g_peak <= kPeakBound, "reading one front matter stays within the memory bound");
  return 0;
}
