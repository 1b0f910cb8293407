// The gateway protocol client: the signed handshake, requests matched to
// their responses, and the process-wide connection settings.
#include "gateway/client/client.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "gateway/paths.hpp"
#include "gateway/address.hpp"
#include "core/fs.hpp"
#include "core/text_file.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/timefmt.hpp"
#include "core/text.hpp"

// Passed to posix_spawnp so that lsof inherits this process's environment.
extern char** environ;

namespace marlune::gateway {

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Time limits

namespace {

std::mutex g_knobs_mutex;
// nullopt means the GatewayTiming defaults. Only set_gateway_timing_for_tests changes it.
std::optional<GatewayTiming> g_timing_override;

// The signed payload and the connect params both read this one list, so the scopes they carry
// cannot differ.
const std::vector<std::string>& operator_scopes() {
  static const std::vector<std::string> scopes = {"operator.read", "operator.write", "operator.admin"};
  return scopes;
}

// These constants feed both build_device_auth_payload and build_connect_params. A change to one
// value changes both consistently.
constexpr const char* kClientId = "cli";
constexpr const char* kClientMode = "cli";
constexpr const char* kRole = "operator";
constexpr const char* kPlatform = "linux";
constexpr const char* kClientVersion = "1.0.9";

}  // namespace

GatewayTiming gateway_timing() {
  std::lock_guard lock(g_knobs_mutex);
  // Returns a copy, so a caller keeps the same limits for a whole operation even if tests change
  // the override meanwhile.
  return g_timing_override.value_or(GatewayTiming{});
}

void set_gateway_timing_for_tests(std::optional<GatewayTiming> timing) {
  std::lock_guard lock(g_knobs_mutex);
  g_timing_override = timing;
}


// ---------------------------------------------------------------------------
// Handshake

std::string build_device_auth_payload(std::string_view device_id, const std::vector<std::string>& scopes,
                                      int64_t signed_at_ms, std::string_view token, std::string_view nonce) {
  // Scopes are joined with commas, giving "operator.read,operator.write,operator.admin" for the
  // operator list.
  std::string joined;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i) joined += ',';
    joined += scopes[i];
  }
  // Field order is fixed and the text ends with "|" after the platform. Example: device "d",
  // scopes "s", time 5, token "t", nonce "n" gives "v3|d|cli|cli|operator|s|5|t|n|linux|".
  return fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|", device_id, kClientId, kClientMode, kRole, joined,
                     signed_at_ms, token, nonce, kPlatform);
}

// The token, nonce, signedAt and scopes here must be the same values that went into the signed
// payload, which open_gateway_connection ensures.
json::Value build_connect_params(const DeviceIdentity& identity, std::string_view token, std::string_view nonce,
                                 int64_t signed_at_ms, std::string_view signature_b64,
                                 std::string_view public_key_b64) {
  json::Value params = json::Value::object();
  params["minProtocol"] = 3;
  params["maxProtocol"] = 3;
  params["client"] = {{"id", kClientId}, {"version", kClientVersion}, {"platform", kPlatform}, {"mode", kClientMode}};
  params["role"] = kRole;
  params["scopes"] = operator_scopes();
  params["caps"] = json::Value::array();
  params["auth"] = {{"token", token}};
  params["device"] = {{"id", identity.device_id},
                      {"publicKey", public_key_b64},
                      {"signature", signature_b64},
                      {"signedAt", signed_at_ms},
                      {"nonce", nonce}};
  return params;
}

