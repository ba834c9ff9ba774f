// The connection level: TLS, the WebSocket upgrade, framing, pings, and the hooks that tests of the client's
// transport use (faults, pushes, dropped connections, certificate and server id changes).

#include <openssl/ssl.h>

#include <thread>

#include "testserver/fixture.h"

namespace quorl::testserver {
namespace {

using R = wire::Request;

// Calling mutable_check_username also selects that case of the request, which is what the hooks
// keyed on R::kCheckUsername match. The name is set as given, so tests can pass malformed or huge
// ones.
wire::Request checkUsernameReq(const std::string& name) {
  wire::Request r;
  r.mutable_check_username()->set_username(name);
  return r;
}

class Transport : public ServerFixture {};

TEST_F(Transport, Tls13WithTheAdvertisedCertificate) {
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->peerFingerprint(), srv->fingerprint());
  EXPECT_EQ(srv->fingerprint().size(), 64u);
  EXPECT_EQ(c->binding().size(), 32u);
  EXPECT_EQ(srv->url(), "wss://127.0.0.1:" + std::to_string(srv->port()) + "/ws");

  WireClient::Options old;
  old.port = srv->port();
  // Capping the client at TLS 1.2 leaves no version in common with a server that insists on 1.3,
  // so the failure comes from the handshake.
  old.maxTlsVersion = TLS1_2_VERSION;
  EXPECT_FALSE(WireClient::connect(old)) << "TLS 1.2 must be refused";
}

TEST_F(Transport, OnlyTheConfiguredPathUpgrades) {
  WireClient::Options o;
  o.port = srv->port();
  o.path = "/other";
  EXPECT_FALSE(WireClient::connect(o));
  // A failed connect does not say why it failed. Reading the HTTP status separately shows that the
  // path was turned down with 404, while /ws gets 101 and switches protocols.
  auto other = upgradeStatus(srv->port(), "/other");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, 404);
  auto ws = upgradeStatus(srv->port(), "/ws");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(*ws, 101);
}

TEST_F(Transport, ChallengeForAnyNameWithServerId) {
  auto c = connect();
  std::set<std::string> nonces;
  for (auto [user, device] :
       std::vector<std::pair<std::string, std::string>>{{"probe", "00000000000000000000000000000000"},
                                                        {"nobody", "0123456789abcdef0123456789abcdef"},
                                                        {"NOT VALID", "x"}}) {
    // All three rounds share one connection, and even the malformed name and device id must get a
    // normal challenge, just as a well-formed name does.
    auto r = c->call(authBeginReq(user, device));
    ASSERT_EQ(codeOf(r), "ERR_OK") << user;
    EXPECT_EQ(r->auth_challenge().server_id(), kDefaultServerId);
    EXPECT_EQ(r->auth_challenge().nonce().size(), 32u);
    // The set drops duplicates, so one repeated nonce among the three challenges would leave a
    // size of 2.
    nonces.insert(r->auth_challenge().nonce());
  }
  EXPECT_EQ(nonces.size(), 3u) << "every challenge has a fresh nonce";

  // The connection is already open here, so the new id has to show up in later challenges without
  // a reconnect.
  srv->setServerId("another-id");
  auto r = c->call(authBeginReq("probe", "00000000000000000000000000000000"));
  EXPECT_EQ(r->auth_challenge().server_id(), "another-id");
}

TEST_F(Transport, AnswersCarryTheRequestIdInAnyOrder) {
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  // The delay is used up by the first CheckUsername. The second one is handled normally and has
  // 300 ms to overtake it.
  srv->delayNext(R::kCheckUsername, std::chrono::milliseconds(300));
  uint64_t slow = c->send(checkUsernameReq("first_name"));
  uint64_t fast = c->send(checkUsernameReq("second_name"));
  // Ids count up from 1 per connection. The authBegin call took 1, so the two sends get 2 and 3.
  EXPECT_EQ(slow, 2u);
  EXPECT_EQ(fast, 3u);
  EXPECT_EQ(codeOf(c->await(slow)), "ERR_OK");
  EXPECT_EQ(codeOf(c->await(fast)), "ERR_OK");
  auto frames = c->frames();
  // frames() lists what arrived in order of arrival: index 0 is the answer to authBegin, then come
  // the two checks. Both awaits must finish first, or the list could still be short.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].req_id(), fast) << "the delayed answer comes last";
  EXPECT_EQ(frames[2].req_id(), slow);

  // A second connection counts from 1 again.
  auto d = connect();
  EXPECT_EQ(d->send(checkUsernameReq("x")), 1u);
}

