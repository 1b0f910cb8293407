#pragma once
// The client of the gateway's WebSocket protocol: frames, the device identity,
// the signed connect handshake, requests with their responses, and the
// process-wide connection settings.
//
// No Boost header comes in through here: the WebSocket machinery lives in
// gateway_socket.cpp alone, behind GatewaySocket's pointer to its
// implementation.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "gateway/address.hpp"

namespace marlune::gateway {

inline constexpr std::string_view kLogTarget = "marlune::commands::gateway";

// ---------------------------------------------------------------------------
// Frames

struct WsRequest {
  std::string type = "req";
  std::string id;
  std::string method;
  json::Value params;
};

struct WsResponse {
  std::string type;
  std::optional<std::string> id;
  std::optional<bool> ok;
  std::optional<json::Value> payload;  // null on the wire reads as nullopt
  std::optional<json::Value> error;
};

struct WsEvent {
  std::string type;
  std::string event;
  json::Value payload;  // may be null, but the key must be there
};

struct ConnectChallenge {
  std::string nonce;
  uint64_t ts = 0;
};

MARLUNE_RECORD(WsResponse, marlune::rec::req("type", &WsResponse::type), marlune::rec::opt("id", &WsResponse::id),
               marlune::rec::opt("ok", &WsResponse::ok), marlune::rec::opt("payload", &WsResponse::payload),
               marlune::rec::opt("error", &WsResponse::error));
MARLUNE_RECORD(WsEvent, marlune::rec::req("type", &WsEvent::type), marlune::rec::req("event", &WsEvent::event),
               marlune::rec::req("payload", &WsEvent::payload));
MARLUNE_RECORD(ConnectChallenge, marlune::rec::req("nonce", &ConnectChallenge::nonce),
               marlune::rec::req("ts", &ConnectChallenge::ts));

// One compact line: type, id, method, params in that order. Fails only when a
// value cannot be written as JSON (invalid UTF-8 in a text).
Result<std::string> write_request(const WsRequest& req);
// Strict readers. A key twice at the top level, a missing required key or a
// value of the wrong kind is an error; unknown keys are ignored. Errors from
// frame text end with the line and column of the fault.
Result<WsResponse> read_response(std::string_view text);
Result<WsEvent> read_event(std::string_view text);
Result<ConnectChallenge> read_challenge(const json::Value& payload);
// The text shown for a failed response: error.message when it is a text,
// otherwise "未知错误".
std::string gateway_error_text(const std::optional<json::Value>& error);

// ---------------------------------------------------------------------------
// Device identity and the primitives it rests on

using Key32 = std::array<uint8_t, 32>;
using Sig64 = std::array<uint8_t, 64>;

std::string encode_base64url(std::span<const uint8_t> bytes);
// Strict: no padding, no characters outside the URL-safe alphabet, no stray
// bits in the last character. Errors read "Base64 解码失败: <reason>".
Result<std::vector<uint8_t>> decode_base64url(std::string_view text);

Result<Key32> ed25519_public_key(const Key32& private_key);
Result<Sig64> ed25519_sign(const Key32& private_key, std::string_view message);
bool ed25519_verify(const Key32& public_key, std::string_view message, const Sig64& signature);
std::string sha256_hex(std::span<const uint8_t> bytes);
// Random UUID version 4, 36 lower-case characters.
std::string new_uuid_v4();

struct DeviceIdentity {
  std::string device_id;  // SHA-256 of public_key, 64 lower-case hex digits
  Key32 private_key{};
  Key32 public_key{};  // always derived from private_key
};

// The identity in <gateway folder>/identity/device.json, loaded or created on
// first use and then kept for the life of the process.
Result<DeviceIdentity> load_device_identity();
// Tests only: forget the cached identity so the next load reads the disk.
void reset_device_identity_cache_for_tests();

// ---------------------------------------------------------------------------
// Time limits (the port is gateway_port(), gateway/address.hpp). Production keeps the defaults; tests make
// them short so that nothing waits for seconds.

struct GatewayTiming {
  std::chrono::milliseconds read_wait{5000};       // one wait for the next frame
  std::chrono::milliseconds request_limit{30000};  // one request, from its send
  std::chrono::milliseconds open_limit{10000};     // TCP + TLS + upgrade
  std::chrono::milliseconds chat_idle_limit{120000};  // a streamed reply without any text frame
};
GatewayTiming gateway_timing();
void set_gateway_timing_for_tests(std::optional<GatewayTiming> timing);

// ---------------------------------------------------------------------------
// The socket

// What one wait for the next frame brought.
struct FrameOutcome {
  enum class Kind { Text, Binary, Ping, Pong, Close, Timeout, Closed, Error };
  Kind kind = Kind::Timeout;
  std::string text;  // the frame's text, or the reason of an Error
};

// One WebSocket connection, owned by the command that opened it. Dropping it
// ends the connection. Move-only.
class GatewaySocket {
 public:
  struct Impl;
  explicit GatewaySocket(std::unique_ptr<Impl> impl);
  GatewaySocket(GatewaySocket&&) noexcept;
  GatewaySocket& operator=(GatewaySocket&&) noexcept;
  ~GatewaySocket();