namespace {

// Takes exactly one wait. The first frame must be the connect.challenge event, so a ping or binary
// frame arriving first fails the handshake as an invalid format.
Result<ConnectChallenge> await_challenge(GatewaySocket& socket, std::chrono::milliseconds wait) {
  FrameOutcome got = socket.wait_frame(wait);
  switch (got.kind) {
    case FrameOutcome::Kind::Timeout: return err("等待 challenge 超时");
    case FrameOutcome::Kind::Closed: return err("未收到 challenge 事件");
    case FrameOutcome::Kind::Error: return err(fmt::format("读取 challenge 失败: {}", got.text));
    case FrameOutcome::Kind::Text: break;
    default: return err("无效的 challenge 格式");
  }
  auto event = read_event(got.text);
  if (!event) return err(fmt::format("解析 challenge 失败: {}", event.error()));
  if (event->event != "connect.challenge") return err(fmt::format("期望 challenge 事件，收到: {}", event->event));
  auto challenge = read_challenge(event->payload);
  if (!challenge) return err(fmt::format("解析 challenge payload 失败: {}", challenge.error()));
  return challenge;
}

// The first text frame after the connect request is taken as the answer. A missing or false "ok"
// is a failure carrying the gateway's error message.
Status await_connect_answer(GatewaySocket& socket, std::chrono::milliseconds wait) {
  FrameOutcome got = socket.wait_frame(wait);
  switch (got.kind) {
    case FrameOutcome::Kind::Timeout: return err("等待 connect 响应超时");
    case FrameOutcome::Kind::Closed: return err("未收到 connect 响应");
    case FrameOutcome::Kind::Error: return err(fmt::format("读取 connect 响应失败: {}", got.text));
    case FrameOutcome::Kind::Text: break;
    default: return err("无效的 connect 响应格式");
  }
  auto response = read_response(got.text);
  if (!response) return err(fmt::format("解析 connect 响应失败: {}", response.error()));
  if (response->ok != true) return err(fmt::format("连接失败: {}", gateway_error_text(response->error)));
  return {};
}

}  // namespace

// The identity loads before any network work, so a broken identity file fails without opening a
// socket.
Result<GatewaySocket> open_gateway_connection(const std::string& url, const std::string& token) {
  auto identity = load_device_identity();
  if (!identity) return std::move(identity).take_err();
  const GatewayTiming timing = gateway_timing();

  const std::string address = normalize_gateway_url(url);
  log::info(kLogTarget, "[Gateway] 连接 WebSocket: {}", mask::loggable_url(address));
  auto opened = open_websocket(address, timing.open_limit);
  if (!opened) return err(fmt::format("WebSocket 连接失败: {}", opened.error()));
  GatewaySocket socket = std::move(*opened);

  // The challenge wait uses read_wait, not request_limit.
  auto challenge = await_challenge(socket, timing.read_wait);
  if (!challenge) return std::move(challenge).take_err();
  log::debug(kLogTarget, "[Gateway] 收到 challenge: nonce={}", challenge->nonce);

  WsRequest req;
  req.id = new_uuid_v4();
  req.method = "connect";
  // This one timestamp goes into both the signed payload and the params.
  const int64_t signed_at = timefmt::now_ms();
  const std::string payload =
      build_device_auth_payload(identity->device_id, operator_scopes(), signed_at, token, challenge->nonce);
  // The signature covers the exact payload text built above.
  auto signature = ed25519_sign(identity->private_key, payload);
  if (!signature) return std::move(signature).take_err();
  req.params = build_connect_params(*identity, token, challenge->nonce, signed_at, encode_base64url(*signature),
                                    encode_base64url(identity->public_key));
  auto text = write_request(req);
  if (!text) return err(fmt::format("序列化 connect 请求失败: {}", text.error()));
  if (auto sent = socket.send_text(*text); !sent) return err(fmt::format("发送 connect 请求失败: {}", sent.error()));

  // On any failure from here on, returning drops the local socket, which ends the connection.
  if (auto answered = await_connect_answer(socket, timing.read_wait); !answered) return std::move(answered).take_err();
  log::info(kLogTarget, "[Gateway] WebSocket 握手成功");
  return socket;
}

// ---------------------------------------------------------------------------
// Requests and frames

