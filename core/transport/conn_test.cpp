// The connection against the stand-in server, in-process on loopback.

#include "core/transport/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>
#include <thread>

#include "core/base/testing/test_limit.h"
#include "core/netx/microsocks_fixture.h"
#include "core/transport/auth.h"
#include "core/transport/keepalive.h"
#include "core/transport/testenv.h"

namespace quorl::transport {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::testing::patient;
using testing::StandIn;
using testserver::kAnyCase;

std::string rawResponse(uint64_t id, const std::string& marker) {
  wire::Frame f;
  f.set_req_id(id);
  f.mutable_response()->set_error_message(marker);
  return f.SerializeAsString();
}

wire::Push onlinePush(const std::string& device) {
  wire::Push p;
  p.mutable_own_device_online()->set_device_id(device);
  return p;
}

// A serialised push frame of exactly `size` bytes.
std::string pushFrameOfSize(size_t size) {
  wire::Frame f;
  auto* env = f.mutable_push()->mutable_deliver();
  size_t payload = size;
  for (int i = 0; i < 8; ++i) {
    env->set_ciphertext(std::string(payload, 'x'));
    size_t got = f.ByteSizeLong();
    if (got == size) return f.SerializeAsString();
    payload = payload + size - got;
  }
  ADD_FAILURE() << "cannot build a frame of " << size << " bytes";
  return {};
}

// Waits (bounded) until the server has received n requests of any kind.
bool serverReceived(StandIn& srv, uint64_t n) {
  return srv->awaitState([&] { return srv->requestCount(kAnyCase) >= n; }, patient(5s));
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(srv_.start()) << "stand-in server did not start"; }

  // Pushes "p0", "p1", ... until the connection's queue is full and the rest wait at the server.
  void fillPushQueue(Conn& c, int flood) {
    for (int i = 0; i < flood; ++i) ASSERT_EQ(srv_->push({}, onlinePush("p" + std::to_string(i))), 1u);
    const auto& clock = base::Clock::real();
    const auto end = clock->now() + patient(30s);
    while (c.QueuedPushes() < kMaxQueuedPushes && clock->now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.QueuedPushes(), kMaxQueuedPushes);
  }

  // A dialled connection, once the server lists it: the client's handshake can finish a moment before the
  // server's, and a push or raw message sent in that moment would reach nobody.
  std::shared_ptr<Conn> dial() {
    auto newestId = [this] {
      uint64_t id = 0;
      for (const auto& info : srv_->connections()) id = std::max(id, info.id);
      return id;
    };
    const uint64_t before = newestId();
    auto c = srv_.dial(ctx_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    EXPECT_TRUE(srv_->awaitState([&] { return newestId() > before; }, patient(5s)))
        << "the server never listed the connection";
    return *c;
  }

  StandIn srv_;
  Context ctx_ = Context::background().withTimeout(patient(30s));
};

TEST_F(ConnTest, PinnedSelfSignedCertificateConnects) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto id = ReadServerID(ctx_, *c);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, testserver::kDefaultServerId);
  ASSERT_FALSE(c->PeerCertificates().empty());
  EXPECT_EQ(certSHA256(c->PeerCertificates()[0]), srv_->fingerprint());
  // The connection is still unauthenticated: requests that need an account are refused.
  auto r = Check(c->Do(ctx_, testing::getDevicesOf("alice")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), wire::ERR_UNAUTHENTICATED)) << r.error().text();
}

TEST_F(ConnTest, PinMismatchIsAnIdentityChangeNotANetworkError) {
  DialOptions o;
  o.PinSHA256 = std::string(64, '0');
  auto c = Dial(ctx_, srv_->url(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "transport: server identity changed: certificate fingerprint " + srv_->fingerprint());
  EXPECT_TRUE(c.error().is(ErrServerIdentityChanged));
  EXPECT_FALSE(c.error().is(ErrNetwork));
  // The pin is compared byte for byte: the same fingerprint in upper case is another pin.
  std::string upper = srv_->fingerprint();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.PinSHA256 = upper;
  c = Dial(ctx_, srv_->url(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrServerIdentityChanged));
}

TEST_F(ConnTest, WithoutPinTheChainAndHostAreVerified) {
  // The stand-in's own certificate is self-signed: nobody vouches for it.
  DialOptions system;
  auto c = Dial(ctx_, srv_->url(), system);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNetwork));
  EXPECT_EQ(c.error().text().rfind("transport: network error: dial: tls handshake: ", 0), 0u) << c.error().text();

  DialOptions insecure;
  insecure.Insecure = true;
  c = Dial(ctx_, srv_->url(), insecure);
  ASSERT_TRUE(c) << c.error().text();
}

