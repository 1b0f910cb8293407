/*
 * Resolves the gateway's port and manages its access token. The port comes from an atomic test
 * override when one is set, and otherwise from the constant or a configuration document. The token
 * is read from the gateway configuration or created under that document's edit: 24 random bytes
 * become hex, and the new token is stored along with local-mode settings.
 */
#include "gateway/address.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/mask.hpp"
#include "gateway/store.hpp"

namespace marlune::gateway {
namespace {

constexpr std::string_view kLog = "marlune::commands::config";

// -1 means no override; set_gateway_port_for_tests never stores 0.
std::atomic<int> g_port_override{-1};

}  // namespace

// ---------------------------------------------------------------------------
// Gateway address and token

uint16_t gateway_port() {
  const int v = g_port_override.load();
  return v > 0 ? static_cast<uint16_t>(v) : kGatewayPort;
}

void set_gateway_port_for_tests(std::optional<uint16_t> port) {
  g_port_override.store(port && *port ? *port : -1);
}

std::optional<uint16_t> apply_test_port_from_env() {
  const char* raw = std::getenv("MARLUNE_GATEWAY_PORT");
  // At most five characters, so the digit loop cannot overflow unsigned: the largest is 99999,
  // which the range check below then refuses.
  if (!raw || !*raw || std::strlen(raw) > 5) return std::nullopt;
  unsigned v = 0;
  for (const char* c = raw; *c; ++c) {
    // Any sign, space or other non-digit makes the whole value count as absent.
    if (*c < '0' || *c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(*c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  set_gateway_port_for_tests(static_cast<uint16_t>(v));
  return static_cast<uint16_t>(v);
}

Result<std::string> generate_gateway_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("生成 Gateway Token 失败: 系统随机数不可用");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two digits, high nibble first, so 0xa5 gives "a5" and 24 bytes give 48
  // characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

uint16_t gateway_port_of(const json::Value& doc) {
  const json::Value* port = json::find_at_pointer(doc, "/gateway/port");
  if (port && port->is_number_integer()) {
    // Unsigned and signed integers are read separately, so a negative value such as -1 falls back
    // to the default instead of converting into range.
    if (port->is_number_unsigned()) {
      const auto v = port->get<uint64_t>();
      if (v >= 1 && v <= 65535) return static_cast<uint16_t>(v);
    } else {
      const auto v = port->get<int64_t>();
      if (v >= 1 && v <= 65535) return static_cast<uint16_t>(v);
    }
  }
  return kGatewayPort;
}

Result<std::string> get_or_create_gateway_token() {
  log::info(kLog, "[Gateway Token] 获取或创建 Gateway Token...");
  std::string token;
  bool created = false;
  // Under the document's lock, so two callers at once agree on one token.
  auto s = edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    // An empty stored token counts as absent and is replaced.
    if (const std::string* stored = json::find_text_at_pointer(doc, "/gateway/auth/token"); stored && !stored->empty()) {
      log::info(kLog, "[Gateway Token] ✓ 使用现有 Token");
      token = *stored;
      // false reports the document unchanged; true after a new token reports it changed.
      return false;
    }
    auto fresh = generate_gateway_token();
    if (!fresh) return std::move(fresh).take_err();
    // Only a masked form of the new token is logged.
    log::info(kLog, "[Gateway Token] 生成新 Token: {}...", mask::mask_secret(*fresh));
    // Creates any objects missing along /gateway/auth and passes on its failure before the fields
    // are assigned.
    auto gateway = ensure_object_path(doc, "/gateway/auth");
    if (!gateway) return std::move(gateway).take_err();
    json::Value& g = doc["gateway"];
    g["auth"]["token"] = *fresh;
    g["auth"]["mode"] = "token";
    // Together with the token, the gateway is set to local mode, bound to loopback and given the
    // default port.
    g["mode"] = "local";
    g["bind"] = "loopback";
    g["port"] = kGatewayPort;
    token = std::move(fresh).value();
    created = true;
    return true;
  });
  // A failure from the edit or from token generation comes back here, and no token is returned.
  if (!s) return std::move(s).take_err();
  if (created) log::info(kLog, "[Gateway Token] ✓ Token 已保存到配置");
  return token;
}


}  // namespace marlune::gateway