Result<json::Value> send_gateway_request(GatewaySocket& socket, const std::string& method, const json::Value& params,
                                         std::vector<json::Value>* early_events) {
  WsRequest req;
  // A fresh id per request; only a response carrying this id ends the wait.
  req.id = new_uuid_v4();
  req.method = method;
  req.params = params;
  auto text = write_request(req);
  if (!text) return err(fmt::format("序列化请求失败: {}", text.error()));
  if (auto sent = socket.send_text(*text); !sent) return err(fmt::format("发送请求失败: {}", sent.error()));
  log::info(kLogTarget, "[Gateway] 已发送 {} 请求，等待响应...", method);

  const GatewayTiming timing = gateway_timing();
  // The limit runs from after the send.
  const auto start = SteadyClock::now();
  for (;;) {
    // The limit is checked before each wait, so the total can overrun by up to one read_wait. With
    // limits of 30000 and 5000 ms, a check at 29999 ms passes and the wait can last until about 35
    // s.
    if (SteadyClock::now() - start >= timing.request_limit) return err("等待响应超时");
    FrameOutcome got = socket.wait_frame(timing.read_wait);
    switch (got.kind) {
      case FrameOutcome::Kind::Timeout: continue;
      case FrameOutcome::Kind::Closed: return err("WebSocket 连接已关闭");
      case FrameOutcome::Kind::Error: return err(fmt::format("WebSocket 错误: {}", got.text));
      case FrameOutcome::Kind::Text: break;
      // A close frame lands here too; the following wait then reports Closed and ends the loop
      // with an error.
      default: continue;  // binary and control frames carry nothing here
    }
    auto response = read_response(got.text);
    // Text that does not read as a response frame is skipped without a log line.
    if (!response) continue;
    // Told by the decoded top-level type: a payload that merely quotes an
    // event must not hide the answer.
    if (response->type == "event") {
      log::debug(kLogTarget, "[Gateway] 收到事件广播，继续等待响应...");
      if (early_events) {
        // The full frame text is parsed again as generic JSON for the caller; if that parse fails
        // the event is dropped.
        if (auto value = json::parse(got.text)) early_events->push_back(std::move(*value));
      }
      continue;
    }
    // Responses to other ids, and frames of any other type, are ignored.
    if (response->type != "res" || response->id != req.id) continue;
    if (response->ok == true) {
      // An ok answer without a payload, or with a null payload, reads as an empty object.
      if (!response->payload) return json::Value::object();
      return std::move(*response->payload);
    }
    return err(gateway_error_text(response->error));
  }
}

Result<std::optional<json::Value>> read_gateway_frame(GatewaySocket& socket) {
  // A single wait. A timeout, binary or control frame, or a close frame yields nullopt; after a
  // close, the next call reports the closed socket as an error.
  FrameOutcome got = socket.wait_frame(gateway_timing().read_wait);
  switch (got.kind) {
    case FrameOutcome::Kind::Closed: return err("WebSocket 连接已关闭");
    case FrameOutcome::Kind::Error: return err(fmt::format("WebSocket 错误: {}", got.text));
    case FrameOutcome::Kind::Text: break;
    default: return std::optional<json::Value>();
  }
  auto value = json::parse(got.text);
  if (!value) return err(fmt::format("解析消息失败: {}", value.error()));
  return std::optional<json::Value>(std::move(*value));
}

// ---------------------------------------------------------------------------
// Port probe and connection settings

