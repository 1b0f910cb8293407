#pragma once
// What the page of window "main" may ask of the page-side plug-ins. The grants
// are data: one table of operations and the scope folders, checked by the
// plug-in router before anything runs.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlune::shell {

struct Grant {
  std::string_view plugin;  // "fs", "dialog", "window", ...
  std::string_view op;      // "read_file", "open", ...
};

// Every operation granted to window "main", in plug-in order.
std::span<const Grant> granted_operations();
bool is_granted(std::string_view plugin, std::string_view op);

// Error texts the page sees, one per kind of refusal.
std::string access_error(std::string_view plugin, std::string_view op);
std::string forbidden_path_error(std::string_view path);
std::string opener_url_error(std::string_view url);
std::string opener_path_error(std::string_view path);
std::string scoped_command_error(std::string_view program);

// Where the process lives: the folders the scopes are built from.
struct Folders {
  std::string home;       // $HOME
  std::string data_home;  // $XDG_DATA_HOME, or <home>/.local/share
  std::string temp;       // $TMPDIR, or /tmp
  std::string cwd;        // for relative paths
  static Folders from_environment();
};

// The application's data folder (also the web view's data folder).
std::string app_data_dir(const Folders& f);

struct Scopes {
  std::vector<std::string> fs_allowed;      // home, app data, local app data, temp
  std::vector<std::string> opener_allowed;  // home
  std::string cwd;
  static Scopes for_folders(const Folders& f);
};

// Absolute and lexically normalised: ".", "..", repeated and trailing "/"
// are gone. A relative path is taken from `cwd`.
std::string normalize_path(std::string_view path, std::string_view cwd);
// Resolves symbolic links on the longest part of a normalised path that
// exists; the rest is kept as it is.
std::string resolve_existing(const std::string& normalized);
// True when `path` is `base` or lies below it, compared on whole components.
bool path_within(std::string_view path, std::string_view base);

// The path the operation must use, or the forbidden-path error.
Result<std::string> check_fs_path(const Scopes& s, std::string_view path);
Result<std::string> check_opener_path(const Scopes& s, std::string_view path);
// Files the user picked in a file dialog: each one may be used by the kind
// of operation its dialog was for (read after an open dialog, write after a
// save dialog), wherever it lies. Nothing else is widened: not the folder
// around it, not the other kind of use.
enum class PickedUse { Read, Write };

class PickedPaths {
 public:
  // Records `path` as the scopes would resolve it now.
  void add(const Scopes& s, std::string_view path, PickedUse use);
  // True when `resolved` (a path as check_fs_path resolves it) was picked for `use`.
  bool allows(const std::string& resolved, PickedUse use) const;

 private:
  std::set<std::pair<std::string, PickedUse>> picked_;
};

// check_fs_path, and failing that the user's own pick for this use.
Result<std::string> check_fs_path(const Scopes& s, const PickedPaths& picked, std::string_view path,
                                  PickedUse use);

// "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);
// The shell plug-in's open rule: "http://", "https://", "mailto:" or "tel:",
// then at least one letter, digit or underscore and one more character.
bool shell_open_allowed(std::string_view target);
// New-window links handed to the default handler.
bool external_link_allowed(std::string_view uri);

}  // namespace marlune::shell
