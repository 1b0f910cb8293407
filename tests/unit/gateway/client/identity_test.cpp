/*
 * Tests the gateway client's cryptographic helpers and device identity loading: Ed25519 keys and
 * signatures against a published vector, SHA-256 hex digests, unpadded base64url encoding with its
 * strict decoder, and load_device_identity. Each identity test runs under its own TempHome, whose
 * constructor and destructor reset the process-wide identity cache, so both the cache and the
 * identity folder start empty. The identity cases check how the stored file is created and what is
 * cached. They also check that unusable files are set aside, that undecodable keys fail without
 * touching anything, and that concurrent first loads agree on one identity.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "unit/gateway/client/test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;
using testing::TempHome;

// Reads the hex two digits at a time with std::stoi in base 16; the i + 1 < size bound drops a
// trailing odd digit instead of reading past the end.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies a decoded vector into a fixed-size array for the key APIs; any bytes past the vector's
// length stay zero.
template <size_t N>
std::array<uint8_t, N> to_array(const std::vector<uint8_t>& v) {
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// Signing the empty message with the vector's secret must reproduce its signature byte for byte,
// and the same signature must fail to verify for the message "x".
TEST(GatewayCrypto, Rfc8032TestVector1) {
  const auto secret = to_array<32>(from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  const auto expected_pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto expected_sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  auto pub = ed25519_public_key(secret);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(std::vector<uint8_t>(pub->begin(), pub->end()), expected_pub);
  auto sig = ed25519_sign(secret, "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(std::vector<uint8_t>(sig->begin(), sig->end()), expected_sig);
  EXPECT_TRUE(ed25519_verify(*pub, "", *sig));
  EXPECT_FALSE(ed25519_verify(*pub, "x", *sig));
}

TEST(GatewayCrypto, Sha256Hex) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Encoding gives text with no '=' padding and with '-' and '_' in the alphabet. For 0xfb, the top
// six bits 111110 are index 62, written '-'. The last two bits, filled out with zeros to 110000,
// are index 48, written 'w'.
TEST(GatewayBase64Url, EncodeAndDecode) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0xfb}, "-w"},
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {{'h', 'i', '!', '?'}, "aGkhPw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64url(c.bytes), c.text);
    auto back = decode_base64url(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
  // Unpadded length is ceil(4n/3): 32 bytes give 42.67, so 43 characters, and 64 bytes give 85.33,
  // so 86; a 43-character string of 'A' decodes back to 32 bytes.
  EXPECT_EQ(encode_base64url(std::vector<uint8_t>(32, 7)).size(), 43u);
  EXPECT_EQ(encode_base64url(std::vector<uint8_t>(64, 7)).size(), 86u);
  EXPECT_EQ(decode_base64url(std::string(43, 'A'))->size(), 32u);
}

TEST(GatewayBase64Url, DecodeErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // No padding is accepted: '=' is reported as padding when it ends an input whose length is a
  // multiple of four, and as an invalid symbol elsewhere. Lengths of 5 or 41 leave a remainder of
  // 1 mod 4, which no byte count produces.
  const Case cases[] = {
      {"ab+d", "Base64 解码失败: Invalid symbol 43, offset 2."},
      {"ab/d", "Base64 解码失败: Invalid symbol 47, offset 2."},
      {"ab d", "Base64 解码失败: Invalid symbol 32, offset 2."},
      {"abcd\n", "Base64 解码失败: Invalid symbol 10, offset 4."},
      {"a=cd", "Base64 解码失败: Invalid symbol 61, offset 1."},
      {"abcd=", "Base64 解码失败: Invalid symbol 61, offset 4."},
      {"abcde", "Base64 解码失败: Invalid input length: 5"},
      {std::string(41, 'A'), "Base64 解码失败: Invalid input length: 41"},
      {"ab==", "Base64 解码失败: Invalid padding"},
      {"abc=", "Base64 解码失败: Invalid padding"},
      {std::string(43, 'A') + "=", "Base64 解码失败: Invalid padding"},
      {"ab", "Base64 解码失败: Invalid last symbol 98, offset 1."},
      {"abd", "Base64 解码失败: Invalid last symbol 100, offset 2."},
  };
  // Unused low bits of the last symbol must be zero. In "ab", 'b' (index 27, 011011) carries four
  // bits beyond the one byte, and in "abd", 'd' (index 29, 011101) carries two, so both are
  // rejected at that symbol's offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_base64url(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Where load_device_identity keeps the identity, under the gateway home inside the temporary HOME.
std::string identity_path(const TempHome& home) { return home.gateway_home() + "/identity/device.json"; }

TEST(GatewayIdentity, CreatedWithSortedKeysAndPrivateModes) {
  TempHome home;
  auto id = load_device_identity();
  ASSERT_TRUE(id.ok()) << id.error();

  // Modes are masked with 0777 so only permission bits are compared: the file must be owner
  // read/write only and the folder owner-only.
  struct stat st{};
  ASSERT_EQ(stat(identity_path(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home.gateway_home() + "/identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ifstream in(identity_path(home));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file ends at its closing brace, with no trailing newline.
  EXPECT_NE(text.back(), '\n');
  const json doc = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // nlohmann::json's default object keeps keys sorted, so this checks only the key set; the
  // raw-text checks below check the written order and the two-space indentation.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAtMs", "deviceId", "privateKey", "publicKey", "version"}));
  // Key order in the text itself, one key per line.
  EXPECT_LT(text.find("\"createdAtMs\""), text.find("\"deviceId\""));
  EXPECT_LT(text.find("\"publicKey\""), text.find("\"version\""));
  EXPECT_NE(text.find("\n  \"deviceId\": "), std::string::npos);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["deviceId"], id->device_id);
  // 43 unpadded base64url characters hold exactly the 32 key bytes.
  EXPECT_EQ(doc["privateKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(doc["publicKey"], encode_base64url(id->public_key));
  // The device id is the SHA-256 hex of the raw public key bytes, hence 64 characters.
  EXPECT_EQ(id->device_id, sha256_hex(id->public_key));
  EXPECT_EQ(id->device_id.size(), 64u);
}

// After a successful load the identity comes from memory: deleting the file changes neither the id
// nor makes the second call write a new file.
TEST(GatewayIdentity, CachedForTheProcess) {
  TempHome home;
  auto first = load_device_identity();
  ASSERT_TRUE(first.ok());
  std::filesystem::remove(identity_path(home));
  auto second = load_device_identity();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_FALSE(std::filesystem::exists(identity_path(home)));
}

TEST(GatewayIdentity, StoredFiles) {
  // A known key pair and a second, unrelated public key.
  const Key32 priv = to_array<32>(from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  const std::string priv_b64 = encode_base64url(priv);
  const std::string pub_b64 = encode_base64url(*ed25519_public_key(priv));
  const std::string other_pub_b64 = encode_base64url(std::vector<uint8_t>(32, 9));
  // The id every kept file must yield, computed from the private key's own public key.
  const std::string derived_id = sha256_hex(*ed25519_public_key(priv));

  struct Case {
    const char* name;
    std::string content;
    // Kept: loaded and left byte for byte. Replaced: a new identity is written and the old file
    // moved aside. Fails: the load returns the decoder's error.
    enum { Kept, Replaced, Fails } outcome;
    const char* error;
  };
  // The stored deviceId and publicKey are not relied on: a wrong id or another pair's public key
  // still loads with the id derived from the private key. Files that are not JSON or not UTF-8,
  // lack a string publicKey, or hold a key of the wrong length are replaced. A key string that
  // fails base64url decoding is an error.
  const Case cases[] = {
      {"usable file with a wrong device id", json{{"privateKey", priv_b64}, {"publicKey", pub_b64}, {"deviceId", "x"}}.dump(),
       Case::Kept, ""},
      {"public key of another pair", json{{"privateKey", priv_b64}, {"publicKey", other_pub_b64}}.dump(), Case::Kept, ""},
      {"31-byte private key", json{{"privateKey", encode_base64url(std::vector<uint8_t>(31, 1))}, {"publicKey", pub_b64}}.dump(),
       Case::Replaced, ""},
      {"no public key", json{{"privateKey", priv_b64}}.dump(), Case::Replaced, ""},
      {"numeric public key", json{{"privateKey", priv_b64}, {"publicKey", 5}}.dump(), Case::Replaced, ""},
      {"not json", "{oops", Case::Replaced, ""},
      {"not utf-8", "\xff\xfe", Case::Replaced, ""},
      {"padded private key", json{{"privateKey", priv_b64 + "="}, {"publicKey", pub_b64}}.dump(), Case::Fails,
       "Base64 解码失败: Invalid padding"},
      {"bad public key symbol", json{{"privateKey", priv_b64}, {"publicKey", "a+b"}}.dump(), Case::Fails,
       "Base64 解码失败: Invalid symbol 43, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write("identity/device.json", c.content);
    auto id = load_device_identity();
    std::ifstream in(identity_path(home));
    std::string now((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> aside;
    // Set-aside copies are found by name prefix, since these tests do not fix the suffix after
    // "unusable-".
    for (auto& e : std::filesystem::directory_iterator(home.gateway_home() + "/identity"))
      if (e.path().filename().string().starts_with("device.json.unusable-")) aside.push_back(e.path());
    switch (c.outcome) {
      case Case::Kept:
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(id->device_id, derived_id);
        EXPECT_EQ(now, c.content);
        EXPECT_TRUE(aside.empty());
        break;
      case Case::Replaced: {
        ASSERT_TRUE(id.ok()) << id.error();
        // The replacement key pair is fresh, so its id differs from the known pair's and matches
        // the rewritten file.
        EXPECT_NE(id->device_id, derived_id);
        EXPECT_EQ(json::parse(now)["deviceId"], id->device_id);
        // The unusable file is kept aside, never overwritten.
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream old(aside[0]);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), {}), c.content);
        break;
      }
      case Case::Fails:
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error(), c.error);
        // The failing file stays in place unchanged.
        EXPECT_EQ(now, c.content);
        // Nothing was cached: the next attempt fails the same way.
        EXPECT_EQ(load_device_identity().error(), c.error);
        break;
    }
  }
}

TEST(GatewayIdentity, FolderThatCannotBeCreated) {
  TempHome home;
  // A regular file named identity blocks creating the folder, so the load fails with the
  // folder-creation error prefix.
  home.write("identity", "a file where the folder should be");
  auto id = load_device_identity();
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().starts_with("创建身份目录失败: ")) << id.error();
}

TEST(GatewayIdentity, ConcurrentFirstLoadsCreateOneIdentity) {
  TempHome home;
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&ids, i] {
      auto id = load_device_identity();
      // Each slot holds the id or the error text. If every thread failed with one message the
      // equality check would still pass, so the file check below is what confirms a real identity
      // was written.
      ids[i] = id.ok() ? id->device_id : id.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  std::ifstream in(identity_path(home));
  EXPECT_EQ(json::parse(in)["deviceId"], ids[0]);
  // One identity file, and the lock file its making left beside it.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(home.gateway_home() + "/identity"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The sorted listing must hold exactly these two names, so no temporary or set-aside file
  // remains.
  EXPECT_EQ(names, (std::vector<std::string>{".device.json.lock", "device.json"}));
}

}  // namespace
}  // namespace marlune::gateway
