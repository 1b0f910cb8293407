// The files that stand in for the desktop under --automation: the picker
// answers and the open log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "shell/plugins.hpp"

namespace marlune::shell {

Status append_line(const std::string& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return err(fs::os_error_text(errno));
  std::string l(line);
  l += '\n';
  ssize_t n = ::write(fd, l.data(), l.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(l.size())) return err(fs::os_error_text(n < 0 ? e : EIO));
  return {};
}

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
