#pragma once
// Secrets as they may appear in log lines and on screen.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlune::mask {

// What a log line may say about a document: the names of its top-level
// keys, joined by ", " ("无" for none, or for a value that is no object).
// Never a value: a document holds secrets under names no mask can know (a
// header, a cookie, an address with a password or a signature in it).
std::string key_names(const json::Value& doc);
// The top-level keys whose values differ between the two documents (added,
// changed or removed), written as key_names writes them.
std::string changed_key_names(const json::Value& before, const json::Value& after);

// Shows a secret masked, counting characters: "" / "****" (1-8) /
// first 4 + "****" (9-16) / first 4 + "****" + last 4.
std::string mask_secret(std::string_view secret);

// Shows an API key masked, counting characters: "****" up to 16 characters
// (the empty key included), beyond that first 4 + "..." + last 4.
std::string mask_api_key(std::string_view key);

// An address as it may be logged, with or without a scheme: a user name and
// password become "***", the fragment is dropped and every query piece's
// value is masked ("a=***", and "***" for a piece without "="), since a
// pasted dashboard address carries the gateway token there. The page masks
// the addresses in its log by the same rule. Masking an already masked
// address changes nothing.
std::string loggable_url(std::string_view url);

}  // namespace marlune::mask
