// Choosing a server and checking usernames against the stand-in server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/api/core.h"
#include "core/api/testing.h"
#include "core/base/testing/test_limit.h"
#include "core/call/relay.h"
#include "core/platform/secret/fake.h"
#include "core/netx/microsocks_fixture.h"
#include "testserver/fixture.h"

namespace quorl::api {
namespace {

namespace ts = quorl::testserver;

class ServerCommandsTest : public ts::ServerFixture {
 protected:
  void openCore(std::string roots = "") {
    Config cfg;
    cfg.DataDir = coreDir.path().string();
    cfg.Profile = "test";
    cfg.SecretStore = std::make_shared<secret::FakeSecretStore>();
    cfg.Logger = base::Logger([](std::string_view) {}, base::Level::Error);
    cfg.TestRootsPEM = std::move(roots);
    auto c = Core::Open(std::move(cfg));
    ASSERT_TRUE(c) << c.error().text();
    core = std::move(*c);
  }
  v1::Result call(const std::function<void(v1::Command&)>& fill) {
    v1::Command cmd;
    fill(cmd);
    return core->Call(base::Context::background(), cmd);
  }
  v1::Result probe(const std::string& address) {
    return call([&](v1::Command& c) { c.mutable_probe_server()->set_address(address); });
  }
  v1::Result confirm(const v1::ServerProbeResult& p) {
    return call([&](v1::Command& c) {
      c.mutable_confirm_server()->set_url(p.url());
      c.mutable_confirm_server()->set_server_id(p.server_id());
      c.mutable_confirm_server()->set_cert_sha256(p.cert_sha256());
    });
  }
  v1::Result check(const std::string& name) {
    return call([&](v1::Command& c) { c.mutable_check_username()->set_username(name); });
  }
  // Probes the stand-in and confirms what the probe found.
  void chooseServer() {
    auto p = probe(srv->address());
    ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
    ASSERT_EQ(confirm(p.server_probe()).error(), v1::API_OK);
  }