TEST_F(Transport, UndecodableMessageClosesOnlyThatConnection) {
  auto bad = connect();
  auto good = connect();
  // The explicit length of 17 covers four 0xff bytes, twelve characters of text and the literal's
  // terminating NUL.
  bad->sendRaw(std::string("\xff\xff\xff\xff not a frame", 17));
  EXPECT_TRUE(bad->waitClosed());
  EXPECT_EQ(codeOf(good->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  auto again = connect();
  EXPECT_EQ(codeOf(again->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
}

TEST_F(Transport, ReadsLargeRequestsUpTo64MiB) {
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  // Larger than the 4 MiB a client accepts, well inside what the server reads: answered, not closed.
  EXPECT_EQ(codeOf(c->call(checkUsernameReq(std::string(5u << 20, 'a')))), "ERR_BAD_REQUEST");

  // The frame is built by hand and sent raw because no answer is expected. The name alone has
  // kMaxIncomingMessage bytes, so the id, field tags and length prefixes push the serialized
  // message over the limit.
  wire::Frame f;
  f.set_req_id(9);
  f.mutable_request()->mutable_check_username()->set_username(std::string(kMaxIncomingMessage, 'a'));
  c->sendRaw(f.SerializeAsString());
  EXPECT_TRUE(c->waitClosed(base::testing::patient(std::chrono::seconds(20))))
      << "a message over 64 MiB closes the connection";
}

TEST_F(Transport, InjectedFaults) {
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");

  // The count of 2 covers the next two CheckUsername requests. The third call below must succeed,
  // which shows that the fault wears off by itself.
  srv->failNext(R::kCheckUsername, wire::ERR_RATE_LIMITED, 2, "slow down");
  auto first = c->call(checkUsernameReq("abc"));
  EXPECT_EQ(codeOf(first), "ERR_RATE_LIMITED");
  EXPECT_EQ(first->error_message(), "slow down");
  EXPECT_EQ(codeOf(c->call(checkUsernameReq("abc"))), "ERR_RATE_LIMITED");
  EXPECT_EQ(codeOf(c->call(checkUsernameReq("abc"))), "ERR_OK");

  srv->swallowNext(R::kCheckUsername);
  // A swallowed request gets no answer, so the client gives up after 300 ms. The connection stays
  // usable, as the next call shows.
  EXPECT_TRUE(c->call(checkUsernameReq("abc"), std::chrono::milliseconds(300)).error().is(ErrClientTimeout));
  EXPECT_EQ(codeOf(c->call(checkUsernameReq("abc"))), "ERR_OK");

  // A fault on any kind applies to whatever comes next.
  srv->failNext(kAnyCase, wire::ERR_INTERNAL);
  EXPECT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_INTERNAL");

  // Requests hit by a fault are counted too. CheckUsername has three calls around failNext plus
  // the swallowed one and its follow-up, making 5; AuthBegin has the opening call and the
  // ERR_INTERNAL one, making 2; together 7.
  EXPECT_EQ(srv->requestCount(R::kCheckUsername), 5u);
  EXPECT_EQ(srv->requestCount(R::kAuthBegin), 2u);
  EXPECT_EQ(srv->requestCount(kAnyCase), 7u);

  srv->dropNext(R::kCheckUsername);
  c->send(checkUsernameReq("abc"));
  EXPECT_TRUE(c->waitClosed());

  // The drop above closed c, so the last fault needs a new connection.
  auto d = connect();
  srv->rawReplyNext(R::kAuthBegin, "garbage that is no frame");
  d->send(authBeginReq("probe", "00000000000000000000000000000000"));
  EXPECT_TRUE(d->waitClosed()) << "the client closes on an undecodable answer";
}

TEST_F(Transport, PushesAndDropsReachTheSelectedConnections) {
  auto alice = account("alice");
  auto bob = account("bob");
  auto a = session(*alice, *alice->devices[0]);
  auto b = session(*bob, *bob->devices[0]);
  auto anon = connect();
  ASSERT_TRUE(a && b && anon);
  // Drain the pushes of authentication (prekey state and the like are not what this test is about).
  while (a->nextPush(std::chrono::milliseconds(100))) {
  }
  // Each loop ends once 100 ms pass without a push. A leftover on a would be mistaken for the
  // test's own push, and one on b would break the noPushWithin check.
  while (b->nextPush(std::chrono::milliseconds(100))) {
  }

  wire::Push p;
  p.mutable_peer_devices_changed()->set_username("zed");
  Select toAlice;
  toAlice.username = "alice";
  // push returns how many connections the selection matched, here alice's single session.
  EXPECT_EQ(srv->push(toAlice, p), 1u);
  auto got = a->nextPush();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer_devices_changed().username(), "zed");
  EXPECT_TRUE(b->noPushWithin(std::chrono::milliseconds(100)));
  for (const auto& f : a->frames()) {
    if (f.has_push()) {
      // Requests count from 1, so id 0 keeps a push from being taken for an answer.
      EXPECT_EQ(f.req_id(), 0u);
    }
  }

  Select toBobDevice;
  toBobDevice.deviceId = bob->devices[0]->id;
  EXPECT_EQ(srv->sendRaw(toBobDevice, "not a frame"), 1u);
  EXPECT_TRUE(b->waitClosed());

  EXPECT_EQ(srv->drop(toAlice), 1u);
  EXPECT_TRUE(a->waitClosed());
  EXPECT_FALSE(anon->closed());
  // The server must have let go of the connections of alice and bob before the next drop.
  // Otherwise the empty selection, which matches every connection, could count more than anon.
  ASSERT_TRUE(waitConnections(1));
  EXPECT_EQ(srv->drop({}), 1u);
  EXPECT_TRUE(anon->waitClosed());
}

TEST_F(Transport, PingsKeepLiveClientsAndDropDeadOnes) {
  Options o = options();
  o.pingInterval = std::chrono::milliseconds(150);
  // The server is started with the short interval before anyone connects, so both clients are
  // pinged every 150 ms.
  start(std::move(o));

  auto live = connect();
  WireClient::Options deadOpts;
  deadOpts.port = srv->port();
  // A client that does not read never sees a ping, so it never sends the pong that would keep it
  // open.
  deadOpts.read = false;
  auto dead = WireClient::connect(deadOpts);
  ASSERT_TRUE(dead);
  // Both connections must be registered first. Without this step, the wait for 1 could succeed
  // before the dead client was even counted.
  ASSERT_TRUE(waitConnections(2));
  ASSERT_TRUE(waitConnections(1)) << "a client that never answers pings is closed";
  // 600 ms spans four ping intervals, so the live client has to survive repeated pings, not just
  // the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(live->closed()) << "a client that answers pings stays";
  EXPECT_EQ(codeOf(live->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
}

TEST_F(Transport, CertificateSwapAndAuthorityIssuedLeaf) {
  auto before = connect();
  auto ca = makeAuthority("test authority");
  ASSERT_TRUE(ca) << ca.error().text();
  auto leaf = issueLeaf(*ca, {"127.0.0.1"});
  ASSERT_TRUE(leaf) << leaf.error().text();
  const std::string oldPrint = srv->fingerprint();
  // The result is an error when set, so false means the swap worked.
  ASSERT_FALSE(srv->setCertificate(*leaf));
  EXPECT_NE(srv->fingerprint(), oldPrint);

  WireClient::Options trusted;
  trusted.port = srv->port();
  trusted.caPem = ca->certPem;
  auto after = WireClient::connect(trusted);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)->peerFingerprint(), srv->fingerprint());
  EXPECT_EQ(codeOf(before->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK")
      << "open connections keep their certificate";

  auto other = makeAuthority("someone else");
  ASSERT_TRUE(other);
  // The server still presents the leaf of the first authority. Changing just the trusted root
  // shows that the earlier success came from real chain verification.
  trusted.caPem = other->certPem;
  EXPECT_FALSE(WireClient::connect(trusted)) << "a leaf from another authority does not verify";
}

}  // namespace
}  // namespace quorl::testserver