// A certificate that trusted roots vouch for: chain verification accepts it, but a pin that does not match
// still refuses it.
TEST(ConnTrust, TrustedCertificateAndThePin) {
  auto ca = testserver::makeAuthority("transport test authority");
  ASSERT_TRUE(ca) << ca.error().text();
  auto leaf = testserver::issueLeaf(*ca, {"127.0.0.1"});
  ASSERT_TRUE(leaf) << leaf.error().text();
  StandIn srv;
  testserver::Options opts;
  opts.certificate = leaf->clone();
  ASSERT_FALSE(srv.start(std::move(opts)));
  Context ctx = Context::background().withTimeout(patient(30s));

  DialOptions trusted;
  trusted.Roots = ca->certPem;
  auto c = Dial(ctx, srv->url(), trusted);
  ASSERT_TRUE(c) << c.error().text();

  // The host name is verified too: the certificate names 127.0.0.1 only.
  auto byName = Dial(ctx, "wss://localhost:" + std::to_string(srv->port()) + "/ws", trusted);
  ASSERT_FALSE(byName);
  EXPECT_TRUE(byName.error().is(ErrNetwork));

  DialOptions pinnedElsewhere = trusted;
  pinnedElsewhere.PinSHA256 = std::string(64, 'a');
  c = Dial(ctx, srv->url(), pinnedElsewhere);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrServerIdentityChanged));
  EXPECT_EQ(c.error().text(), "transport: server identity changed: certificate fingerprint " + srv->fingerprint());

  auto probed = Probe(ctx, "127.0.0.1:" + std::to_string(srv->port()), ca->certPem, netx::Proxy{});
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_TRUE(probed->Trusted);
  EXPECT_EQ(probed->Fingerprint, srv->fingerprint());
  // Against the system's roots the private authority means nothing.
  probed = Probe(ctx, "127.0.0.1:" + std::to_string(srv->port()), std::nullopt, netx::Proxy{});
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_FALSE(probed->Trusted);
}

TEST_F(ConnTest, ProbeShowsWhatAPersonIsAboutToTrust) {
  auto probed = Probe(ctx_, "  127.0.0.1:" + std::to_string(srv_->port()) + "  ", std::nullopt, netx::Proxy{});
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(probed->Address, "wss://127.0.0.1:" + std::to_string(srv_->port()) + "/ws");
  EXPECT_EQ(probed->ServerID, testserver::kDefaultServerId);
  EXPECT_EQ(probed->Fingerprint, srv_->fingerprint());
  EXPECT_FALSE(probed->Trusted);

  auto bad = Probe(ctx_, "http://127.0.0.1", std::nullopt, netx::Proxy{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrInvalidServerAddress));
}

TEST_F(ConnTest, AuthenticationBindsTheChannel) {
  auto dev = testing::registerDevice(ctx_, srv_, "alice");
  ASSERT_TRUE(dev) << dev.error().text();
  auto c = dial();
  ASSERT_TRUE(c);
  auto err = Authenticate(ctx_, *c, testserver::kDefaultServerId, dev->username, dev->deviceId, dev->key,
                          std::chrono::system_clock::now());
  ASSERT_FALSE(err) << err.text();
  // The server checked the signature over its own export of the binding, so both sides hold the same bytes.
  auto conns = srv_->connections();
  auto mine = std::find_if(conns.begin(), conns.end(), [](const auto& i) { return i.phase == "authenticated"; });
  ASSERT_NE(mine, conns.end());
  EXPECT_EQ(mine->binding, base::Bytes(c->Binding().begin(), c->Binding().end()));
  EXPECT_NE(c->Binding(), (std::array<uint8_t, 32>{}));

  auto r = Check(c->Do(ctx_, testing::getDevicesOf("alice")));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->devices().users_size(), 1);

  // Another connection has another binding.
  auto other = dial();
  ASSERT_TRUE(other);
  EXPECT_NE(other->Binding(), c->Binding());
}

