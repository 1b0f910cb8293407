// The one file that speaks WebSocket through Boost.Beast. Everything runs on
// a private io_context owned by the socket, driven only while its owner waits
// for something, so no thread or background reader is involved.
#include <utility>  // g++ 12 needs it before the Asio headers

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <variant>

#include "gateway/client/client.hpp"

namespace marlune::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Replies of the chat history can be large; stay well above them.
constexpr size_t kMaxMessageBytes = 64u << 20;

// Parsed form of a ws or wss URL. `host` is what the resolver and TLS checks use, while
// `host_header` keeps the URL's brackets and explicit port.
struct ParsedUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
};

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return err(fmt::format("URL error: unsupported scheme in {}", url));
  }
  // The authority ends at the first "/", "?" or "#", and the tail keeps that character.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return err("URL error: invalid IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return err("URL error: invalid port");
      port = after.substr(1);
      if (port.empty()) return err("URL error: invalid port");
    }
  } else {
    // Without brackets the first colon splits host from port. So "a:b:c" yields port "b:c", which
    // the digit check refuses.
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return err("URL error: invalid port");
    }
  }
  if (out.host.empty()) return err("URL error: empty host name");
  if (!port.empty()) {
    // Checking for at most five digits before stoul keeps it from throwing or overflowing; "65536"
    // still fails the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return err("URL error: invalid port");
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  std::string host_text = bracketed ? "[" + out.host + "]" : out.host;
  out.host_header = port.empty() ? host_text : host_text + ":" + out.port;
  // The fragment is dropped, and a target not starting with "/" gets one, so "?q" becomes "/?q".
  std::string_view target = tail.substr(0, tail.find('#'));
  out.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

// Runs the context until `done` or the deadline. False on the deadline.
bool run_until(net::io_context& ioc, const bool& done, SteadyClock::time_point deadline) {
  // Each pass runs one handler. The context stops whenever it runs out of work, so it is restarted
  // before the next pass. If a pass ran nothing, the context stopped and `done` is still false, no
  // pending operation can set it. The function then returns false, exactly as for a passed
  // deadline.
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped() && !done) {
      // Nothing left that could finish the operation.
      return done;
    }
  }
  return true;
}

// These codes mean the peer closed the connection or the local side dropped it, so a failed read
// with one of them is reported as Closed rather than Error.
bool is_closed_error(const beast::error_code& ec) {
  return ec == ws::error::closed || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted;
}

}  // namespace

// Exactly one of `plain` or `tls` is set by open_websocket, and `visit` picks whichever it is.
// `reading` marks a read in flight and `ended` marks that a read failed. The queue holds outcomes
// in arrival order.
struct GatewaySocket::Impl {
  net::io_context ioc;
  net::ssl::context ssl_ctx{net::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
  std::deque<FrameOutcome> queue;
  bool reading = false;
  bool ended = false;

  template <class F>
  void visit(F&& f) {
    if (plain) f(*plain);
    else if (tls) f(*tls);
  }

  tcp::socket* lowest_socket() {
    if (plain) return &beast::get_lowest_layer(*plain).socket();
    if (tls) return &beast::get_lowest_layer(*tls).socket();
    return nullptr;
  }

  // Shutting down and closing the socket makes pending operations complete with operation_aborted.
  // Running the context for up to a second lets those handlers, which capture `this` or caller
  // locals, finish first.
  void drop_connection() {
    if (auto* s = lowest_socket()) {
      beast::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
    // Let the aborted operations finish while everything they touch exists.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(1));
  }

  ~Impl() { drop_connection(); }

  void push(FrameOutcome::Kind kind, std::string text = {}) { queue.push_back({kind, std::move(text)}); }

  // The callback fires inside a pending async_read. So Ping, Pong and Close outcomes are queued
  // ahead of the message that read finally delivers.
  void install_control_callback() {
    visit([this](auto& s) {
      s.control_callback([this](ws::frame_type kind, beast::string_view) {
        switch (kind) {
          case ws::frame_type::ping: push(FrameOutcome::Kind::Ping); break;
          case ws::frame_type::pong: push(FrameOutcome::Kind::Pong); break;
          case ws::frame_type::close: push(FrameOutcome::Kind::Close); break;
        }
      });
    });
  }

  // Only one read is kept in flight. A text payload is copied out, while a binary payload is
  // dropped with only its kind recorded. The buffer is then emptied so the next read starts clean.
  void start_read() {
    reading = true;
    visit([this](auto& s) {
      s.async_read(buffer, [this, &s](beast::error_code ec, size_t) {
        reading = false;
        if (ec) {
          ended = true;
          if (is_closed_error(ec)) push(FrameOutcome::Kind::Closed);
          else push(FrameOutcome::Kind::Error, ec.message());
          return;
        }
        if (s.got_text()) push(FrameOutcome::Kind::Text, beast::buffers_to_string(buffer.data()));
        else push(FrameOutcome::Kind::Binary);
        buffer.consume(buffer.size());
      });
    });
  }

  FrameOutcome pop() {
    FrameOutcome out = std::move(queue.front());
    queue.pop_front();
    return out;
  }

  // Queued outcomes come first. Once a read has failed and the queue is drained, every call
  // returns Closed. A Timeout leaves the read pending with `reading` still true, so the next call
  // continues it instead of starting a second one. With a zero limit and an empty queue, the read
  // is started and Timeout comes back at once.
  FrameOutcome wait(std::chrono::milliseconds limit) {
    if (!queue.empty()) return pop();
    if (ended) return {FrameOutcome::Kind::Closed, {}};
    if (!reading) start_read();
    const auto deadline = SteadyClock::now() + limit;
    while (queue.empty()) {
      if (ioc.stopped()) ioc.restart();
      auto now = SteadyClock::now();
      if (now >= deadline) return {FrameOutcome::Kind::Timeout, {}};
      ioc.run_one_for(deadline - now);
      if (queue.empty() && !reading && ended) return {FrameOutcome::Kind::Closed, {}};
    }
    return pop();
  }

  // Blocks with no deadline until the write completes. The buffer points straight at the caller's
  // text, which lives until this call returns. A read already in flight can complete meanwhile and
  // queue outcomes for the next wait.
  Status send(std::string_view text) {
    if (ended) return err("Trying to work with closed connection");
    bool done = false;
    beast::error_code result;
    visit([&](auto& s) {
      s.text(true);
      s.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code ec, size_t) {
        result = ec;
        done = true;
      });
    });
    while (!done) {
      if (ioc.stopped()) ioc.restart();
      ioc.run_one();
    }
    if (result) return err(result.message());
    return {};
  }
};

