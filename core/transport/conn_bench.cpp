// Round trips of one small request through a Conn to the stand-in server on loopback, beside the same number
// of bytes sent and echoed back over a bare TLS 1.3 socket, in the same run. The ratio between the two is the
// cost of the WebSocket framing, the request matching, the I/O thread hand-offs and the server's handling.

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
#include <chrono>
#include <thread>
#include <vector>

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

void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));  // items_per_second: round trips per second
}

void BM_ConnRoundTrip(benchmark::State& state) {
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
  const wire::Request req = probeRequest();
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto resp = (*conn)->Do(ctx, req);
    micros.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (!resp) {
      state.SkipWithError(resp.error().text().c_str());
      break;
    }
  }
  reportLatencies(state, micros);
}
BENCHMARK(BM_ConnRoundTrip)->UseRealTime()->MinTime(2.0);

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
      if (!ec) co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

void BM_BareTlsRoundTrip(benchmark::State& state) {
  TlsEcho echo;
  if (auto err = echo.start()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
  tls.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> s(ioc, tls);
  boost::system::error_code ec;
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), echo.port()}, ec);
  if (!ec) s.handshake(ssl::stream_base::client, ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  // The same bytes as the framed request above.
  wire::Frame frame;
  frame.set_req_id(1);
  *frame.mutable_request() = probeRequest();
  const std::string payload = frame.SerializeAsString();
  std::string back(payload.size(), '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(payload), ec);
    if (!ec) asio::read(s, asio::buffer(back), ec);
    micros.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  reportLatencies(state, micros);
}
BENCHMARK(BM_BareTlsRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quorl::transport
