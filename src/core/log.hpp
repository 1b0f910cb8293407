#pragma once
// Process-wide logger. One record is one line on standard error:
//   [2025-06-01T08:00:00Z INFO  marlune] message
// with continuation lines of a message indented by four blanks.
//
// The filter comes from MARLUNE_LOG ("info" when unset), the colour style from
// MARLUNE_LOG_STYLE ("auto", "always", "never").
#include <fmt/core.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marlune::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets used across the program.
inline constexpr std::string_view kMain = "marlune";
inline constexpr std::string_view kShell = "marlune::utils::shell";
// Command modules log under "marlune::commands::<module>", e.g.
// "marlune::commands::config".

// Builds the logger from the environment. Safe to call more than once; the
// last call wins. Until the first call the logger writes error, warn and info
// records of every target without colour.
void init_from_env();
// Builds the logger from explicit settings (tests). `stderr_is_tty` decides
// the "auto" style. An empty filter means "info". Each invalid directive
// writes one warning line through the current sink and is otherwise ignored;
// a filter left with no directive at all passes only errors.
void init(std::string_view filter, std::string_view style, bool stderr_is_tty);
// Replaces where whole lines go (tests); nullptr restores standard error. The
// sink receives one record at a time, exactly the bytes that would reach
// standard error, final line feed included. Calls never overlap.
void set_sink(std::function<void(std::string_view line)> sink);

// Parses a level name ("error", "WARN", ...; any case). "off" is not a level.
std::optional<Level> parse_level(std::string_view name);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace marlune::log
