#pragma once
// Secrets as they may appear in log lines and on screen.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlune::mask {

// True for a key that names a secret: any key containing "key", "token",
// "secret" or "password" in any case (apiKey, api_key, token_full, appSecret,
// botToken, Password, ...).
bool is_secret_key(std::string_view key);

// How one secret text is shown.
using TextMask = std::function<std::string(std::string_view)>;
// "****" whatever the text.
std::string hidden(std::string_view secret);

// A copy of a document for the log: every text anywhere below a secret-named
// key (inside lists and objects too) becomes `mask(text)`, and so does every
// text of a skill's variables (skills -> entries -> <id> -> env) whatever
// their names. Numbers, flags and the key names themselves stay.
json::Value mask_secrets(const json::Value& doc, const TextMask& mask = hidden);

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
// password become "***", the fragment is dropped and every query value is
// masked, since a pasted dashboard address carries the gateway token there.
// Masking an already masked address changes nothing.
std::string loggable_url(std::string_view url);

}  // namespace marlune::mask
