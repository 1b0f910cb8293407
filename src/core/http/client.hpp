#pragma once
// A small HTTP GET client on libcurl. It knows nothing of what it fetches:
// callers get the response head, then the body piece by piece (or whole, for
// small answers), and may stop a transfer at any time.
//
// Address policy: https only, with TLS verification against the system's
// certificates; redirects are followed only to https. Plain http is allowed
// only to a loopback host (127.0.0.0/8, ::1, localhost), where local test
// servers live. Proxies come from the usual environment variables.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::http {

struct Request {
  std::string url;
  std::string user_agent;
  // The whole exchange: connecting, the head and the whole body. 0: none.
  std::chrono::milliseconds timeout{30'000};
  // A PEM file of extra trusted certificates, replacing the system store
  // (tests with a local TLS server). Empty: the system store.
  std::string ca_file;
};

struct Head {
  long status = 0;
  std::optional<uint64_t> content_length;  // nullopt: not announced
};

// Where a transfer ended without completing.
enum class Stage {
  Request,  // no response head (address refused, name resolution, connection, TLS, time-out)
  Body,     // the head came, the body could not be read to its end
  Stopped,  // a callback asked to stop
};

struct Outcome {
  bool ok = false;
  Stage stage = Stage::Request;
  std::string error;  // the client's description when !ok and stage != Stopped
  Head head;          // filled once the head has come
  bool head_seen = false;
};

struct Handlers {
  // The final response head (redirects are not shown). false: stop.
  std::function<bool(const Head&)> on_head;
  // One piece of the body. false: stop.
  std::function<bool(std::string_view piece)> on_data;
  // Polled at least every 100 ms while the transfer waits, so that a stalled
  // transfer can be stopped too. true: stop.
  std::function<bool()> should_stop;
};

// GET, streaming. Every call ends with one Outcome; callbacks run on the
// calling thread.
Outcome get(const Request& request, const Handlers& handlers);

struct Response {
  Head head;
  std::string body;
};
// GET, with the whole body kept (small answers: release feeds). A body larger
// than `max_body` bytes fails at the Body stage.
Outcome fetch(const Request& request, Response& out, size_t max_body = 16u << 20);

// Ok when the address may be fetched under the policy above; else the reason.
Status check_address(std::string_view url);
// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

}  // namespace marlune::http
