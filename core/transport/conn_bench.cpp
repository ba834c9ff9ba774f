// Round trips of one small request through a Conn to the stand-in server on loopback, beside the same number
// of bytes sent and echoed back over a bare TLS 1.3 socket set up the same way, alternately in the same loop.
// The ratio between the two (last column; p99_vs_ref for the tails) is the cost of the WebSocket framing, the
// request matching, the I/O thread hand-offs and the server's handling. A third client, a bare synchronous
// WebSocket on the calling thread, sends the same request to the same server: conn_vs_ws is the part of that
// cost which is the client's own (the request matching and the hand-offs to and from its I/O thread).

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "core/transport/address.h"
#include "core/transport/testenv.h"

namespace quorl::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Micros = std::chrono::duration<double, std::micro>;

// The request measured: the probe's challenge, which any connection may ask for.
wire::Request probeRequest() {
  wire::Request req;
  req.mutable_auth_begin()->set_username(std::string(kProbeUsername));
  req.mutable_auth_begin()->set_device_id(std::string(kProbeDeviceID));
  return req;
}

// A TLS 1.3 echo server on loopback with a fresh self-signed certificate.
class TlsEcho {
 public:
  base::Error start() {
    auto cert = testserver::makeSelfSigned({"127.0.0.1"});
    if (!cert) return cert.error();
    boost::system::error_code ec;
    tls_.use_certificate_chain(asio::buffer(cert->certPem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(cert->keyPem.data(), cert->keyPem.size()), ssl::context::pem, ec);
    if (ec) return base::errorf("echo certificate: %s", ec.message());
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
    return base::Error();
  }
  ~TlsEcho() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ssl::stream<tcp::socket> s(std::move(sock), tls_);
    co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    std::array<char, 4096> buf{};
    while (!ec) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec)
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A bare TLS client of the echo server, sending the same bytes as the framed request.
struct BareTls {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> s{ioc, tls};
  std::string payload, back;

  boost::system::error_code connect(uint16_t port) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
    tls.set_verify_mode(ssl::verify_none);
    boost::system::error_code ec;
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // The same socket set-up as the client's.
    if (!ec) s.lowest_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) s.handshake(ssl::stream_base::client, ec);
    wire::Frame frame;
    frame.set_req_id(1);
    *frame.mutable_request() = probeRequest();
    payload = frame.SerializeAsString();
    back.assign(payload.size(), '\0');
    return ec;
  }
  boost::system::error_code roundTrip() {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(payload), ec);
    if (!ec) asio::read(s, asio::buffer(back), ec);
    return ec;
  }
};

// A bare synchronous WebSocket client of the stand-in, with the client's socket set-up, sending the framed
// request and reading the answer on the calling thread.
struct BareWebSocket {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  boost::beast::websocket::stream<ssl::stream<tcp::socket>> ws{ioc, tls};
  std::string payload;
  boost::beast::flat_buffer back;

  boost::system::error_code connect(const std::string& url) {
    boost::system::error_code ec;
    auto addr = parseServerAddress(url);
    if (!addr) return asio::error::invalid_argument;
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
    tls.set_verify_mode(ssl::verify_none);
    auto& sock = boost::beast::get_lowest_layer(ws);
    sock.connect({asio::ip::make_address(addr->host), addr->portNumber()}, ec);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    if (!ec) ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (!ec) ws.handshake(addr->authority(), addr->path, ec);
    ws.binary(true);
    wire::Frame frame;
    frame.set_req_id(1);
    *frame.mutable_request() = probeRequest();
    payload = frame.SerializeAsString();
    return ec;
  }
  boost::system::error_code roundTrip() {
    boost::system::error_code ec;
    ws.write(asio::buffer(payload), ec);
    back.clear();
    if (!ec) ws.read(back, ec);
    return ec;
  }
};

// Each iteration: one request through a Conn, the same through the bare WebSocket, then the same bytes over
// the bare TLS socket, each timed.
void BM_RoundTrip(benchmark::State& state) {
  testing::StandIn srv;
  if (auto err = srv.start()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  auto ctx = base::Context::background();
  auto conn = srv.dial(ctx);
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  TlsEcho echo;
  if (auto err = echo.start()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  BareTls bare;
  if (auto ec = bare.connect(echo.port())) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  BareWebSocket bareWs;
  if (auto ec = bareWs.connect(srv->url())) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  const wire::Request req = probeRequest();
  std::vector<double> ours, ws, ref;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto resp = (*conn)->Do(ctx, req);
    ours.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (!resp) {
      state.SkipWithError(resp.error().text().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    auto wsEc = bareWs.roundTrip();
    ws.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (wsEc) {
      state.SkipWithError(wsEc.message().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    auto ec = bare.roundTrip();
    ref.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
  }
  state.counters["conn_p50_us"] = percentile(ours, 0.50);
  state.counters["conn_p99_us"] = percentile(ours, 0.99);
  state.counters["bare_ws_p50_us"] = percentile(ws, 0.50);
  state.counters["conn_vs_ws"] = percentile(ours, 0.50) / percentile(ws, 0.50);
  state.counters["tls_p50_us"] = percentile(ref, 0.50);
  state.counters["tls_p99_us"] = percentile(ref, 0.99);
  state.counters["p99_vs_ref"] = percentile(ours, 0.99) / percentile(ref, 0.99);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);  // the last column
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Iterations(5000);

}  // namespace
}  // namespace quorl::transport
