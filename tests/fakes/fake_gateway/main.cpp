// A stand-in for the Brimhold gateway's WebSocket server, for tests.
//
//   fake_gateway --port N [--scenario FILE] [--record FILE]
//
// Listens on 127.0.0.1:N (0 picks a free port) and prints "LISTENING <port>"
// on its first output line once it accepts connections. Every connection gets
// the connect challenge; the "connect" request is checked the way the real
// gateway checks it (Ed25519 signature over the v3 text, device id = SHA-256
// of the public key, the echoed nonce, the token), then requests are answered
// from the scenario. The scenario file may also come from the environment
// variable FAKE_GATEWAY_SCENARIO. Every text frame received is appended to the
// record file, one line each.
//
// Scenario (all keys optional):
//   "token":     the token to accept; absent: BRIMHOLD_GATEWAY_TOKEN when set,
//                else any token
//   "challenge": {"mode": normal|never|ping_first|other_event|garbage|binary|
//                 bad_payload|bad_utf8|close|drop, "delayMs", "nonce", "event"}
//   "connect":   {"mode": accept|refuse|silent|close|drop|bad_utf8|garbage|binary|event_first,
//                 "message", "delayMs"}
//   "afterConnect": steps run right after the connect answer
//   "methods":   {"<method>": steps} replacing the built-in answer
//   "sessions", "history" {"<key>": [...]}, "reply" {"thinking": [...],
//   "deltas": [...], "final": "...", "error": "...", "deltaCount": N,
//   "timesFile": FILE, "deltaIntervalUs": N}
//                data for the built-in chat, session and cron methods
//   "cronJobs":  ids "cron.run" accepts besides those of $HOME's job store
// Steps: {"respond": {...}} (a response; "type" and "id" filled in unless
// given, "$omit" as a value drops the key), {"send": json}, {"text": "raw"},
// {"event": name, "payload": json}, {"binary": "..."}, {"ping": true},
// {"badUtf8": true} (a text frame that is not UTF-8),
// {"close": true}, {"drop": true}, {"sleepMs": N}, {"builtin": true},
// {"repeat": N, "steps": [...]}. The text "$id" anywhere in a sent value
// becomes the request's id, "$runId" the run id of a chat.send.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace {

// The parsed scenario, loaded in main before any connection thread starts. It stays an empty
// object when no scenario is given, so every value(...) lookup falls back to its default. The
// session methods later change its "sessions" array under g_mutex.
json g_scenario = json::object();

// Whether the job store under $HOME (cron/jobs.json, as the gateway keeps
// it) or the scenario's "cronJobs" list holds the id.
bool cron_job_known(const std::string& id) {
  // The scenario list is checked first, so a test can accept an id without writing a job store.
  // Entries that are not strings are skipped.
  if (g_scenario.contains("cronJobs")) {
    for (const auto& j : g_scenario["cronJobs"])
      if (j.is_string() && j.get<std::string>() == id) return true;
  }
  // Without HOME, only the scenario list counts.
  const char* home = std::getenv("HOME");
  if (!home) return false;
  std::ifstream in(std::string(home) + "/.brimhold/cron/jobs.json");
  // Parsed without exceptions: a missing or malformed file gives a discarded value, which fails
  // the object check below, so no id is found in the store.
  const json store = json::parse(in, nullptr, false);
  if (!store.is_object() || !store.contains("jobs") || !store["jobs"].is_array()) return false;
  // Only object entries are compared; an entry with no "id" compares as empty text.
  for (const auto& j : store["jobs"])
    if (j.is_object() && j.value("id", "") == id) return true;
  return false;
}
// Stays empty unless --record is given; record() then does nothing.
std::string g_record_path;
std::mutex g_mutex;  // guards the record file and the session data
// Shared by all connections. It numbers the default keys made by sessions.create, so two sessions
// created without a key get different keys, e.g. agent:main:session-1, then agent:main:session-2.
std::atomic<int> g_counter{0};

