/*
 * Checks how an offer's ICE candidates are rewritten and filtered, when a media probe is refused
 * before it starts, and how a relay carries one TCP connection through a SOCKS5 proxy. The
 * rewriting tests pass a callback in place of opening a relay: it records the endpoint asked for
 * and answers a made-up local port, so the text handling runs without a socket. Only the last test
 * moves real bytes, from a client through a relay and the proxy to an echo server, and it is
 * skipped when the proxy fixture is not usable.
 */
#include "core/call/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/base/scope.h"
#include "core/netx/microsocks_fixture.h"

namespace quorl::call {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each candidate differs in the one thing that decides its fate: 1 is UDP, 2 is passive with an
// upper-case transport, 3 is active, 4 is passive on IPv6, 5 has a port that is not a number, and
// 6 ends before its type. The last line ends in a bare \n, so the expected text also shows that
// line endings are kept.
const char* kOffer =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
    "a=candidate:2 1 TCP 1015021823 10.0.0.5 40001 typ host tcptype passive\r\n"
    "a=candidate:3 1 tcp 1010827519 10.0.0.6 9 typ host tcptype active\r\n"
    "a=candidate:4 1 tcp 1015021823 fd00::7 40002 typ host tcptype passive\r\n"
    "a=candidate:5 1 tcp 1015021823 10.0.0.8 http typ host tcptype passive\r\n"
    "a=candidate:6 1 tcp 1015021823 10.0.0.9\r\n"
    "a=mid:0\n";

TEST(Relay, RewriteKeepsOnlyPassiveTcpCandidatesOnLoopback) {
  std::vector<std::pair<std::string, uint16_t>> opened;
  auto r = rewriteTCPCandidates(kOffer, [&](const std::string& a, uint16_t p) -> base::Result<uint16_t> {
    opened.emplace_back(a, p);
    // The endpoint is already recorded here, so the first call answers 5001 and the second 5002.
    return uint16_t(5000 + opened.size());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, uint16_t>>{{"10.0.0.5", 40001}, {"fd00::7", 40002}}));
  EXPECT_EQ(r->offer,
            "v=0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=candidate:2 1 TCP 1015021823 127.0.0.1 5001 typ host tcptype passive\r\n"
            "a=candidate:4 1 tcp 1015021823 127.0.0.1 5002 typ host tcptype passive\r\n"
            "a=mid:0\n");

  // One endpoint that cannot be opened fails the whole rewrite with the callback's error; the
  // candidate is not just left out.
  auto failed = rewriteTCPCandidates(
      kOffer, [](const std::string&, uint16_t) -> base::Result<uint16_t> { return base::Error(base::ErrBadState); });
  EXPECT_TRUE(!failed && base::is(failed.error(), base::ErrBadState));

  auto none = rewriteTCPCandidates("a=candidate:1 1 udp 1 10.0.0.5 4 typ host\r\n",
                                   [](const std::string&, uint16_t) -> base::Result<uint16_t> { return 1; });
  ASSERT_TRUE(none);
  // An offer with nothing to relay is still a success. The callback would have answered a port, so
  // a count of 0 also shows that it was not used.
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(none->offer, "");

  // However many a unit offers, only the first few get a relay (a listener and a thread each).
  std::string many = "v=0\r\n";
  // Ports run from 20000 to 22999, all valid and distinct, so the last one opened tells where the
  // rewriting stopped.
  for (int i = 0; i < 3000; ++i) {
    many += "a=candidate:" + std::to_string(i) + " 1 tcp 1015021823 10.0.0.5 " + std::to_string(20000 + i) +
            " typ host tcptype passive\r\n";
  }
  opened.clear();
  auto capped = rewriteTCPCandidates(many, [&](const std::string& a, uint16_t p) -> base::Result<uint16_t> {
    opened.emplace_back(a, p);
    return uint16_t(5000 + opened.size());
  });
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->count, kMaxRelayedCandidates);
  ASSERT_EQ(opened.size(), static_cast<size_t>(kMaxRelayedCandidates));
  // Candidates are taken in offer order, so the last one opened has the index one below the limit.
  EXPECT_EQ(opened.back(), (std::pair<std::string, uint16_t>{"10.0.0.5", 20000 + kMaxRelayedCandidates - 1}));
}

