#include "gateway/address.hpp"

#include <openssl/rand.h>

#include "core/log.hpp"
#include "gateway/store.hpp"

namespace marlune::gateway {
namespace {

constexpr std::string_view kLog = "marlune::commands::config";

}  // namespace

// ---------------------------------------------------------------------------
// Gateway address and token

std::string mask_secret(const std::string& secret) {
  // Character boundaries (byte offsets) of the text.
  std::vector<size_t> starts;
  for (size_t i = 0; i < secret.size(); ++i) {
    if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const size_t n = starts.size();
  if (n == 0) return "";
  if (n <= 8) return "****";
  std::string out = secret.substr(0, starts[4]) + "****";
  if (n <= 16) return out;
  return out + secret.substr(starts[n - 4]);
}

Result<std::string> generate_gateway_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("生成 Gateway Token 失败: 系统随机数不可用");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int gateway_port_of(const json::Value& doc) {
  const json::Value* port = find_at_pointer(doc, "/gateway/port");
  if (port && port->is_number_integer()) {
    if (port->is_number_unsigned()) {
      const auto v = port->get<uint64_t>();
      if (v >= 1 && v <= 65535) return static_cast<int>(v);
    } else {
      const auto v = port->get<int64_t>();
      if (v >= 1 && v <= 65535) return static_cast<int>(v);
    }
  }
  return kDefaultGatewayPort;
}

Result<std::string> get_or_create_gateway_token() {
  log::info(kLog, "[Gateway Token] 获取或创建 Gateway Token...");
  std::string token;
  bool created = false;
  // Under the document's lock, so two callers at once agree on one token.
  auto s = edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    if (const std::string* stored = find_text_at_pointer(doc, "/gateway/auth/token"); stored && !stored->empty()) {
      log::info(kLog, "[Gateway Token] ✓ 使用现有 Token");
      token = *stored;
      return false;
    }
    auto fresh = generate_gateway_token();
    if (!fresh) return std::move(fresh).take_err();
    log::info(kLog, "[Gateway Token] 生成新 Token: {}...", mask_secret(*fresh));
    auto gateway = ensure_object_path(doc, "/gateway/auth");
    if (!gateway) return std::move(gateway).take_err();
    json::Value& g = doc["gateway"];
    g["auth"]["token"] = *fresh;
    g["auth"]["mode"] = "token";
    g["mode"] = "local";
    g["bind"] = "loopback";
    g["port"] = kDefaultGatewayPort;
    token = std::move(fresh).value();
    created = true;
    return true;
  });
  if (!s) return std::move(s).take_err();
  if (created) log::info(kLog, "[Gateway Token] ✓ Token 已保存到配置");
  return token;
}


}  // namespace marlune::gateway
