/*
 * Filters log records by target and level and writes each accepted record as one formatted line.
 * init parses a filter into directives, works out the most verbose level any directive allows, and
 * swaps the new Config in under a writer lock. enabled first compares against that cached level
 * with one atomic load, then reads the directives under a shared lock and lets the longest
 * matching one decide. write builds the line, coloured or plain, and passes it to emit_line, which
 * sends it to the sink or to standard error under its own mutex. The header's helpers call enabled
 * before formatting, so write itself never filters.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/timefmt.hpp"

namespace marlune::log {
namespace {

// A directive's level 0 means "off"; otherwise it is the most verbose Level
// that passes.
struct Directive {
  std::string target;  // empty: every target
  // Compared with a Level's int value in enabled, where a record passes when its level is at most
  // this value. Because Error is 1, a level of 0 lets nothing through.
  int level = 0;
};

struct Config {
  // Used until init runs: one catch-all directive at Info, which agrees with the starting value of
  // g_max_level.
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  bool colour = false;
};

std::shared_mutex g_config_mu;
Config g_config;
// The most verbose level any directive lets through, so that disabled debug
// and trace calls cost one atomic load.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Serialises output so that records from different threads never interleave.
std::mutex g_out_mu;
// An empty function means standard error. It is read and replaced only while g_out_mu is held.
std::function<void(std::string_view)> g_sink;

// Returns an empty view for an all-blank input; otherwise the slice from the first to the last
// non-blank byte, so " a b " becomes "a b".
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Folds only ASCII A-Z, so any other byte, UTF-8 included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A level or "off" (0).
std::optional<int> parse_filter_level(std::string_view name) {
  if (iequals(name, "off")) return 0;
  if (auto l = parse_level(name)) return static_cast<int>(*l);
  return std::nullopt;
}

// Loops because write may take fewer bytes than asked. It retries on EINTR and drops the rest of
// the line on any other error.
void write_fd2(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Holding g_out_mu across the sink call keeps sink calls from overlapping, and set_sink waits for
// a call in progress.
void emit_line(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    write_fd2(line);
  }
}

void warn_directive(std::string_view what) {
  // Goes through emit_line, so a warning raised during init reaches whichever sink is installed at
  // that moment.
  emit_line(fmt::format("warning: invalid logging directive '{}', ignoring it\n", what));
}

// Splits on commas and keeps the pieces in order. For example, "info,marlune::utils=debug,net"
// gives {"",3}, {"marlune::utils",4} and {"net",5}.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  // The directive syntax allows "/regex" after the directives; this logger
  // has no message filter, so that part is reported and dropped.
  if (const auto slash = filter.find('/'); slash != std::string_view::npos) {
    warn_directive(filter.substr(slash));
    filter = filter.substr(0, slash);
  }
  while (true) {
    const auto comma = filter.find(',');
    const std::string_view part = trim_ascii(filter.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_filter_level(part)) {
          out.push_back({"", *lvl});
        } else {
          // A bare name enables everything for that target.
          out.push_back({std::string(part), static_cast<int>(Level::Trace)});
        }
      } else {
        const std::string_view target = trim_ascii(part.substr(0, eq));
        const std::string_view level = trim_ascii(part.substr(eq + 1));
        // A piece with no target, such as "=debug", or with a second "=", such as "a=b=c", is
        // rejected whole, and the warning quotes the whole piece.
        if (target.empty() || level.find('=') != std::string_view::npos) {
          warn_directive(part);
        } else if (level.empty()) {
          out.push_back({std::string(target), static_cast<int>(Level::Trace)});
        } else if (auto lvl = parse_filter_level(level)) {
          out.push_back({std::string(target), *lvl});
        } else {
          // Here only the unknown level text is quoted, not the target.
          warn_directive(level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  // A filter made only of invalid pieces or commas falls back to errors only, not to the Info
  // default.
  if (out.empty()) out.push_back({"", static_cast<int>(Level::Error)});
  return out;
}

// Matches whole segments only: "marlune::net" matches "marlune::net" and "marlune::net::http" but
// not "marlune::network". The empty directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_name(Level level) {
  // Every name is five characters wide, so the target column lines up across levels.
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames) {
    if (iequals(name, n)) return l;
  }
  return std::nullopt;
}

// Parses and computes everything before taking the writer lock, so readers are held up only for
// the swap. Any style other than "always" or "never" behaves as auto.
void init(std::string_view filter, std::string_view style, bool stderr_is_tty) {
  Config c;
  // An all-blank filter keeps the default Info directive; it is not parsed into the errors-only
  // fallback.
  if (!trim_ascii(filter).empty()) c.directives = parse_filter(filter);
  if (style == "always") {
    c.colour = true;
  } else if (style == "never") {
    c.colour = false;
  } else {
    c.colour = stderr_is_tty;
  }
  int max_level = 0;
  // For example, "warn,marlune=trace" gives 5, so debug calls for other targets pass the fast
  // check and are then refused by the directive lookup.
  for (const auto& d : c.directives) max_level = std::max(max_level, d.level);
  std::unique_lock lk(g_config_mu);
  g_config = std::move(c);
  // This value only gates the fast path. The final decision comes from the directives, which are
  // read under the shared lock.
  g_max_level.store(max_level, std::memory_order_relaxed);
}

void init_from_env() {
  const char* filter = std::getenv("MARLUNE_LOG");
  const char* style = std::getenv("MARLUNE_LOG_STYLE");
  // Unset variables become an empty filter, which means Info, and the auto style, which is decided
  // by whether fd 2 is a terminal.
  init(filter ? filter : "", style ? style : "auto", ::isatty(STDERR_FILENO) == 1);
}

void set_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lk(g_out_mu);
  g_sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  const int want = static_cast<int>(level);
  if (want > g_max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lk(g_config_mu);
  // The most specific directive decides; among equally specific ones the
  // later one wins, as a later entry of the list overrides an earlier one.
  const Directive* best = nullptr;
  for (const auto& d : g_config.directives) {
    // Using >= lets the later of two equally long matches win. Given
    // "marlune=debug,marlune::utils=warn", the target "marlune::utils::shell" matches both, and
    // the longer one gives Warn.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // With no matching directive the record is refused, so a filter of only "net" drops the records
  // of every other target.
  return best && want <= best->level;
}

// Copies the colour flag under a brief shared lock, so formatting and output run without holding
// the config lock.
void write(Level level, std::string_view target, std::string_view message) {
  bool colour;
  {
    std::shared_lock lk(g_config_mu);
    colour = g_config.colour;
  }
  std::string line;
  line.reserve(message.size() + target.size() + 48);
  if (colour) line += kDim;
  line += '[';
  if (colour) line += kReset;
  line += timefmt::log_time(timefmt::Clock::now());
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += kReset;
  line += ' ';
  line += target;
  if (colour) line += kDim;
  line += ']';
  if (colour) line += kReset;
  line += ' ';
  // Each line feed inside the message is followed by four blanks. A message that ends in a line
  // feed therefore also yields an indented blank line before the final line feed.
  for (char ch : message) {
    line += ch;
    if (ch == '\n') line += "    ";
  }
  line += '\n';
  emit_line(line);
}

}  // namespace marlune::log
