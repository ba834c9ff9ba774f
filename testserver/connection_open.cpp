/*
 * Carries an accepted socket through three chained asynchronous steps: the TLS handshake, one HTTP
 * request read and the WebSocket accept. Each handler starts the next step only on success and on
 * an error returns without starting another. A request for another path gets a 404 and a close
 * instead of an upgrade. The hub learns of the connection only in onAccept, just before the first
 * read.
 */
#include "testserver/connection.h"

#include <openssl/ssl.h>

#include <boost/beast/websocket/ssl.hpp>
#include <cstring>

namespace quorl::testserver {

namespace {
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr const char* kExporterLabel = "EXPORTER-Channel-Binding";
}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<ssl::context> ctx, const ConnectionEnv& env, uint64_t id)
    : ws_(std::move(socket), *ctx), ctx_(std::move(ctx)), env_(env), id_(id) {}

void Connection::start() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->ws_).expires_after(kHandshakeTimeout);
    self->ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) { self->onTls(ec); });
  });
}

void Connection::onTls(beast::error_code ec) {
  if (ec) return;  // a client that gives up, or refuses our certificate
  // Takes 32 bytes of TLS exporter output, which both ends of one TLS session compute alike. The
  // hub checks login proofs against them, so a proof made in another session fails.
  binding_.resize(32);
  if (SSL_export_keying_material(ws_.next_layer().native_handle(), binding_.data(), binding_.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    env_.log.warn("cannot export the channel binding", {{"conn", id_}});
    return;
  }
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  http::async_read(ws_.next_layer(), buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onHttp(ec); });
}

void Connection::onHttp(beast::error_code ec) {
  if (ec) return;
  beast::get_lowest_layer(ws_).expires_never();
  auto req = parser_->release();
  parser_.reset();
  if (req.target() != env_.path) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
    res->set(http::field::server, "quorl-testserver");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = "not found\n";
    res->prepare_payload();
    // The lambda holds res too, because async_write only refers to the message, which must live
    // until the write ends.
    http::async_write(ws_.next_layer(), *res,
                      [self = shared_from_this(), res](beast::error_code, size_t) { self->closeNow(); });
    return;
  }
  websocket::stream_base::timeout t;
  t.handshake_timeout = kHandshakeTimeout;
  // Beast pings after half the idle time: an interval of 30 s gives a 60 s timeout and a ping
  // after 30 s of silence.
  t.idle_timeout = 2 * env_.pingInterval;
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quorl-testserver"); }));
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void Connection::onAccept(beast::error_code ec) {
  if (ec) return;
  if (closed_) return;
  env_.hub->attach(shared_from_this());
  attached_ = true;
  env_.log.debug("connection opened", {{"conn", id_}});
  readNext();
}

}  // namespace quorl::testserver