TEST_F(ConnTest, AuthenticationRefusals) {
  auto dev = testing::registerDevice(ctx_, srv_, "alice");
  ASSERT_TRUE(dev) << dev.error().text();
  auto c = dial();
  ASSERT_TRUE(c);
  auto err = Authenticate(ctx_, *c, "another-server", dev->username, dev->deviceId, dev->key,
                          std::chrono::system_clock::now());
  EXPECT_TRUE(err.is(ErrServerIdentityChanged));
  EXPECT_EQ(err.text(), "transport: server identity changed: server id \"standin-1\"");

  // A revoked device learns it from the server's answer.
  srv_->failNext(wire::Request::kAuthBegin, wire::ERR_DEVICE_REVOKED, 1, "device revoked");
  err = Authenticate(ctx_, *c, testserver::kDefaultServerId, dev->username, dev->deviceId, dev->key,
                     std::chrono::system_clock::now());
  EXPECT_TRUE(IsCode(err, wire::ERR_DEVICE_REVOKED));
  EXPECT_TRUE(err.is(ErrServer));
  EXPECT_EQ(err.text(), "server: ERR_DEVICE_REVOKED: device revoked");

  // A wrong key is caught by the server, a key of the wrong size before anything is signed.
  err = Authenticate(ctx_, *c, testserver::kDefaultServerId, dev->username, dev->deviceId, cryptox::NewEd25519(),
                     std::chrono::system_clock::now());
  EXPECT_TRUE(IsCode(err, wire::ERR_UNAUTHENTICATED)) << err.text();
  err = Authenticate(ctx_, *c, testserver::kDefaultServerId, dev->username, dev->deviceId, base::SecretBytes(32),
                     std::chrono::system_clock::now());
  EXPECT_TRUE(err.is(base::ErrInvalidArgument));
}

TEST_F(ConnTest, EmptyChallenge) {
  auto c = dial();
  ASSERT_TRUE(c);
  srv_->rawReplyNext(wire::Request::kAuthBegin, rawResponse(1, ""));
  auto id = ReadServerID(ctx_, *c);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "transport: empty challenge");
}

TEST_F(ConnTest, RequestIdsAndAnswersInAnyOrder) {
  auto c = dial();
  ASSERT_TRUE(c);
  srv_->swallowNext(kAnyCase, 2);
  auto first = std::async(std::launch::async, [&] { return c->Do(ctx_, wire::Request()); });
  ASSERT_TRUE(serverReceived(srv_, 1));
  auto second = std::async(std::launch::async, [&] { return c->Do(ctx_, wire::Request()); });
  ASSERT_TRUE(serverReceived(srv_, 2));
  // Answered in reverse order, addressed by id: the first request carried id 1, the second id 2.
  srv_->sendRaw({}, rawResponse(2, "answer to 2"));
  srv_->sendRaw({}, rawResponse(1, "answer to 1"));
  auto r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r1->error_message(), "answer to 1");
  EXPECT_EQ(r2->error_message(), "answer to 2");

  // Ids start again at 1 on every connection.
  auto again = dial();
  ASSERT_TRUE(again);
  srv_->rawReplyNext(kAnyCase, rawResponse(1, "first on the new connection"));
  auto r = again->Do(Context::background().withTimeout(patient(5s)), wire::Request());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->error_message(), "first on the new connection");
}

TEST_F(ConnTest, AbandonedRequestsLateAnswerIsDropped) {
  auto c = dial();
  ASSERT_TRUE(c);
  srv_->swallowNext(kAnyCase, 1);
  auto r = c->Do(Context::background().withTimeout(100ms), wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNetwork));
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "transport: network error: context deadline exceeded");

  srv_->sendRaw({}, rawResponse(1, "late"));
  srv_->rawReplyNext(kAnyCase, rawResponse(2, "answer to 2"));
  r = c->Do(ctx_, wire::Request());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->error_message(), "answer to 2");
  // An answer to an id that was never used is dropped as well.
  srv_->sendRaw({}, rawResponse(99, "nobody asked"));
  auto id = ReadServerID(ctx_, *c);
  ASSERT_TRUE(id) << id.error().text();
}