GatewaySocket::GatewaySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GatewaySocket::GatewaySocket(GatewaySocket&&) noexcept = default;
GatewaySocket& GatewaySocket::operator=(GatewaySocket&&) noexcept = default;
GatewaySocket::~GatewaySocket() = default;

Status GatewaySocket::send_text(std::string_view text) { return impl_->send(text); }
FrameOutcome GatewaySocket::wait_frame(std::chrono::milliseconds limit) { return impl_->wait(limit); }

std::string normalize_gateway_url(std::string_view url) {
  if (url.starts_with("ws://") || url.starts_with("wss://")) return std::string(url);
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  return "ws://" + std::string(url);
}

// The attempt runs parse, resolve, TLS setup, TCP connect, TLS handshake and WebSocket upgrade in
// that order. Every stage counts against the single deadline computed below, and a timeout reports
// the system's timed_out message.
Result<GatewaySocket> open_websocket(const std::string& url, std::chrono::milliseconds limit) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::move(parsed).take_err();
  auto impl = std::make_unique<GatewaySocket::Impl>();
  const auto deadline = SteadyClock::now() + limit;
  const std::string timeout_text = beast::error_code(net::error::timed_out).message();

  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool done = false;
  resolver.async_resolve(parsed->host, parsed->port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  // The pending handler captures locals by reference. It is cancelled, and the context is drained,
  // before this function returns and those locals vanish.
  if (!run_until(impl->ioc, done, deadline)) {
    resolver.cancel();
    impl->drop_connection();
    return err(timeout_text);
  }
  if (ec) return err(ec.message());

  if (parsed->tls) {
    impl->ssl_ctx.set_default_verify_paths(ec);
    impl->ssl_ctx.set_verify_mode(net::ssl::verify_peer);
    impl->tls = std::make_unique<TlsWs>(impl->ioc, impl->ssl_ctx);
    SSL* ssl = impl->tls->next_layer().native_handle();
    beast::error_code addr_ec;
    (void)net::ip::make_address(parsed->host, addr_ec);
    if (addr_ec) {
      // A host name: send it as SNI and require it in the certificate.
      if (SSL_set_tlsext_host_name(ssl, parsed->host.c_str()) != 1 || SSL_set1_host(ssl, parsed->host.c_str()) != 1)
        return err("TLS 初始化失败");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), parsed->host.c_str()) != 1) {
      return err("TLS 初始化失败");
    }
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->ioc);
  }

  // Each step shares the one deadline; a step that overruns ends the attempt.
  auto step = [&](auto start) -> Status {
    bool finished = false;
    beast::error_code step_ec;
    start([&](beast::error_code e) {
      step_ec = e;
      finished = true;
    });
    if (!run_until(impl->ioc, finished, deadline)) {
      impl->drop_connection();
      return err(timeout_text);
    }
    if (step_ec) return err(step_ec.message());
    return {};
  };

  Status connected = step([&](auto on_done) {
    // async_connect tries each resolved endpoint in turn until one accepts.
    auto& lowest = impl->tls ? beast::get_lowest_layer(*impl->tls) : beast::get_lowest_layer(*impl->plain);
    lowest.async_connect(endpoints, [on_done](beast::error_code e, const tcp::endpoint&) { on_done(e); });
  });
  if (!connected) return std::move(connected).take_err();
  if (auto* s = impl->lowest_socket()) {
    // Requests are small and each one is awaited; never hold them back.
    beast::error_code ignored;
    s->set_option(tcp::no_delay(true), ignored);
  }

  if (impl->tls) {
    Status shaken = step([&](auto on_done) {
      impl->tls->next_layer().async_handshake(net::ssl::stream_base::client, on_done);
    });
    if (!shaken) return std::move(shaken).take_err();
  }

  Status upgraded = Status();
  impl->visit([&](auto& s) {
    s.set_option(
        ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
    s.read_message_max(kMaxMessageBytes);
    // The Host header carries brackets for IPv6 and the port only when the URL named one.
    upgraded = step([&](auto on_done) { s.async_handshake(parsed->host_header, parsed->target, on_done); });
  });
  if (!upgraded) return std::move(upgraded).take_err();

  // The callback is installed after the upgrade, so only control frames seen by later reads are
  // queued.
  impl->install_control_callback();
  return GatewaySocket(std::move(impl));
}

}  // namespace marlune::gateway
