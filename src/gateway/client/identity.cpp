// The device identity: an Ed25519 key pair kept in identity/device.json, the
// base64url codec its file and the handshake use, and the OpenSSL primitives.
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include "gateway/paths.hpp"
#include "gateway/client/client.hpp"
#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/timefmt.hpp"

namespace marlune::gateway {

// ---------------------------------------------------------------------------
// base64url (RFC 4648 section 5, no padding)

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Err decode_error(std::string reason) { return err(fmt::format("Base64 解码失败: {}", reason)); }

}  // namespace

std::string encode_base64url(std::span<const uint8_t> bytes) {
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), base64::Form::Url);
}

Result<std::vector<uint8_t>> decode_base64url(std::string_view text) {
  // Padding is refused even where it would be correct; any "=" that is not
  // part of a trailing run counts as an invalid symbol.
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  for (size_t i = 0; i < body; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return decode_error(fmt::format("Invalid symbol {}, offset {}.", unsigned(c), i));
  }
  if (body < text.size()) {
    // "=" where padding could stand (after 2 or 3 symbols of a group, no more
    // than the group needs) is refused as padding; anywhere else it is a
    // symbol out of place, reported at the first "=".
    const size_t count = text.size() - body;
    const bool padding_place = (body % 4 == 2 && count <= 2) || (body % 4 == 3 && count == 1);
    if (!padding_place) return decode_error(fmt::format("Invalid symbol {}, offset {}.", unsigned('='), body));
    return decode_error("Invalid padding");
  }
  if (body % 4 == 1) return decode_error(fmt::format("Invalid input length: {}", body));

  std::vector<uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | uint32_t(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits of the last character carry no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = body - 1;
    return decode_error(
        fmt::format("Invalid last symbol {}, offset {}.", unsigned(static_cast<unsigned char>(text[last])), last));
  }
  return out;
}

// ---------------------------------------------------------------------------
// OpenSSL primitives

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

Result<Key32> ed25519_public_key(const Key32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return err("无法读取 Ed25519 私钥");
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return err("无法导出 Ed25519 公钥");
  return pub;
}

Result<Sig64> ed25519_sign(const Key32& private_key, std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return err("无法读取 Ed25519 私钥");
  Sig64 sig{};
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size())
    return err("Ed25519 签名失败");
  return sig;
}

bool ed25519_verify(const Key32& public_key, std::string_view message, const Sig64& signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    // The request id only has to be unique on one socket; fall back to the
    // standard library's source rather than fail a request over it.
    std::random_device rd;
    for (auto& x : b) x = uint8_t(rd());
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The identity file

namespace {

std::mutex g_identity_mutex;
std::optional<DeviceIdentity> g_identity_cache;

Result<DeviceIdentity> identity_from_private(const Key32& private_key) {
  auto pub = ed25519_public_key(private_key);
  if (!pub) return std::move(pub).take_err();
  DeviceIdentity id;
  id.private_key = private_key;
  id.public_key = *pub;
  // The id follows the key we actually sign with, never a stored public key
  // that might not belong to it.
  id.device_id = sha256_hex(id.public_key);
  return id;
}

std::optional<Key32> as_key32(const std::vector<uint8_t>& v) {
  if (v.size() != 32) return std::nullopt;
  Key32 k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// What reading the existing file gave.
struct StoredKeys {
  bool usable = false;  // false: nothing there or not usable; make a new one
  bool present = false;  // a file (usable or not) is at the path
  Key32 private_key{};
};

Result<StoredKeys> read_stored_keys(const std::string& path) {
  StoredKeys out;
  auto content = fs::read_file_if_exists(path);
  if (!content) {
    // Something is at the path but cannot be read; it is set aside like any
    // other unusable file rather than overwritten.
    out.present = true;
    return out;
  }
  if (!*content) return out;
  out.present = true;
  auto doc = json::parse(**content);
  if (!doc || !doc->is_object()) return out;
  auto priv = doc->find("privateKey");
  auto pub = doc->find("publicKey");
  if (priv == doc->end() || pub == doc->end() || !priv->is_string() || !pub->is_string()) return out;
  auto priv_bytes = decode_base64url(priv->get_ref<const std::string&>());
  if (!priv_bytes) return std::move(priv_bytes).take_err();
  auto pub_bytes = decode_base64url(pub->get_ref<const std::string&>());
  if (!pub_bytes) return std::move(pub_bytes).take_err();
  auto key = as_key32(*priv_bytes);
  if (!key || pub_bytes->size() != 32) return out;
  out.usable = true;
  out.private_key = *key;
  return out;
}

std::string identity_dir() { return gateway::get_gateway_home() + "/identity"; }

Result<DeviceIdentity> create_identity(const std::string& path, bool set_aside_old) {
  Key32 private_key{};
  if (RAND_bytes(private_key.data(), int(private_key.size())) != 1) return err("生成设备密钥失败: 随机数源不可用");
  auto id = identity_from_private(private_key);
  if (!id) return id;
  const int64_t now = timefmt::now_ms();
  if (now < 0) return err("生成设备密钥失败: 系统时间早于 1970 年");

  json::Value file = json::Value::object();
  file["version"] = 1;
  file["deviceId"] = id->device_id;
  file["publicKey"] = encode_base64url(id->public_key);
  file["privateKey"] = encode_base64url(id->private_key);
  file["createdAtMs"] = uint64_t(now);

  if (auto made = fs::create_dirs(identity_dir(), 0700); !made)
    return err(fmt::format("创建身份目录失败: {}", made.error()));
  if (set_aside_old) {
    // Never overwrite a key we could not use: it may be the only copy of a
    // device the gateway already knows.
    std::string aside = fmt::format("{}.unusable-{}", path, now);
    if (std::rename(path.c_str(), aside.c_str()) != 0 && !fs::is_missing_errno(errno))
      return err(fmt::format("保存身份文件失败: {}", fs::os_error_text(errno)));
  }
  if (auto wrote = fs::write_secret_file(path, json::pretty(file)); !wrote)
    return err(fmt::format("保存身份文件失败: {}", wrote.error()));
  return id;
}

}  // namespace

Result<DeviceIdentity> load_device_identity() {
  std::lock_guard lock(g_identity_mutex);
  if (g_identity_cache) return *g_identity_cache;
  const std::string path = identity_dir() + "/device.json";
  // Another Marlune may be making the identity right now: both must end up
  // with the one that is stored. The lock is taken when it can be: without
  // it a stored key still reads, and making a new one fails on its own with
  // the reason.
  auto file_lock = fs::lock_file(path);
  auto stored = read_stored_keys(path);
  if (!stored) return std::move(stored).take_err();
  Result<DeviceIdentity> id = stored->usable ? identity_from_private(stored->private_key)
                                             : create_identity(path, stored->present);
  if (id) g_identity_cache = *id;
  return id;
}

void reset_device_identity_cache_for_tests() {
  std::lock_guard lock(g_identity_mutex);
  g_identity_cache.reset();
}

}  // namespace marlune::gateway