TEST_F(ConnTest, MessageSizeLimit) {
  auto c = dial();
  ASSERT_TRUE(c);
  srv_->sendRaw({}, pushFrameOfSize(kMaxMessageBytes));
  auto p = c->NextPush(ctx_);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->deliver().ciphertext().size(), kMaxMessageBytes - 32);  // all but the tags and lengths

  srv_->sendRaw({}, pushFrameOfSize(kMaxMessageBytes + 1));
  EXPECT_TRUE(base::Clock::real()->waitFor(patient(10s), {&c->Done()}));
  p = c->NextPush(ctx_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrConnectionClosed));
}

TEST_F(ConnTest, UndecodableMessageClosesAndFailsWaitingRequests) {
  const std::string garbage = "\xff\xff\xff\xff";
  ASSERT_FALSE(wire::Frame().ParseFromString(garbage));
  auto c = dial();
  ASSERT_TRUE(c);
  srv_->swallowNext(kAnyCase, 1);
  auto waiting = std::async(std::launch::async, [&] { return c->Do(ctx_, wire::Request()); });
  ASSERT_TRUE(serverReceived(srv_, 1));
  srv_->sendRaw({}, garbage);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
  EXPECT_EQ(r.error().text(), "transport: network error: connection closed");
  EXPECT_TRUE(c->Done().ready());
  // Later requests fail at once.
  r = c->Do(ctx_, wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
}

TEST_F(ConnTest, PushesKeepTheirOrderAndOutliveTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(srv_->push({}, onlinePush("device-" + std::to_string(i))), 1u);
  // The server writes in order: once this answer is in, so are the pushes before it.
  ASSERT_TRUE(ReadServerID(ctx_, *c));
  c->Close();
  c->Close();  // twice is fine
  ASSERT_TRUE(base::Clock::real()->waitFor(patient(10s), {&c->Done()}));
  for (int i = 1; i <= 5; ++i) {
    auto p = c->NextPush(ctx_);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->own_device_online().device_id(), "device-" + std::to_string(i));
  }
  auto p = c->NextPush(ctx_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrConnectionClosed));
}

TEST_F(ConnTest, NextPushWaitsAndEndsWithItsContext) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto waiting = std::async(std::launch::async, [&] { return c->NextPush(ctx_); });
  ASSERT_TRUE(ReadServerID(ctx_, *c));  // the connection is up and the waiter may be waiting
  srv_->push({}, onlinePush("late-comer"));
  auto p = waiting.get();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->own_device_online().device_id(), "late-comer");

  p = c->NextPush(Context::background().withTimeout(50ms));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "context deadline exceeded");  // the context's own error, not wrapped
}

TEST_F(ConnTest, ServerClosingEndsTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadServerID(ctx_, *c));
  EXPECT_EQ(srv_->drop({}), 1u);
  ASSERT_TRUE(base::Clock::real()->waitFor(patient(10s), {&c->Done()}));
  auto r = c->Do(ctx_, wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
}

TEST_F(ConnTest, ConcurrentRequestsFromManyThreads) {
  auto c = dial();
  ASSERT_TRUE(c);
  std::vector<std::future<bool>> workers;
  for (int t = 0; t < 8; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 25; ++i) {
        auto id = ReadServerID(ctx_, *c);
        if (!id || *id != testserver::kDefaultServerId) return false;
      }
      return true;
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
}

TEST_F(ConnTest, ThroughMicrosocks) {
  netx::testing::Microsocks proxy({"-u", "alice", "-P", "proxy-secret"});
  ASSERT_TRUE(proxy.ok()) << proxy.why();
  DialOptions o = srv_.pinned();
  o.Proxy = netx::testing::enabledProxy("127.0.0.1", proxy.port(), "alice", "proxy-secret");
  // A host name, which the proxy resolves.
  auto c = Dial(ctx_, "wss://localhost:" + std::to_string(srv_->port()) + "/ws", o);
  ASSERT_TRUE(c) << c.error().text();
  auto id = ReadServerID(ctx_, **c);
  ASSERT_TRUE(id) << id.error().text();

  o.Proxy.Password = "wrong-secret";
  c = Dial(ctx_, srv_->url(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNetwork));
  EXPECT_EQ(c.error().text().rfind("transport: network error: dial: netx: via socks5 127.0.0.1:", 0), 0u)
      << c.error().text();
  EXPECT_EQ(c.error().text().find("secret"), std::string::npos) << c.error().text();
}

