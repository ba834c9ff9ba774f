// The connectivity test: whether the server can be reached, and whether call media reaches its forwarding unit
// over UDP and over TCP, through the proxy settings in force. It runs beside every other command and keeps
// nothing: its connection and the probes' connections close on every way out.

#include <chrono>
#include <thread>

#include "core/api/core.h"
#include "core/api/result.h"
#include "core/call/relay.h"
#include "core/transport/address.h"
#include "core/transport/auth.h"
#include "core/transport/errors.h"

namespace quorl::api {

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckLimit = 15s;

uint32_t millisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void portCheck(v1::PortCheck* out, v1::CheckStatus status, std::string endpoint, uint32_t latencyMs,
               std::string detail) {
  out->set_status(status);
  out->set_endpoint(std::move(endpoint));
  out->set_latency_ms(latencyMs);
  out->set_detail(std::move(detail));
}

v1::PortCheck mediaCheck(const base::Context& ctx, transport::Conn& conn, call::MediaTransport transport,
                         const netx::Proxy& proxy, const base::Logger& log) {
  v1::PortCheck out;
  if (transport == call::MediaTransport::UDP && proxy.Enabled) {
    portCheck(&out, v1::CHECK_SKIPPED, "", 0, "SOCKS5 proxy does not relay UDP");
    return out;
  }
  base::Context limited = ctx.withTimeout(kCheckLimit);
  wire::v1::Request req;
  req.mutable_media_probe();
  auto resp = transport::Check(conn.Do(limited, req));
  if (!resp) {
    limited.cancel();
    portCheck(&out, v1::CHECK_FAILED, "", 0, "media probe request: " + resp.error().text());
    return out;
  }
  const std::string probeId = resp->media_probe_offer().probe_id();
  const std::string sdp = resp->media_probe_offer().sdp();
  auto submit = [&](const base::Context& c, const std::string& answer) -> base::Error {
    wire::v1::Request a;
    a.mutable_media_probe_answer()->set_probe_id(probeId);
    a.mutable_media_probe_answer()->set_sdp(answer);
    return transport::Check(conn.Do(c, a)).error();
  };
  std::string endpoints;
  auto probed = call::ProbeMedia(limited, sdp, transport, &proxy, log, submit, &endpoints);
  limited.cancel();
  if (!probed) {
    const bool notOffered = probed.error().is(call::ErrMediaPortNotOffered);
    portCheck(&out, notOffered ? v1::CHECK_NOT_OFFERED : v1::CHECK_FAILED, endpoints, 0, probed.error().text());
    return out;
  }
  portCheck(&out, v1::CHECK_OK, probed->endpoints, static_cast<uint32_t>(probed->setup.count()), "");
  return out;
}

}  // namespace

v1::Result Core::testConnectivity(const base::Context& ctx, const std::string& address) {
  serverConf snap = srvSnapshot();
  std::string url;
  transport::DialOptions opts;
  std::optional<std::string> expectedId;
  if (!address.empty()) {
    auto normal = transport::NormalizeURL(address);
    if (!normal) return answer(v1::API_INVALID_ARGUMENT, normal.error().text());
    url = *normal;
    // A typed address is not trusted yet: the test only asks whether it answers.
    opts.Insecure = true;
    opts.Proxy = snap.Proxy.netx();
  } else {
    if (!snap.configured()) return answer(v1::API_BAD_STATE, "no server configured");
    url = snap.URL;
    opts = dialOptions();
    expectedId = snap.ServerID;
  }
  const netx::Proxy proxy = snap.Proxy.netx();

  v1::Result res;
  auto* r = res.mutable_connectivity();
  r->set_address(transport::DisplayAddress(url));
  r->set_via_proxy(proxy.Enabled);

  const auto start = std::chrono::steady_clock::now();
  base::Context limited = ctx.withTimeout(kCheckLimit);
  std::shared_ptr<transport::Conn> conn;
  base::Error err = [&]() -> base::Error {
    auto c = transport::Dial(limited, url, opts);
    if (!c) return c.error();
    conn = *c;
    auto id = transport::ReadServerID(limited, *conn);
    if (!id) return id.error();
    if (expectedId && *id != *expectedId) {
      return base::errorf("%w: server id %q", base::Error(transport::ErrServerIdentityChanged), *id);
    }
    return {};
  }();
  limited.cancel();
  if (err) {
    if (conn) conn->Close();
    portCheck(r->mutable_websocket(), v1::CHECK_FAILED, r->address(), 0, err.text());
    portCheck(r->mutable_media_udp(), v1::CHECK_SKIPPED, "", 0, "websocket not reachable");
    portCheck(r->mutable_media_tcp(), v1::CHECK_SKIPPED, "", 0, "websocket not reachable");
    return res;
  }
  portCheck(r->mutable_websocket(), v1::CHECK_OK, r->address(), millisSince(start), "");

  // Both media checks at once over the one connection; each writes only its own field.
  v1::PortCheck udp;
  std::thread udpCheck([&] { udp = mediaCheck(ctx, *conn, call::MediaTransport::UDP, proxy, log_); });
  *r->mutable_media_tcp() = mediaCheck(ctx, *conn, call::MediaTransport::TCP, proxy, log_);
  udpCheck.join();
  *r->mutable_media_udp() = std::move(udp);
  conn->Close();
  return res;
}

}  // namespace quorl::api