  // Sends one text frame; the error is the transport's reason.
  Status send_text(std::string_view text);
  // Waits at most `limit` for the next frame. A wait that times out consumes
  // nothing: a frame that arrives later comes out of the next wait. A close
  // frame comes out once (Kind::Close); after it, and after any read error,
  // every wait reports Kind::Closed.
  FrameOutcome wait_frame(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// "ws://" for an address without a scheme; http(s) become ws(s). Only the
// leading scheme is touched.
std::string normalize_gateway_url(std::string_view url);

// Opens the WebSocket (no handshake of the protocol). Errors are the reason
// alone; the caller adds its prefix. wss verifies the peer against the
// system's trust store and the host name.
Result<GatewaySocket> open_websocket(const std::string& url, std::chrono::milliseconds limit);

// "v3|<device>|cli|cli|operator|<scopes>|<ms>|<token>|<nonce>|linux|"
std::string build_device_auth_payload(std::string_view device_id,
                                      const std::vector<std::string>& scopes, int64_t signed_at_ms,
                                      std::string_view token, std::string_view nonce);
// The params of the "connect" request (a generic value: keys sorted).
json::Value build_connect_params(const DeviceIdentity& identity, std::string_view token,
                                 std::string_view nonce, int64_t signed_at_ms,
                                 std::string_view signature_b64, std::string_view public_key_b64);

// The whole handshake: identity, socket, challenge, signed connect, answer.
Result<GatewaySocket> open_gateway_connection(const std::string& url, const std::string& token);

// ---------------------------------------------------------------------------
// Requests and frames on an open socket

// Event frames that arrive while the answer is awaited are dropped, unless
// `early_events` is given: then they are kept there, parsed, in order.
Result<json::Value> send_gateway_request(GatewaySocket& socket, const std::string& method,
                                         const json::Value& params,
                                         std::vector<json::Value>* early_events = nullptr);
// The next frame as JSON; nullopt when nothing came within the wait or the
// frame was not text.
Result<std::optional<json::Value>> read_gateway_frame(GatewaySocket& socket);

// ---------------------------------------------------------------------------
// Connection settings

struct ConnectionSettings {
  std::string url;
  std::string token;
};

bool is_gateway_port_listening();
void set_gateway_connection(const std::string& url, const std::string& token);
void clear_gateway_connection();
std::optional<ConnectionSettings> stored_gateway_connection();
bool is_gateway_connected();
Result<GatewaySocket> get_gateway_connection();
// The loopback address and token named by a brimhold.json document.
Result<ConnectionSettings> gateway_settings_from_config(const json::Value& doc);
Result<GatewaySocket> auto_connect_gateway();
Result<GatewaySocket> ensure_gateway_connection();

}  // namespace marlune::gateway