// A connection with short liveness intervals, once the server lists it.
std::shared_ptr<Conn> dialWatched(StandIn& srv, const Context& ctx, std::chrono::milliseconds idlePing,
                                  std::chrono::milliseconds pingTimeout) {
  DialOptions o = srv.pinned();
  o.IdlePing = idlePing;
  o.PingTimeout = pingTimeout;
  auto c = Dial(ctx, srv->url(), o);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  EXPECT_TRUE(ReadServerID(ctx, **c));  // the server has it by now
  return *c;
}

TEST_F(ConnTest, AServerThatStopsAnsweringIsNoticed) {
  auto c = dialWatched(srv_, ctx_, 300ms, 500ms);
  ASSERT_TRUE(c);
  srv_->freeze();  // its host still takes the bytes, nothing answers them
  const bool noticed = base::Clock::real()->waitFor(patient(20s), {&c->Done()}).has_value();
  srv_->thaw();
  ASSERT_TRUE(noticed) << "the connection to a stopped server still looks alive";
  auto r = c->Do(ctx_, wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
}

TEST_F(ConnTest, ARequestThatRunsOutOfTimeChecksTheServer) {
  // The idle ping never comes in this test: only the expired request makes the client look.
  auto c = dialWatched(srv_, ctx_, std::chrono::hours(1), 500ms);
  ASSERT_TRUE(c);

  // A live server that merely leaves one request unanswered keeps the connection.
  srv_->swallowNext(kAnyCase, 1);
  auto r = c->Do(Context::background().withTimeout(200ms), wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Clock::real()->waitFor(2s, {&c->Done()})) << "a live server's connection was closed";
  ASSERT_TRUE(ReadServerID(ctx_, *c));

  // A stopped one does not.
  srv_->freeze();
  r = c->Do(Context::background().withTimeout(200ms), wire::Request());
  ASSERT_FALSE(r);
  const bool noticed = base::Clock::real()->waitFor(patient(20s), {&c->Done()}).has_value();
  srv_->thaw();
  EXPECT_TRUE(noticed) << "a request ran into its deadline and the connection still looks alive";
}

TEST_F(ConnTest, ASlowButLiveServerKeepsTheConnection) {
  auto c = dialWatched(srv_, ctx_, 200ms, 300ms);
  ASSERT_TRUE(c);
  // Idle for many ping intervals, then an answer that takes longer than the ping timeout.
  EXPECT_FALSE(base::Clock::real()->waitFor(1500ms, {&c->Done()}));
  srv_->delayNext(kAnyCase, 1500ms);
  auto id = ReadServerID(ctx_, *c);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_FALSE(c->Done().ready());
}

TEST_F(ConnTest, AFloodOfPushesWaitsAtTheServerAndLosesNothing) {
  constexpr int kFlood = 100'000;
  // A hundred thousand round trips through the reader: under ThreadSanitizer on a busy machine that takes
  // longer than the fixture's deadline, which is for a request, not for the whole flood.
  const Context flood = Context::background().withTimeout(300s);
  auto c = dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < kFlood; ++i) ASSERT_EQ(srv_->push({}, onlinePush("p" + std::to_string(i))), 1u);
  // Nobody takes pushes: the reader fills the queue to its bound and then stops reading.
  const auto& clock = base::Clock::real();
  const auto end = clock->now() + 300s;
  while (c->QueuedPushes() < kMaxQueuedPushes && clock->now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c->QueuedPushes(), kMaxQueuedPushes);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c->QueuedPushes(), kMaxQueuedPushes) << "the reader went on reading into a full queue";

  // Taking pushes makes room; every one arrives once and in order, and the queue never passes its bound.
  size_t most = 0;
  for (int i = 0; i < kFlood; ++i) {
    most = std::max(most, c->QueuedPushes());
    auto p = c->NextPush(flood);
    ASSERT_TRUE(p) << i << ": " << p.error().text();
    ASSERT_EQ(p->own_device_online().device_id(), "p" + std::to_string(i));
  }
  EXPECT_LE(most, kMaxQueuedPushes);
  auto id = ReadServerID(flood, *c);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(c->QueuedPushes(), 0u);
}