TEST(Relay, ProbeFilterListsEachEndpointOnce) {
  struct Case {
    const char* name;
    MediaTransport t;
    std::string offer;
    std::string endpoints;
    // Counts matching candidate lines, not distinct endpoints: two lines for ::1 port 7 give one
    // endpoint and a count of 2.
    int count;
  } cases[] = {
      {"udp", MediaTransport::UDP, kOffer, "10.0.0.5:40000", 1},
      {"tcp", MediaTransport::TCP, kOffer, "10.0.0.5:40001, [fd00::7]:40002, 10.0.0.8:http", 3},
      {"twice", MediaTransport::UDP, "a=candidate:1 1 udp 1 ::1 7 typ host\r\na=candidate:2 1 udp 1 ::1 7 typ host\r\n",
       "[::1]:7", 2},
      {"none", MediaTransport::TCP, "a=candidate:1 1 udp 1 10.0.0.1 7 typ host\r\n", "", 0},
  };
  for (const auto& c : cases) {
    auto f = filterProbeCandidates(c.offer, c.t);
    EXPECT_EQ(f.endpoints, c.endpoints) << c.name;
    EXPECT_EQ(f.count, c.count) << c.name;
  }
}

TEST(Relay, ProbeWithoutCandidatesOpensNothing) {
  // Starts non-empty, so that finding it empty afterwards proves the probe wrote to it.
  std::string endpoints = "x";
  bool submitted = false;
  auto r = ProbeMedia(
      base::Context::background(), "a=candidate:1 1 udp 1 10.0.0.1 7 typ host\r\n", MediaTransport::TCP, nullptr,
      base::Logger(),
      [&](const base::Context&, const std::string&) {
        submitted = true;
        return base::Error();
      },
      &endpoints);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrMediaPortNotOffered));
  EXPECT_EQ(r.error().text(), "call: media port not offered by server");
  EXPECT_EQ(endpoints, "");
  EXPECT_FALSE(submitted);
}

TEST(Relay, ProbeOverAProxyRefusesUdp) {
  // The offer does hold a UDP candidate, so the refusal comes from combining UDP with a proxy and
  // not from an empty filter result.
  const netx::Proxy proxy = netx::testing::enabledProxy("127.0.0.1", 1);
  auto r = ProbeMedia(base::Context::background(), "a=candidate:1 1 udp 1 10.0.0.1 7 typ host\r\n", MediaTransport::UDP,
                      &proxy, base::Logger(), [](const base::Context&, const std::string&) { return base::Error(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "call: SOCKS5 proxy does not relay UDP");
}

TEST(Relay, CarriesOneConnectionThroughAnAuthenticatingProxy) {
  netx::testing::Microsocks socks({"-u", "relay", "-P", "s3cret"});
  if (!socks.ok()) GTEST_SKIP() << socks.why();

  // An echo server standing for the forwarding unit's passive candidate.
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Serves one connection and echoes until a read or write fails; the client's side closing is
  // what ends the loop.
  std::thread echo([&] {
    boost::system::error_code ec;
    tcp::socket s(ioc);
    acc.accept(s, ec);
    char buf[64];
    while (!ec) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf, n), ec);
    }
  });

  // Declared before the relays, so it runs after they are destroyed. The thread has to be joined
  // even when an ASSERT returns early, because destroying a joinable std::thread terminates the
  // program.
  auto joiner = base::ScopeExit([&] {
    boost::system::error_code ec;
    acc.close(ec);
    if (echo.joinable()) echo.join();
  });

  relaySet relays(netx::testing::enabledProxy("127.0.0.1", socks.port(), "relay", "s3cret"), base::Logger());
  auto port = relays.add("127.0.0.1", acc.local_endpoint().port());
  ASSERT_TRUE(port) << port.error().text();

  tcp::socket c(ioc);
  c.connect({asio::ip::make_address("127.0.0.1"), *port});
  asio::write(c, asio::buffer(std::string("hello")));
  char got[5];
  // Waits for all five bytes, since TCP may deliver them in pieces.
  asio::read(c, asio::buffer(got));
  EXPECT_EQ(std::string(got, 5), "hello");

  // The listener served its one connection.
  tcp::socket second(ioc);
  boost::system::error_code ec;
  second.connect({asio::ip::make_address("127.0.0.1"), *port}, ec);
  EXPECT_TRUE(ec) << "a second connection to a relay is refused";

  relays.Close();
  // The echo server has nothing more to send, so this read can end only because the connection
  // did.
  asio::read(c, asio::buffer(got, 1), ec);
  EXPECT_TRUE(ec) << "closing the relays ends the relayed connection";
}

}  // namespace
}  // namespace quorl::call