bool is_gateway_port_listening() {
  // Probes with `lsof -i :<port>`, where exit status 0 means lsof matched something on the port.
  const std::string port_arg = fmt::format(":{}", gateway_port());
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // All three standard streams go to /dev/null, so lsof prints nothing into this process's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv takes mutable char pointers, hence the local arrays instead of string literals.
  char arg0[] = "lsof";
  char arg1[] = "-i";
  std::string arg2 = port_arg;
  char* argv[] = {arg0, arg1, arg2.data(), nullptr};
  pid_t pid = -1;
  // Searches PATH for lsof. If spawning fails, for example because lsof is not installed, the port
  // reads as not listening.
  int rc = posix_spawnp(&pid, "lsof", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waiting is retried after a signal interruption; any other waitpid failure counts as not
  // listening.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal, or exiting with a nonzero status, counts as not listening.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::mutex g_state_mutex;
// The url and token of the last successful or configured connection. Only sockets opened later use
// it; no socket is kept here.
std::optional<ConnectionSettings> g_state;

}  // namespace

void set_gateway_connection(const std::string& url, const std::string& token) {
  std::lock_guard lock(g_state_mutex);
  g_state = ConnectionSettings{url, token};
}

void clear_gateway_connection() {
  std::lock_guard lock(g_state_mutex);
  g_state.reset();
}

std::optional<ConnectionSettings> stored_gateway_connection() {
  std::lock_guard lock(g_state_mutex);
  return g_state;
}

bool is_gateway_connected() {
  std::lock_guard lock(g_state_mutex);
  // True only when settings are stored and the port probe succeeds. The state lock stays held
  // while lsof runs.
  return g_state && is_gateway_port_listening();
}

// Every call performs a full new handshake and returns a new socket.
Result<GatewaySocket> get_gateway_connection() {
  auto settings = stored_gateway_connection();
  if (!settings) return err("未连接到 Gateway，请先配置并连接");
  if (!is_gateway_port_listening()) return err("Gateway 服务未运行，请先启动服务");
  return open_gateway_connection(settings->url, settings->token);
}

Result<ConnectionSettings> gateway_settings_from_config(const json::Value& doc) {
  // The document must be an object with a "gateway" key before anything else is read.
  if (!doc.is_object() || !doc.contains("gateway")) return err("配置中未找到 gateway 配置");
  const uint16_t port = gateway_port_of(doc);
  const auto pointer = nlohmann::json::json_pointer("/gateway/auth/token");
  if (!doc.contains(pointer) || !doc.at(pointer).is_string()) return err("配置中未找到 gateway token");
  return ConnectionSettings{fmt::format("ws://127.0.0.1:{}", port), doc.at(pointer).get<std::string>()};
}

Result<GatewaySocket> auto_connect_gateway() {
  log::info(kLogTarget, "[Gateway] 尝试自动连接...");
  // The probe comes first, so nothing is read from disk when the gateway is not running.
  if (!is_gateway_port_listening()) return err("Gateway 服务未运行");
  const std::string path = gateway::join_config_file_path();
  // The file is read as text: bytes that are not UTF-8 fail the read, not
  // the parse.
  auto content = fs::read_text_file_if_exists(path);
  // The outer result reports a read failure; the inner optional is empty when the file does not
  // exist.
  if (!content) return err(fmt::format("读取配置文件失败: {}", content.error()));
  if (!*content) return err("配置文件不存在");
  auto doc = json::parse(**content);
  if (!doc) return err(fmt::format("解析配置文件失败: {}", doc.error()));
  auto settings = gateway_settings_from_config(*doc);
  if (!settings) return std::move(settings).take_err();
  const std::string& url = settings->url;
  log::info(kLogTarget, "[Gateway] 从配置文件读取到 Gateway 配置: url={}, token已设置", mask::loggable_url(url));

  auto socket = open_gateway_connection(url, settings->token);
  // Settings are stored only after the handshake succeeds, so a failed attempt leaves the earlier
  // settings in place.
  if (!socket) return socket;
  set_gateway_connection(url, settings->token);
  log::info(kLogTarget, "[Gateway] 自动连接成功: {}", mask::loggable_url(url));
  return socket;
}

Result<GatewaySocket> ensure_gateway_connection() {
  // When settings are stored and the port answers, any failure from get_gateway_connection is
  // returned as is, with no fallback to auto-connect. An auto-connect failure is only logged and
  // replaced with the generic message.
  if (is_gateway_connected()) return get_gateway_connection();
  auto socket = auto_connect_gateway();
  if (socket) return socket;
  log::warn(kLogTarget, "[Gateway] 自动连接失败: {}", socket.error());
  return err("未连接到 Gateway，请先配置并连接");
}

}  // namespace marlune::gateway