TEST_F(ConnTest, ARequestIsAnsweredBehindAFullPushQueue) {
  auto c = dial();
  ASSERT_TRUE(c);
  const int flood = static_cast<int>(kMaxQueuedPushes) + 500;
  fillPushQueue(*c, flood);
  if (HasFatalFailure()) return;
  // The answer lies behind pushes the reader has not read yet; a consumer waiting for it must still get it.
  auto id = ReadServerID(ctx_, *c);
  ASSERT_TRUE(id) << id.error().text();
  for (int i = 0; i < flood; ++i) {
    auto p = c->NextPush(ctx_);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->own_device_online().device_id(), "p" + std::to_string(i));
  }
}

// A request whose answer lies behind a flood of pushes keeps the reader reading for it, but the deliveries past
// the ceiling are dropped, not queued: the answer still arrives (a client may need it before it can take the
// first push, so failing it would fail again on every connection), the queued pushes are handed out in order,
// and then the connection closes, so that the server delivers the dropped ones again after the next connect.
// The pushes of other kinds, which the server never sends again, keep their place past the ceiling up to an
// allowance of their own; only a flood of them that uses it up loses the rest.
TEST_F(ConnTest, AFloodAheadOfAnAnswerStopsAtTheCeilingAndTheAnswerArrives) {
  auto delivery = [](int i, size_t bytes) {
    wire::Push p;
    p.mutable_deliver()->set_msg_id("m" + std::to_string(i));
    p.mutable_deliver()->set_ciphertext(std::string(bytes, 'x'));
    return p;
  };
  // One push of each kind but deliveries, sent after the flood and still ahead of the answer.
  std::vector<wire::Push> others(7);
  others[0].mutable_own_device_added()->mutable_device()->set_device_id(std::string(32, 'a'));
  others[1].mutable_prekey_low()->set_remaining(3);
  others[2].mutable_own_device_revoked()->set_device_id(std::string(32, 'b'));
  others[3].mutable_own_device_online()->set_device_id(std::string(32, 'c'));
  others[4].mutable_peer_devices_changed()->set_username("bob");
  others[5].mutable_group_members_changed()->set_group_id("g-" + std::string(32, 'd'));
  others[6].mutable_call_room_changed()->set_call_id("call-1");
  struct Case {
    const char* name;
    std::function<wire::Push(int)> push;
    int flood;
    bool othersKept;
  } cases[] = {
      {"many small deliveries", [&](int i) { return delivery(i, 16); }, static_cast<int>(kPushCeiling) + 500, true},
      {"few large deliveries", [&](int i) { return delivery(i, 1024 * 1024); },
       static_cast<int>(kPushCeilingBytes / (1024 * 1024)) + 8, true},
      {"more other pushes than their allowance", [](int i) { return onlinePush("p" + std::to_string(i)); },
       static_cast<int>(kPushCeiling + kPushAllowance) + 500, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ctx_ = Context::background().withTimeout(patient(30s));  // each case gets the fixture's time
    auto c = dial();
    ASSERT_TRUE(c);
    // The flood first, with nothing asked: the reader stops at the queue's bound, the rest waits at the server.
    for (int i = 0; i < tc.flood; ++i) ASSERT_EQ(srv_->push({}, tc.push(i)), 1u);
    for (const auto& p : others) ASSERT_EQ(srv_->push({}, p), 1u);
    auto r = c->Do(Context::background().withTimeout(patient(20s)), wire::Request());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(c->Done().ready()) << "the connection closed before the queued pushes were taken";
    // Nothing was taken, so what waits now is the most that ever waited.
    const size_t queued = c->QueuedPushes();
    EXPECT_TRUE(queued > kMaxQueuedPushes || c->QueuedPushBytes() > kMaxQueuedPushBytes)
        << "the reader did not read on for the answer";
    EXPECT_LE(queued, kPushCeiling + kPushAllowance);
    EXPECT_LE(c->QueuedPushBytes(), kPushCeilingBytes + kPushAllowanceBytes);
    const size_t kept = tc.othersKept ? others.size() : 0;
    ASSERT_GE(queued, kept);
    ASSERT_LT(queued - kept, static_cast<size_t>(tc.flood));
    for (size_t i = 0; i < queued; ++i) {
      auto p = c->NextPush(ctx_);
      ASSERT_TRUE(p) << i << ": " << p.error().text();
      const wire::Push want = i < queued - kept ? tc.push(static_cast<int>(i)) : others[i - (queued - kept)];
      EXPECT_EQ(p->SerializeAsString(), want.SerializeAsString()) << i;
    }
    auto end = c->NextPush(ctx_);
    ASSERT_FALSE(end) << "a push was queued past its bound: " << end->ShortDebugString();
    EXPECT_TRUE(end.error().is(ErrConnectionClosed)) << end.error().text();
    EXPECT_TRUE(c->Done().ready());
  }
}

TEST_F(ConnTest, APostedRequestGoesOutWithoutHoldingTheReaderOpen) {
  auto c = dial();
  ASSERT_TRUE(c);
  const int flood = static_cast<int>(kMaxQueuedPushes) + 500;
  fillPushQueue(*c, flood);
  if (HasFatalFailure()) return;

  // Nobody waits for this answer, so the reader has no reason to read on into the full queue.
  const uint64_t acksBefore = srv_->requestCount(wire::Request::kAck);
  wire::Request ack;
  ack.mutable_ack()->add_msg_ids("m-1");
  ASSERT_FALSE(c->Post(ack));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c->QueuedPushes(), kMaxQueuedPushes) << "a posted request kept the reader reading";

  for (int i = 0; i < flood; ++i) {
    auto p = c->NextPush(ctx_);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->own_device_online().device_id(), "p" + std::to_string(i));
  }
  // The posted request reached the server, and its dropped answer is not taken for the next one's.
  auto id = ReadServerID(ctx_, *c);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(srv_->requestCount(wire::Request::kAck), acksBefore + 1);

  c->Close();
  (void)base::waitAny({&c->Done()});
  EXPECT_TRUE(c->Post(ack).is(ErrConnectionClosed));
}

