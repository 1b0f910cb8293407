/*
 * Declares the sandbox settings record, the validation and status answers, and the four commands
 * that read, save, validate and report on it. Each enum encodes to the lowercase strings paired
 * with it in its MARLUNE_ENUM, and those strings are what sandbox.json stores. SandboxConfig's
 * members default to off, session and none. SandboxValidation and SandboxStatus are answer
 * records, and docker_version is their only optional field.
 */
#pragma once
// Sandbox settings: Marlune's own small file sandbox.json in the gateway
// folder, shown and saved by the sandbox page. Nothing else reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::sandbox {

enum class SandboxMode { Off, NonMain, All };
// These strings are the stored spelling. If one is renamed, files written with the old spelling
// fail to decode, and get_sandbox_config then shows defaults for the whole record, not just this
// field.
MARLUNE_ENUM(SandboxMode, {SandboxMode::Off, "off"}, {SandboxMode::NonMain, "non-main"}, {SandboxMode::All, "all"});

enum class SandboxScope { Session, Agent, Shared };
MARLUNE_ENUM(SandboxScope, {SandboxScope::Session, "session"}, {SandboxScope::Agent, "agent"},
             {SandboxScope::Shared, "shared"});

enum class WorkspaceAccess { None, Ro, Rw };
MARLUNE_ENUM(WorkspaceAccess, {WorkspaceAccess::None, "none"}, {WorkspaceAccess::Ro, "ro"},
             {WorkspaceAccess::Rw, "rw"});

struct SandboxConfig {
  SandboxMode mode = SandboxMode::Off;
  SandboxScope scope = SandboxScope::Session;
  WorkspaceAccess workspace_access = WorkspaceAccess::None;
};
MARLUNE_RECORD(SandboxConfig, marlune::rec::def("mode", &SandboxConfig::mode),
               marlune::rec::def("scope", &SandboxConfig::scope),
               marlune::rec::def("workspace_access", &SandboxConfig::workspace_access));

// Default-constructed, this is what validate_sandbox_config_cmd always answers: valid, with both
// lists empty.
struct SandboxValidation {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
MARLUNE_RECORD(SandboxValidation, marlune::rec::req("valid", &SandboxValidation::valid),
               marlune::rec::req("errors", &SandboxValidation::errors),
               marlune::rec::req("warnings", &SandboxValidation::warnings));

// get_sandbox_status answers a default-constructed one: not enabled, mode off, Docker not
// available, no version and zero running containers.
struct SandboxStatus {
  bool enabled = false;
  SandboxMode mode = SandboxMode::Off;
  bool docker_available = false;
  std::optional<std::string> docker_version;
  uint32_t running_containers = 0;
};
MARLUNE_RECORD(SandboxStatus, marlune::rec::req("enabled", &SandboxStatus::enabled),
               marlune::rec::req("mode", &SandboxStatus::mode),
               marlune::rec::req("docker_available", &SandboxStatus::docker_available),
               marlune::rec::opt("docker_version", &SandboxStatus::docker_version),
               marlune::rec::req("running_containers", &SandboxStatus::running_containers));

// "<home>/.brimhold/sandbox.json"; nullopt without a home folder.
std::optional<std::string> sandbox_config_path();

// Commands.
command::Reply get_sandbox_config(const command::Args& args);
// Both this command and the validation below read the record from the argument named "config".
command::Reply save_sandbox_config(const command::Args& args);
command::Reply validate_sandbox_config_cmd(const command::Args& args);
command::Reply get_sandbox_status(const command::Args& args);

}  // namespace marlune::sandbox
