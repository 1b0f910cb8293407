#pragma once
// System information, the doctor and its repair, the AI connection test, the
// channel test and the WhatsApp login.
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "core/json.hpp"

namespace marlune::diagnostics {

// Verdict and summary drawn from the repair command's cleaned output.
struct FixSummary {
  bool success = false;
  std::string message;
};
FixSummary summarize_fix_output(std::string_view cleaned);
// True when `text` holds "0 <word>" as a whole number ("10 errors" does not).
bool has_zero_count(std::string_view text, std::string_view word);

// The AI test's reading of the tool's output: warning lines dropped, and
// whether what is left looks like an error.
struct AiOutput {
  std::string cleaned;
  bool failed = false;
};
AiOutput classify_ai_output(std::string_view output);

// One channel's state as read from a "- " line of the status listing.
struct ChannelLine {
  bool enabled = false;
  bool configured = false;
  bool linked = false;
  std::string detail;  // text after the first ":", trimmed
};
// The first "- " line naming `lower_type`, if any.
std::optional<ChannelLine> find_channel_line(std::string_view listing, std::string_view lower_type);
// A "linked" that is a whole word, not part of "not linked" / "unlinked".
bool says_linked(std::string_view line);

// The six flags of the send command's JSON answer, in their log order:
// ok, success, messageId, payload.ok, payload.messageId,
// payload.result.messageId.
struct SendFlags {
  bool ok = false, success = false, message_id = false, payload_ok = false, payload_message_id = false,
       payload_result_message_id = false;
  bool any() const {
    return ok || success || message_id || payload_ok || payload_message_id || payload_result_message_id;
  }
};
SendFlags send_flags(const json::Value& v);


// Commands.
command::Reply get_system_info(const command::Args& args);
command::Reply run_doctor(const command::Args& args);
command::Reply run_brimhold_fix(const command::Args& args);
command::Reply test_ai_connection(const command::Args& args);
command::Reply test_channel(const command::Args& args);
command::Reply start_channel_login(const command::Args& args);

}  // namespace marlune::diagnostics
