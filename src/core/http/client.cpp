/*
 * Carries out HTTP GET requests through libcurl under a single address policy. check_address
 * parses the address with curl's URL parser and accepts https, or plain http only to a loopback
 * host. get runs one easy handle inside a multi handle, waking at least every 100 ms so that
 * should_stop can end a stalled transfer. on_header and on_body feed the Handlers through a shared
 * Transfer, and get then sorts the result into an Outcome stage. fetch builds on get to collect a
 * body up to a size limit.
 */
#include "core/http/client.hpp"

#include "core/mask.hpp"
#include "core/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace marlune::http {
namespace {

// std::call_once makes curl_global_init run once per process, even when several threads start
// transfers together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Letters are lowered first, so "LOCALHOST" matches, and brackets around an IPv6 literal are
// removed.
bool is_loopback_host(std::string_view raw) {
  std::string host = text::lower_ascii(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form: four numbers, the first 127.
  unsigned parts[4];
  int n = 0;
  size_t pos = 0;
  while (n < 4 && pos <= host.size()) {
    size_t end = host.find('.', pos);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(pos, end - pos);
    // At most three digits per part, so stoul cannot overflow; values above 255 are refused just
    // below.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    parts[n++] = unsigned(std::stoul(part));
    if (parts[n - 1] > 255) return false;
    pos = end + 1;
    if (end == host.size()) break;
  }
  return n == 4 && pos > host.size() && parts[0] == 127;
}

struct Parsed {
  std::string scheme;
  std::string host;
};

Result<Parsed> parse_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return err("out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return err("invalid address " + mask::loggable_url(text) + ": " + curl_url_strerror(rc));
  }
  Parsed p;
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = text::lower_ascii(part);
  // part stays null when curl_url_get fails, and curl_free accepts null, so the free needs no
  // check.
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
  curl_free(part);
  curl_url_cleanup(u);
  return p;
}

// A single Transfer is handed to both callbacks as their user pointer, and get reads its outcome
// after the loop.
struct Transfer {
  const Handlers* handlers = nullptr;
  CURL* easy = nullptr;
  Outcome out;
  bool stopped = false;
  bool location = false;  // the current head carries a Location header
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  // A new status line starts another response's head, so a Location seen in an earlier head is
  // forgotten.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") t->location = false;
  if (line.size() > 9 && text::lower_ascii(line.substr(0, 9)) == "location:") t->location = true;
  if (line != "\r\n" && line != "\n") return len;
  // The end of one response's head. A redirect (followed, or refused by the
  // redirect policy) or an interim answer is not the final head.
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // Interim answers such as 100 Continue are skipped. A 3xx without a Location (such as 304)
  // counts as the final head.
  if (code < 200) return len;
  if (code >= 300 && code < 400 && t->location) return len;
  curl_off_t cl = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  t->out.head.status = code;
  t->out.head.content_length = cl >= 0 ? std::optional<uint64_t>(uint64_t(cl)) : std::nullopt;
  t->out.head_seen = true;
  if (t->handlers->on_head && !t->handlers->on_head(t->out.head)) {
    t->stopped = true;
    // Returning a count other than len makes curl abort the transfer with an error, which get
    // reports as Stopped because stopped is set.
    return 0;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // should_stop is asked before each piece is passed on, so a stop request takes effect even while
  // data keeps arriving.
  if (t->handlers->should_stop && t->handlers->should_stop()) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::string describe(CURLcode rc, const char* errbuf) {
  // The error buffer usually names the specific cause (host, certificate), which is more useful
  // than curl's generic text for the code.
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace

Status check_address(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return std::move(p).take_err();
  if (p->scheme == "https") return {};
  if (p->scheme == "http" && is_loopback_host(p->host)) return {};
  // Named as a log line may show it: a signed download address carries its
  // signature in the query.
  if (p->scheme == "http") return err("refused plain http address " + mask::loggable_url(url) + ": only https is allowed");
  return err("refused address " + mask::loggable_url(url) + ": only https is allowed");
}

Outcome get(const Request& request, const Handlers& handlers) {
  Outcome failed;
  // The address is checked before any curl object exists; the default Outcome already carries the
  // Request stage.
  if (auto ok = check_address(request.url); !ok) {
    failed.error = ok.error();
    return failed;
  }
  global_init();
  Transfer t;
  t.handlers = &handlers;
  t.easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!t.easy || !multi) {
    if (t.easy) curl_easy_cleanup(t.easy);
    if (multi) curl_multi_cleanup(multi);
    failed.error = "the HTTP client could not be created";
    return failed;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (!request.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Redirects may lead only to https, so even a loopback server cannot redirect to plain http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  // libcurl hands the body to on_body in pieces of at most this size (256 KiB).
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A local test server is never reached through a proxy.
  if (auto p = parse_url(request.url); p && is_loopback_host(p->host))
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  int running = 1;
  // Ends when curl reports the handle done, nothing is running, curl_multi_perform fails (finished
  // stays false) or should_stop asks to stop. Between rounds, curl_multi_poll waits at most 100
  // ms.
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || !running) break;
    if (handlers.should_stop && handlers.should_stop()) {
      t.stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, e);

  Outcome out = t.out;
  // stopped is tested first because a callback's abort also ends the transfer with a curl error,
  // and that case must read as Stopped, not as a failure.
  if (t.stopped) {
    out.ok = false;
    out.stage = Stage::Stopped;
  } else if (!finished) {
    out.ok = false;
    // Whether the head arrived decides between Request and Body.
    out.stage = out.head_seen ? Stage::Body : Stage::Request;
    out.error = "the transfer ended unexpectedly";
  } else if (result != CURLE_OK) {
    out.ok = false;
    out.stage = out.head_seen ? Stage::Body : Stage::Request;
    out.error = describe(result, errbuf);
  } else {
    out.ok = true;
    if (!out.head_seen) {
      // A head without the blank line (HTTP/0.9-like) never reached the
      // header callback; take what curl knows.
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.head.status);
      out.head_seen = true;
      if (handlers.on_head && !handlers.on_head(out.head)) {
        out.ok = false;
        out.stage = Stage::Stopped;
      }
    }
  }
  // errbuf belongs to this frame and is registered with the handle, so the handle is cleaned up
  // here, before the function returns.
  curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  return out;
}

Outcome fetch(const Request& request, Response& response, size_t max_body) {
  response = Response{};
  bool too_large = false;
  Handlers h;
  h.on_data = [&](std::string_view piece) {
    // The limit is checked before appending. With max_body 10, a body of 8 and a piece of 3, 11
    // exceeds 10, so the body stays at 8 bytes and the transfer stops.
    if (response.body.size() + piece.size() > max_body) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  Outcome out = get(request, h);
  response.head = out.head;
  // The Stopped stage that the refusal caused is replaced by Body, with a size message. out.ok is
  // already false.
  if (too_large) {
    out.stage = Stage::Body;
    out.error = "the response body is larger than " + std::to_string(max_body) + " bytes";
  }
  return out;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  // A linear scan of the table; an unlisted code such as 418 is returned as bare digits.
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

}  // namespace marlune::http
