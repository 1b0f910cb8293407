// The files that stand in for the desktop under --automation: the picker
// answers and the open log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/desktop.hpp"
#include "core/fs.hpp"
#include "shell/plugins.hpp"

namespace marlune::shell {

Status append_line(const std::string& file, std::string_view line) { return desktop::append_line(file, line); }

Result<std::optional<std::string>> take_first_line(const std::string& file) {
  auto text = fs::read_file(file);
  if (!text) return std::move(text).take_err();
  if (text->empty()) return std::optional<std::string>{};
  auto nl = text->find('\n');
  std::string first = text->substr(0, nl);
  std::string rest = nl == std::string::npos ? std::string() : text->substr(nl + 1);
  auto st = fs::write_file_creating_dirs(file, rest);
  if (!st) return std::move(st).take_err();
  return std::optional<std::string>{first};
}

}  // namespace marlune::shell