  testing::TempDir coreDir;
  std::unique_ptr<Core> core;
};

TEST_F(ServerCommandsTest, ProbeShowsWhatIsAboutToBeTrustedAndStoresNothing) {
  openCore();
  auto p = probe("  " + srv->address() + "  ");
  ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
  EXPECT_EQ(p.server_probe().url(), srv->url());
  EXPECT_EQ(p.server_probe().address(), srv->address());
  EXPECT_EQ(p.server_probe().server_id(), srv->serverId());
  EXPECT_EQ(p.server_probe().cert_sha256(), srv->fingerprint());
  EXPECT_FALSE(p.server_probe().ca_trusted());  // self-signed
  EXPECT_FALSE(call([](v1::Command& c) { c.mutable_get_server(); }).server().configured());

  ASSERT_EQ(confirm(p.server_probe()).error(), v1::API_OK);
  auto info = call([](v1::Command& c) { c.mutable_get_server(); }).server();
  EXPECT_TRUE(info.configured());
  EXPECT_EQ(info.url(), srv->url());
  EXPECT_EQ(info.cert_sha256(), srv->fingerprint());
}

TEST_F(ServerCommandsTest, ACertificateFromATrustedAuthorityIsReportedTrusted) {
  auto ca = ts::makeAuthority("test ca");
  ASSERT_TRUE(ca) << ca.error().text();
  auto leaf = ts::issueLeaf(*ca, {"127.0.0.1"});
  ASSERT_TRUE(leaf) << leaf.error().text();
  ASSERT_FALSE(srv->setCertificate(*leaf));
  openCore(ca->certPem);
  auto p = probe(srv->address());
  ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
  EXPECT_TRUE(p.server_probe().ca_trusted());
}

TEST_F(ServerCommandsTest, ProbeFailures) {
  openCore();
  auto invalid = probe("http://" + srv->address());
  EXPECT_EQ(invalid.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(invalid.error_message().rfind("transport: invalid server address", 0), 0u) << invalid.error_message();
  std::string address = srv->address();
  srv->stop();
  EXPECT_EQ(probe(address).error(), v1::API_NETWORK);
}

TEST_F(ServerCommandsTest, UsernameChecks) {
  openCore();
  auto noServer = check("bob");
  EXPECT_EQ(noServer.error(), v1::API_BAD_STATE);
  EXPECT_EQ(noServer.error_message(), "username checks require onboarding and a configured server");
  chooseServer();
  account("carol");

  auto free = check("  Bob ");  // checked trimmed and lower-cased
  EXPECT_EQ(free.error(), v1::API_OK) << free.error_message();
  EXPECT_EQ(free.ByteSizeLong(), 0u);

  auto taken = check("CAROL");
  EXPECT_EQ(taken.error(), v1::API_USERNAME_TAKEN) << taken.error_message();

  uint64_t asked = srv->requestCount(wire::v1::Request::kCheckUsername);
  auto tooShort = check("ab");
  EXPECT_EQ(tooShort.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(tooShort.error_message(), "identity: invalid username");
  EXPECT_EQ(srv->requestCount(wire::v1::Request::kCheckUsername), asked);  // refused without asking

  srv->failNext(wire::v1::Request::kCheckUsername, wire::v1::ERR_RATE_LIMITED);
  EXPECT_EQ(check("dave").error(), v1::API_RATE_LIMITED);
}

TEST_F(ServerCommandsTest, AServerThatChangedIsNotAskedForNames) {
  openCore();
  chooseServer();
  const std::string original = srv->serverId();
  srv->setServerId("someone-else");
  auto otherId = check("bob");
  EXPECT_EQ(otherId.error(), v1::API_SERVER_IDENTITY_CHANGED);
  EXPECT_EQ(otherId.error_message(), "transport: server identity changed: server id \"someone-else\"");

  srv->setServerId(original);
  auto cert = ts::makeSelfSigned({"127.0.0.1"});
  ASSERT_TRUE(cert);
  ASSERT_FALSE(srv->setCertificate(*cert));
  EXPECT_EQ(check("bob").error(), v1::API_SERVER_IDENTITY_CHANGED);

  srv->stop();
  EXPECT_EQ(check("bob").error(), v1::API_NETWORK);
}

// The connectivity test against the stand-in: each check's status, and the texts of the ones that fail.
class ConnectivityTest : public ServerCommandsTest {
 protected:
  v1::ConnectivityResult test(const std::string& address = "") {
    auto r = call([&](v1::Command& c) { c.mutable_test_connectivity()->set_address(address); });
    EXPECT_EQ(r.error(), v1::API_OK) << r.error_message();
    return r.connectivity();
  }
  static std::string line(const v1::PortCheck& c) {
    return v1::CheckStatus_Name(c.status()) + (c.detail().empty() ? "" : " " + c.detail());
  }

  // The test where the media checks named must pass. Their ICE and DTLS windows are the program's own (the ICE
  // library gives a TCP check up after eight seconds), and under ThreadSanitizer on cores shared with a loaded
  // suite a probe's packets can wait longer than that to be handled: then, as a person would, this presses the
  // test again, a few times within the test's limit. A road that does not work fails every time.
  v1::ConnectivityResult testWhereMediaPasses(bool udp, bool tcp, const std::string& address = "") {
    const auto deadline = std::chrono::steady_clock::now() + base::testing::patient();
    const auto slow = [](const v1::PortCheck& c) {
      return c.status() == v1::CHECK_FAILED && (c.detail() == call::ErrMediaPortFailed.text() ||
                                                c.detail() == call::ErrMediaPortTimeout.text());
    };
    for (int tries = 1;; ++tries) {
      auto r = test(address);
      const bool again = (udp && slow(r.media_udp())) || (tcp && slow(r.media_tcp()));
      if (!again || tries == 3 || std::chrono::steady_clock::now() > deadline) return r;
      std::printf("media check try %d: udp \"%s\", tcp \"%s\"; trying again\n", tries, line(r.media_udp()).c_str(),
                  line(r.media_tcp()).c_str());
    }
  }
};

TEST_F(ConnectivityTest, ServerUdpAndTcpThroughEachRoad) {
  ASSERT_NO_FATAL_FAILURE(openCore());
  auto none = call([](v1::Command& c) { c.mutable_test_connectivity(); });
  EXPECT_EQ(none.error(), v1::API_BAD_STATE);
  EXPECT_EQ(none.error_message(), "no server configured");
  auto bad = call([](v1::Command& c) { c.mutable_test_connectivity()->set_address("ws://[::1"); });
  EXPECT_EQ(bad.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_NE(bad.error_message().find("invalid server address"), std::string::npos) << bad.error_message();

  srv->sfu()->setProbeCandidates({true, true});
  // A typed address, not yet confirmed: answered without checking its certificate or identity.
  auto typed = testWhereMediaPasses(true, true, srv->address());
  EXPECT_EQ(line(typed.websocket()), "CHECK_OK");
  EXPECT_EQ(line(typed.media_udp()), "CHECK_OK");
  EXPECT_EQ(line(typed.media_tcp()), "CHECK_OK");
  EXPECT_FALSE(typed.via_proxy());

  ASSERT_NO_FATAL_FAILURE(chooseServer());
  auto all = testWhereMediaPasses(true, true);
  EXPECT_EQ(line(all.websocket()), "CHECK_OK");
  EXPECT_EQ(all.websocket().endpoint(), all.address());
  EXPECT_EQ(line(all.media_udp()), "CHECK_OK");
  EXPECT_EQ(line(all.media_tcp()), "CHECK_OK");
  EXPECT_FALSE(all.media_udp().endpoint().empty());
  EXPECT_FALSE(all.media_tcp().endpoint().empty());

  // UDP dropped on the way: UDP fails, TCP passes.
  srv->sfu()->setProbeCandidates({true, true, true});
  auto blocked = testWhereMediaPasses(false, true);
  EXPECT_EQ(blocked.media_udp().status(), v1::CHECK_FAILED) << blocked.media_udp().detail();
  EXPECT_EQ(line(blocked.media_tcp()), "CHECK_OK");

  // No passive TCP offered: not offered, with no endpoint.
  srv->sfu()->setProbeCandidates({true, false});
  auto noTcp = test();
  EXPECT_EQ(line(noTcp.media_tcp()), "CHECK_NOT_OFFERED call: media port not offered by server");
  EXPECT_EQ(noTcp.media_tcp().endpoint(), "");

  // Through the proxy: UDP is not tried, TCP goes through the proxy.
  srv->sfu()->setProbeCandidates({true, true});
  netx::testing::Microsocks socks;
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  auto set = call([&](v1::Command& c) {
    auto* p = c.mutable_set_proxy();
    p->set_enabled(true);
    p->set_host("127.0.0.1");
    p->set_port(socks.port());
  });
  ASSERT_EQ(set.error(), v1::API_OK) << set.error_message();
  auto proxied = testWhereMediaPasses(false, true);
  EXPECT_TRUE(proxied.via_proxy());
  EXPECT_EQ(line(proxied.websocket()), "CHECK_OK");
  EXPECT_EQ(line(proxied.media_udp()), "CHECK_SKIPPED SOCKS5 proxy does not relay UDP");
  EXPECT_EQ(line(proxied.media_tcp()), "CHECK_OK");
}

TEST_F(ConnectivityTest, AnUnreachableServerSkipsTheMediaChecks) {
  ASSERT_NO_FATAL_FAILURE(openCore());
  ASSERT_NO_FATAL_FAILURE(chooseServer());
  srv.reset();
  auto r = test();
  EXPECT_EQ(r.websocket().status(), v1::CHECK_FAILED);
  EXPECT_FALSE(r.websocket().detail().empty());
  EXPECT_EQ(line(r.media_udp()), "CHECK_SKIPPED websocket not reachable");
  EXPECT_EQ(line(r.media_tcp()), "CHECK_SKIPPED websocket not reachable");
}

}  // namespace
}  // namespace quorl::api
