#pragma once
// Chat and sessions: the commands the chat page calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "core/record.hpp"

namespace marlune::chat {

inline constexpr std::string_view kLogTarget = "marlune::commands::chat";

// The settings the chat page sends; only url and token are kept.
struct GatewayConnectConfig {
  std::string url;
  std::string token;
  std::optional<std::string> password;
};
MARLUNE_RECORD(GatewayConnectConfig, marlune::rec::req("url", &GatewayConnectConfig::url),
               marlune::rec::req("token", &GatewayConnectConfig::token),
               marlune::rec::opt("password", &GatewayConnectConfig::password));

// One file attached to a chat message, as the page sends it.
struct ChatAttachment {
  std::string id;
  std::string type;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<uint64_t> size;
  std::optional<std::string> content;
  std::optional<std::string> url;
};
MARLUNE_RECORD(ChatAttachment, marlune::rec::req("id", &ChatAttachment::id),
               marlune::rec::req("type", &ChatAttachment::type),
               marlune::rec::opt_skip("mime_type", &ChatAttachment::mime_type),
               marlune::rec::req("name", &ChatAttachment::name),
               marlune::rec::opt_skip("size", &ChatAttachment::size),
               marlune::rec::opt_skip("content", &ChatAttachment::content),
               marlune::rec::opt_skip("url", &ChatAttachment::url));

// The gateway's form of the attachments of chat.send.
json::Value to_gateway_attachments(const std::vector<ChatAttachment>& attachments);

// Whether a key of the gateway's session store belongs to the session:
// equal ignoring case, or the session's key followed by ":..." (one of its
// threads or topics), told by the same lower-casing. A key the session's key
// begins with is its parent, another session.
bool session_store_key_belongs(const std::string& store_key, const std::string& session_key);
// Drops the scheduled jobs bound to a session from cron/jobs.json.
Status remove_jobs_bound_to_session(const std::string& session_key);

command::Reply connect_gateway(const command::Args& args);
command::Reply disconnect_gateway(const command::Args& args);
command::Reply check_gateway_status(const command::Args& args);
command::Reply send_chat_message(const command::Args& args);
command::Reply get_sessions(const command::Args& args);
command::Reply create_session(const command::Args& args);
command::Reply patch_session(const command::Args& args);
command::Reply get_session_messages(const command::Args& args);
command::Reply delete_session(const command::Args& args);
command::Reply optimize_prompt(const command::Args& args);

}  // namespace marlune::chat
