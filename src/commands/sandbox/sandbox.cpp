/*
 * Reads and writes the sandbox settings file under the home folder as JSON, and answers the
 * validation and status questions with fixed default records. Reading falls back to default
 * settings when the file is missing or does not decode. Saving first creates the folder with mode
 * 0700, then writes pretty-printed JSON. Reading and saving both find the file through
 * sandbox_config_path, so neither works without a home folder.
 */
#include "commands/sandbox/sandbox.hpp"

#include <filesystem>

#include "core/fs.hpp"
#include "core/text_file.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace marlune::sandbox {
namespace {

constexpr const char* kNoHome = "无法获取用户主目录";

}  // namespace

std::optional<std::string> sandbox_config_path() {
  const auto home = process::home_dir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".brimhold" / "sandbox.json").string();
}

command::Reply get_sandbox_config(const command::Args&) {
  const auto path = sandbox_config_path();
  // Without a home folder there is no path, so the command answers with an error instead of
  // defaults.
  if (!path) return err(kNoHome);
  auto raw = fs::read_text_file_if_exists(*path);
  if (!raw) return err("读取沙箱配置失败: " + raw.error());
  SandboxConfig config;
  // An outer failure is a read error and is reported. An empty inner value means the file does not
  // exist, and the defaults stand.
  if (raw->has_value()) {
    // A damaged file is not reported: the page then shows the defaults.
    if (auto decoded = rec::decode_text<SandboxConfig>(**raw)) config = *decoded;
  }
  return command::answer_json(rec::encode(config));
}

command::Reply save_sandbox_config(const command::Args& args) {
  auto config = args.get<SandboxConfig>("config");
  if (!config) return std::move(config).take_err();
  const auto path = sandbox_config_path();
  if (!path) return err(kNoHome);
  // The folder is the gateway folder, which holds secrets: made private when
  // this is the first file written into it.
  const std::string parent = std::filesystem::path(*path).parent_path().string();
  if (auto made = fs::create_dirs(parent, 0700); !made) return err("创建配置目录失败: " + made.error());
  std::string text;
  try {
    // Encoding sits inside try, so an exception from the serializer becomes an error answer
    // instead of leaving the command.
    text = json::pretty(rec::encode(*config));
  } catch (const std::exception& e) {
    return err(std::string("序列化配置失败: ") + e.what());
  }
  if (auto w = fs::write_file_creating_dirs(*path, text); !w) return err("保存沙箱配置失败: " + w.error());
  return command::answer_null();
}

command::Reply validate_sandbox_config_cmd(const command::Args& args) {
  auto config = args.get<SandboxConfig>("config");
  if (!config) return std::move(config).take_err();
  // The config is decoded only so that a malformed one is refused. Any config that decodes gets
  // the same answer: valid, with no errors or warnings.
  return command::answer_json(rec::encode(SandboxValidation{}));
}

command::Reply get_sandbox_status(const command::Args&) { return command::answer_json(rec::encode(SandboxStatus{})); }

}  // namespace marlune::sandbox