TEST(ConnDial, ContextBoundsTheHandshake) {
  // A listener that accepts and never says a word.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "wss://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/ws";
  DialOptions o;
  o.PinSHA256 = std::string(64, '0');
  auto c = Dial(Context::background().withTimeout(200ms), url, o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNetwork));
  EXPECT_TRUE(c.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(c.error().text(), "transport: network error: dial: context deadline exceeded");

  auto ctx = Context::background().withCancel();
  ctx.cancel();
  c = Dial(ctx, url, o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::ErrCanceled));
}

TEST(ConnDial, RefusedAndInvalidAddresses) {
  const std::string url = "wss://127.0.0.1:" + std::to_string(netx::testing::Microsocks::unusedPort()) + "/ws";
  auto c = Dial(Context::background().withTimeout(patient(10s)), url, DialOptions{});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNetwork));
  EXPECT_EQ(c.error().text().rfind("transport: network error: dial: dial tcp 127.0.0.1:", 0), 0u) << c.error().text();

  c = Dial(Context::background(), "ws://chathost", DialOptions{});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrInvalidServerAddress));
}

TEST(Keepalive, SetOnTheSocket) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.open(boost::asio::ip::tcp::v4());
  ASSERT_FALSE(enableKeepalive(s.native_handle()));
  auto get = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(s.native_handle(), level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), kUserTimeoutMillis);
}

TEST(ServerErrors, CheckAndCodes) {
  wire::Response ok;
  auto r = Check(ok);
  EXPECT_TRUE(r);

  wire::Response limited;
  limited.set_error(wire::ERR_RATE_LIMITED);
  limited.set_error_message("slow down");
  r = Check(limited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server: ERR_RATE_LIMITED: slow down");
  EXPECT_TRUE(IsCode(r.error(), wire::ERR_RATE_LIMITED));
  EXPECT_FALSE(IsCode(r.error(), wire::ERR_INTERNAL));
  EXPECT_EQ(serverCode(r.error().wrap("engine: send")), wire::ERR_RATE_LIMITED);

  wire::Response unknown;
  unknown.set_error(static_cast<wire::ErrorCode>(42));
  r = Check(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server: 42: ");
  EXPECT_TRUE(r.error().is(ErrServer));
  EXPECT_FALSE(serverCode(r.error()));

  // An error passes unchanged.
  r = Check(base::Result<wire::Response>(connectionClosed()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
}

}  // namespace
}  // namespace quorl::transport