// Opens the file in append mode for each frame and holds g_mutex while writing, so lines from
// concurrent connections never interleave. The stream closes at the end of scope, which flushes
// each line.
void record(const std::string& text) {
  if (g_record_path.empty()) return;
  std::lock_guard lock(g_mutex);
  std::ofstream out(g_record_path, std::ios::app);
  out << text << "\n";
}

// Two lowercase hex digits per byte, high nibble first, so random_hex(16) gives a 32-character
// nonce.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), int(b.size()));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// Lenient on purpose: the fake accepts what the gateway accepts, so the
// client's own strictness is tested elsewhere.
std::vector<unsigned char> b64url_decode(const std::string& s) {
  std::vector<unsigned char> out;
  unsigned acc = 0;
  int bits = 0;
  // Both alphabets are taken ('-' or '+' as 62, '_' or '/' as 63). Decoding stops at the first
  // other character, such as '=' padding, and leftover bits that do not fill a byte are dropped.
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else break;
    // Worked example: "AAE" is 0, 0, 4. After two symbols there are 12 bits, giving byte 0x00 with
    // 4 bits left. 'E' makes 10 bits, giving (4 >> 2) = 0x01, and 2 bits stay unused.
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Only the low 8 bits are taken, so older bits still in acc, or shifted out of it on long
      // input, never reach the output.
      out.push_back((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The 32-byte digest becomes 64 lowercase hex digits, the form the connect check compares with the
// claimed device id.
std::string sha256_hex(const std::vector<unsigned char>& data) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

bool verify_ed25519(const std::vector<unsigned char>& pub, const std::string& msg,
                    const std::vector<unsigned char>& sig) {
  // Wrong sizes are refused before OpenSSL is called. Ed25519 is verified in one shot with no
  // digest named, and both the key and the context are freed on every path.
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Precedence: the scenario's "token" when it is a string, then BRIMHOLD_GATEWAY_TOKEN, else `any`
// is set and every token passes. A variable that is set but empty still counts, so only an empty
// token then matches.
std::string expected_token(bool& any) {
  any = false;
  if (g_scenario.contains("token") && g_scenario["token"].is_string()) return g_scenario["token"];
  if (const char* env = std::getenv("BRIMHOLD_GATEWAY_TOKEN")) return env;
  any = true;
  return {};
}

// Checks a connect request; empty when it is acceptable, else the reason.
std::string check_connect(const json& req, const std::string& nonce) {
  if (!req.is_object() || req.value("type", "") != "req" || req.value("method", "") != "connect")
    return "expected connect request";
  const json& p = req.value("params", json::object());
  // Every field is read with at() and get<>(), so a missing key or a wrong type throws. The catch
  // below turns it into a refusal reason instead of ending the connection.
  try {
    const json& device = p.at("device");
    const json& client = p.at("client");
    // The order of checks fixes which reason a client sees when several things are wrong: nonce,
    // device id, signature, protocol, then token.
    if (device.at("nonce").get<std::string>() != nonce) return "nonce mismatch";
    auto pub = b64url_decode(device.at("publicKey").get<std::string>());
    if (sha256_hex(pub) != device.at("id").get<std::string>()) return "device id mismatch";
    std::string scopes;
    // Scopes are joined with commas in the order sent, e.g. ["a","b"] gives "a,b"; an empty list
    // leaves the field empty.
    for (const auto& s : p.at("scopes")) scopes += (scopes.empty() ? "" : ",") + s.get<std::string>();
    const std::string token = p.at("auth").at("token").get<std::string>();
    // Ten fields, each followed by "|", so the text ends with "|" after the platform:
    // v3|deviceId|clientId|mode|role|scopes|signedAt|token|nonce|platform|. The client must sign
    // exactly this text.
    std::ostringstream text;
    text << "v3|" << device.at("id").get<std::string>() << "|" << client.at("id").get<std::string>() << "|"
         << client.at("mode").get<std::string>() << "|" << p.at("role").get<std::string>() << "|" << scopes << "|"
         << device.at("signedAt").get<int64_t>() << "|" << token << "|" << nonce << "|"
         << client.at("platform").get<std::string>() << "|";
    if (!verify_ed25519(pub, text.str(), b64url_decode(device.at("signature").get<std::string>())))
      return "device signature invalid";
    // Only protocol 3 is spoken, so the client's range must include it: min 2 with max 4 passes,
    // min 4 fails.
    if (p.at("minProtocol").get<int>() > 3 || p.at("maxProtocol").get<int>() < 3) return "protocol mismatch";
    bool any = false;
    std::string want = expected_token(any);
    if (!any && token != want) return "unauthorized: gateway token mismatch";
  } catch (const std::exception& e) {
    return std::string("invalid connect params: ") + e.what();
  }
  return {};
}

// Replaces only strings that equal "$id" or "$runId" exactly, recursing into arrays and object
// values. Keys, and strings that merely contain a marker, are left as they are.
void substitute(json& v, const std::string& id, const std::string& run_id) {
  if (v.is_string()) {
    if (v == "$id") v = id;
    else if (v == "$runId") v = run_id;
  } else if (v.is_structured()) {
    for (auto& child : v) substitute(child, id, run_id);
  }
}

// Only top-level keys are removed, so a nested "$omit" is sent literally. erase returns the next
// iterator, which keeps the loop valid while it removes.
void drop_omitted(json& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_string() && *it == "$omit") it = v.erase(it);
    else ++it;
  }
}

// One per accepted socket, run on its own thread. It performs the challenge, then checks the
// connect request, then answers requests one at a time in arrival order.
class Connection {
 public:
  explicit Connection(tcp::socket socket) : ws_(std::move(socket)) {}

  // Each stage returns false when the scenario stops the normal flow. Any read or write error
  // after the client leaves lands in the catch below, so the thread simply ends.
  void run() {
    try {
      ws_.accept();
      if (!challenge()) return;
      if (!connect()) return;
      for (;;) {
        beast::flat_buffer buf;
        ws_.read(buf);
        // Binary frames are skipped without being recorded. Text that is not a JSON object is
        // recorded but not answered.
        if (!ws_.got_text()) continue;
        std::string text = beast::buffers_to_string(buf.data());
        record(text);
        json req = json::parse(text, nullptr, false);
        if (req.is_discarded() || !req.is_object()) continue;
        handle(req);
      }
    } catch (const std::exception&) {
      // The client went away or the scenario ended the connection.
    }
  }

 private:
  websocket::stream<tcp::socket> ws_;
  // Set by drop() and by a "close" step. run_steps checks it before each step, and connect() turns
  // it into false, so run() does not read from a finished line.
  bool ended_ = false;

  void send_json(const json& v) { send_text(v.dump()); }
  void send_text(const std::string& s) {
    // The stream keeps its frame type between writes, so text mode is set again before each text
    // write to undo an earlier binary step.
    ws_.text(true);
    ws_.write(net::buffer(s));
  }
  static void sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Ends the TCP connection without a WebSocket close frame, so the client sees an abrupt end.
  // Errors go into ec and are ignored, since the socket may already be gone.
  void drop() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    ended_ = true;
  }

  // Returns true only in "normal" mode, once the connect.challenge event is sent. Every other mode
  // sends its odd frame, or nothing, and then waits for the client to leave.
  bool challenge() {
    const json c = g_scenario.value("challenge", json::object());
    const std::string mode = c.value("mode", "normal");
    sleep_ms(c.value("delayMs", 0));
    // A scenario nonce makes signatures reproducible; otherwise each connection gets a fresh
    // 32-digit hex nonce.
    nonce_ = c.value("nonce", random_hex(16));
    const json event = {{"type", "event"},
                        {"event", "connect.challenge"},
                        {"payload", {{"nonce", nonce_}, {"ts", 1765700000000ull}}}};
    if (mode == "never") {
      hold_open();
      return false;
    }
    // ping_first sends only a ping: no challenge event follows, because every non-normal mode
    // returns false below.
    if (mode == "ping_first") ws_.ping({});
    else if (mode == "other_event") send_json({{"type", "event"}, {"event", c.value("event", "tick")}, {"payload", nullptr}});
    else if (mode == "garbage") send_text(c.value("text", "not json at all"));
    else if (mode == "bad_utf8") send_text("\xff\xfe");
    else if (mode == "binary") {
      ws_.binary(true);
      ws_.write(net::buffer(std::string("\x01\x02")));
    } else if (mode == "bad_payload") send_json({{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", nonce_}, {"ts", -1}}}});
    else if (mode == "close") ws_.close(websocket::close_code::normal);
    else if (mode == "drop") drop();
    else send_json(event);
    // After "drop", ended_ is set and the socket closed, so the wait is skipped.
    if (mode != "normal") {
      // The client is expected to give up; keep the line open until it does.
      if (!ended_) hold_open();
      return false;
    }
    return true;
  }

  // Reads until the peer closes or a read fails, still recording text frames, so a test can see
  // what the client sent after a refusal. It always returns normally.
  void hold_open() {
    try {
      for (;;) {
        beast::flat_buffer buf;
        ws_.read(buf);
        if (ws_.got_text()) record(beast::buffers_to_string(buf.data()));
      }
    } catch (const std::exception&) {
    }
  }

  // Reads exactly one frame, whatever its type, as the connect request. The request is checked
  // before the mode applies, so "refuse" uses its own message only when the request was otherwise
  // valid; a real problem wins.
  bool connect() {
    beast::flat_buffer buf;
    ws_.read(buf);
    std::string text = beast::buffers_to_string(buf.data());
    record(text);
    json req = json::parse(text, nullptr, false);
    const json c = g_scenario.value("connect", json::object());
    const std::string mode = c.value("mode", "accept");
    sleep_ms(c.value("delayMs", 0));
    // A missing or non-string id is echoed back as an empty string.
    std::string id = req.is_object() && req.contains("id") && req["id"].is_string() ? req["id"].get<std::string>() : "";
    std::string problem = req.is_discarded() ? "invalid json" : check_connect(req, nonce_);
    if (mode == "refuse" && problem.empty()) problem = c.value("message", "connection refused by scenario");
    if (mode == "silent") {
      hold_open();
      return false;
    }
    if (mode == "close") {
      // After the close frame, hold_open reads until the close handshake ends or the client goes.
      ws_.close(websocket::close_code::normal);
      hold_open();
      return false;
    }
    if (mode == "drop") {
      drop();
      return false;
    }
    if (mode == "bad_utf8") {
      send_text("\xff\xfe");
      hold_open();
      return false;
    }
    if (mode == "garbage") {
      send_text("{\"type\":\"res\",");
      hold_open();
      return false;
    }
    if (mode == "binary") {
      ws_.binary(true);
      ws_.write(net::buffer(std::string("\x00", 1)));
      hold_open();
      return false;
    }
    // event_first sends a tick event and then falls through to the normal answer, so the client
    // must skip events while it waits for its response.
    if (mode == "event_first") send_json({{"type", "event"}, {"event", "tick"}, {"payload", {{"ts", 1}}}});
    if (!problem.empty()) {
      // Every refusal, malformed params included, uses the code UNAUTHORIZED and then waits for
      // the client to hang up.
      send_json({{"type", "res"}, {"id", id}, {"ok", false}, {"error", {{"code", "UNAUTHORIZED"}, {"message", problem}}}});
      hold_open();
      return false;
    }
    send_json({{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"type", "hello-ok"}, {"protocol", 3}}}});
    // These steps get an empty id and run id, so "$id" and "$runId" become empty strings. No
    // method is passed, so "builtin" steps do nothing here.
    if (g_scenario.contains("afterConnect")) run_steps(g_scenario["afterConnect"], "", "");
    return !ended_;
  }

  // A scenario entry for the method replaces the built-in answer, unless its steps include
  // {"builtin": true}. Every request gets a fresh run id.
  void handle(const json& req) {
    const std::string id = req.value("id", "");
    const std::string method = req.value("method", "");
    const json params = req.value("params", json::object());
    const json methods = g_scenario.value("methods", json::object());
    std::string run_id = "run-" + random_hex(8);
    if (methods.contains(method)) run_steps(methods[method], id, run_id, &method, &params);
    else builtin(method, id, run_id, params);
  }

  void run_steps(const json& steps, const std::string& id, const std::string& run_id,
                 const std::string* method = nullptr, const json* params = nullptr) {
    // Steps run in order. A step is matched on the first key this chain tests, so a step holding
    // both "respond" and "send" only responds.
    for (const json& step : steps) {
      if (ended_) return;
      if (step.contains("respond")) {
        json r = {{"type", "res"}, {"id", id}};
        // Keys given in the step override the defaults, so a step may set its own "type" or "id".
        for (auto& [k, v] : step["respond"].items()) r[k] = v;
        substitute(r, id, run_id);
        drop_omitted(r);
        send_json(r);
      } else if (step.contains("send")) {
        json v = step["send"];
        substitute(v, id, run_id);
        send_json(v);
      } else if (step.contains("text")) {
        send_text(step["text"].get<std::string>());
      } else if (step.contains("badUtf8")) {
        send_text("\xff\xfe");
      } else if (step.contains("event")) {
        json payload = step.value("payload", json(nullptr));
        substitute(payload, id, run_id);
        send_json({{"type", "event"}, {"event", step["event"]}, {"payload", payload}});
      } else if (step.contains("binary")) {
        ws_.binary(true);
        ws_.write(net::buffer(step["binary"].get<std::string>()));
      } else if (step.contains("ping")) {
        ws_.ping({});
      } else if (step.contains("close")) {
        ws_.close(websocket::close_code::normal);
        // The wait comes first, so ended_ is set only once the client has gone.
        hold_open();
        ended_ = true;
      } else if (step.contains("drop")) {
        drop();
      } else if (step.contains("sleepMs")) {
        sleep_ms(step["sleepMs"].get<int64_t>());
      } else if (step.contains("builtin") && method && params) {
        builtin(*method, id, run_id, *params);
      } else if (step.contains("repeat")) {
        // Nested steps share the id and run id. A close or drop inside them stops the remaining
        // repeats.
        for (int i = 0; i < step["repeat"].get<int>() && !ended_; ++i) run_steps(step["steps"], id, run_id, method, params);
      }
    }
  }

  void ok(const std::string& id, const json& payload) {
    send_json({{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload}});
  }
  void fail(const std::string& id, const std::string& message) {
    send_json({{"type", "res"}, {"id", id}, {"ok", false}, {"error", {{"code", "INVALID_REQUEST"}, {"message", message}}}});
  }

  // runId and sessionKey are set first, so the fields passed in may override them.
  void chat_event(const std::string& run_id, const std::string& session, const json& fields) {
    json payload = {{"runId", run_id}, {"sessionKey", session}};
    for (auto& [k, v] : fields.items()) payload[k] = v;
    send_json({{"type", "event"}, {"event", "chat"}, {"payload", payload}});
  }

  static json text_content(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

  // g_mutex is held only while scenario data is read or changed, and released before any send, so
  // a slow client never blocks other connections' session calls. The unique_lock releases whatever
  // is still held at return.
  void builtin(const std::string& method, const std::string& id, const std::string& run_id, const json& params) {
    std::unique_lock lock(g_mutex);
    if (method == "sessions.list") {
      json sessions = g_scenario.value("sessions", json::array());
      lock.unlock();
      ok(id, {{"sessions", sessions}, {"count", sessions.size()}});
    } else if (method == "sessions.create") {
      // A key given in params is used as is, even when a session with that key already exists.
      json entry = {{"key", params.value("key", "agent:main:session-" + std::to_string(++g_counter))},
                    {"sessionId", random_hex(8)},
                    {"agentId", params.value("agentId", "main")},
                    {"createdAt", 1765700000000ull},
                    {"updatedAt", 1765700000000ull}};
      if (params.contains("model") && !params["model"].is_null()) entry["model"] = params["model"];
      if (!g_scenario.contains("sessions")) g_scenario["sessions"] = json::array();
      g_scenario["sessions"].push_back(entry);
      lock.unlock();
      ok(id, {{"ok", true}, {"key", entry["key"]}, {"entry", entry}});
    } else if (method == "sessions.patch") {
      json* found = nullptr;
      // When several sessions share the key, the last one found is patched.
      for (auto& s : g_scenario["sessions"])
        if (s.value("key", "") == params.value("key", "")) found = &s;
      if (!found) {
        lock.unlock();
        fail(id, "session not found: " + params.value("key", ""));
        return;
      }
      if (params.contains("model")) (*found)["model"] = params["model"];
      // "label" is stored under "displayName".
      if (params.contains("label")) (*found)["displayName"] = params["label"];
      json entry = *found;
      lock.unlock();
      ok(id, {{"ok", true}, {"key", entry["key"]}, {"entry", entry}, {"resolved", {{"model", entry.value("model", json(nullptr))}}}});
    } else if (method == "sessions.delete") {
      auto& sessions = g_scenario["sessions"];
      bool removed = false;
      if (sessions.is_array()) {
        // Only the first match is removed; breaking right after erase avoids using the erased
        // iterator. The answer is ok:true even when nothing matched, with deleted false.
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
          if (it->value("key", "") == params.value("key", "")) {
            sessions.erase(it);
            removed = true;
            break;
          }
      }
      lock.unlock();
      ok(id, {{"ok", true}, {"deleted", removed}});
    } else if (method == "chat.history") {
      json history = g_scenario.value("history", json::object());
      json messages = history.value(params.value("sessionKey", ""), json::array());
      lock.unlock();
      ok(id, {{"sessionKey", params.value("sessionKey", "")}, {"messages", messages}});
    } else if (method == "chat.send") {
      // Copied so the events below can be sent without the lock.
      json reply = g_scenario.value("reply", json::object());
      lock.unlock();
      const std::string session = params.value("sessionKey", "");
      // The response comes before any chat event, so the client learns the run id first. Then come
      // thinking deltas, counted deltas, listed deltas, and finally an error or a final event.
      ok(id, {{"runId", run_id}, {"status", "started"}});
      for (const auto& t : reply.value("thinking", json::array()))
        chat_event(run_id, session, {{"state", "thinking_delta"}, {"thinking", t}});
      std::string whole;
      if (reply.contains("deltaCount")) {
        // Many small pieces, each stamped with its send time (wall clock, µs)
        // in "timesFile" when given, for latency measurements.
        const int n = reply["deltaCount"].get<int>();
        // "deltaIntervalUs" paces the pieces (a spin, for precision).
        const auto interval = std::chrono::microseconds(reply.value("deltaIntervalUs", 0));
        const auto first = std::chrono::steady_clock::now();
        std::vector<int64_t> sent_us;
        sent_us.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
          std::string piece = "d" + std::to_string(i) + " ";
          whole += piece;
          // Piece i waits until first + i * interval; with a 500 µs interval, piece 3 leaves no
          // earlier than 1.5 ms after piece 0. An interval of 0 never waits.
          while (std::chrono::steady_clock::now() < first + interval * i) {
          }
          // Stamped just before the write, from the system clock, so the stamps can be compared
          // with ones taken in another process.
          sent_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
          chat_event(run_id, session,
                     {{"state", "delta"}, {"message", {{"role", "assistant"}, {"content", text_content(piece)}}}});
        }
        // Written only after all pieces are sent, one stamp per line, so file output does not
        // disturb the pacing.
        if (reply.contains("timesFile")) {
          std::ofstream times(reply["timesFile"].get<std::string>());
          for (auto t : sent_us) times << t << "\n";
        }
      }
      for (const auto& d : reply.value("deltas", json::array())) {
        whole += d.get<std::string>();
        chat_event(run_id, session, {{"state", "delta"}, {"message", {{"role", "assistant"}, {"content", text_content(d)}}}});
      }
      // An "error" key ends the run with an error event and no final. A null error sends the event
      // without errorMessage.
      if (reply.contains("error")) {
        json fields = {{"state", "error"}};
        if (!reply["error"].is_null()) fields["errorMessage"] = reply["error"];
        chat_event(run_id, session, fields);
        return;
      }
      // Without "final", the final text is all deltas joined, e.g. "d0 d1 " from two counted
      // pieces followed by any listed ones.
      const std::string final_text = reply.value("final", whole);
      chat_event(run_id, session,
                 {{"state", "final"}, {"message", {{"role", "assistant"}, {"content", text_content(final_text)}}}});
    } else if (method == "cron.run") {
      lock.unlock();
      // Like the real scheduler: only a job of its store runs; any other id
      // is refused.
      const std::string job_id = params.value("id", params.value("jobId", ""));
      // "id" takes precedence over "jobId".
      if (!cron_job_known(job_id)) {
        fail(id, "unknown cron job id: " + job_id);
      } else {
        // Shared by every connection, so successive runs are numbered run-1, run-2 and so on.
        static std::atomic<int> runs{0};
        ok(id, {{"enqueued", true}, {"runId", "run-" + std::to_string(++runs)}});
      }
    } else {
      lock.unlock();
      fail(id, "unknown method: " + method);
    }
  }

  std::string nonce_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string scenario_path;
  // Flags are read in pairs, so a trailing flag with no value is ignored, and an unknown flag
  // skips its value too. atoi gives 0 for text that is not a number, which picks a free port.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--scenario") scenario_path = argv[i + 1];
    else if (flag == "--record") g_record_path = argv[i + 1];
  }
  // The default of -1 makes --port required.
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: fake_gateway --port N [--scenario FILE] [--record FILE]\n");
    return 2;
  }
  // --scenario takes precedence over FAKE_GATEWAY_SCENARIO.
  if (scenario_path.empty())
    if (const char* env = std::getenv("FAKE_GATEWAY_SCENARIO")) scenario_path = env;
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    // A missing file also parses as discarded and so exits with 2.
    g_scenario = json::parse(in, nullptr, false);
    if (g_scenario.is_discarded() || !g_scenario.is_object()) {
      std::fprintf(stderr, "fake_gateway: unreadable scenario %s\n", scenario_path.c_str());
      return 2;
    }
  }
  try {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    // The bound port is printed, so with --port 0 the test learns the chosen port from this line.
    // The flush matters because stdout into a pipe is buffered.
    std::printf("LISTENING %u\n", unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      // Like the real gateway's server: small frames go out at once.
      socket.set_option(tcp::no_delay(true));
      // Each connection runs on its own thread, which owns the socket, and the loop goes straight
      // back to accept, so clients are served concurrently.
      std::thread([s = std::move(socket)]() mutable { Connection(std::move(s)).run(); }).detach();
    }
  } catch (const std::exception& e) {
    // Reached when the address cannot be bound, e.g. the port is in use, or accept fails.
    std::fprintf(stderr, "fake_gateway: %s\n", e.what());
    return 1;
  }
}
