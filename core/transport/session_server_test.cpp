// The reconnect loop against the stand-in server, with an injected clock so that no test sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/testing/fake_clock.h"
#include "core/transport/session.h"
#include "core/transport/testenv.h"

namespace quorl::transport {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::Error;
using base::testing::FakeClock;
using testing::StandIn;

// One session against the stand-in, recording what its callbacks see.
class SessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.start());
    auto dev = testing::registerDevice(ctx_, srv_, "alice");
    ASSERT_TRUE(dev) << dev.error().text();
    dev_ = std::move(*dev);
    pin_ = srv_->fingerprint();
  }
  void TearDown() override {
    runCtx_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  void makeSession(bool autoAdvance, std::function<int64_t(int64_t)> random = nullptr) {
    clock_ = std::make_shared<FakeClock>(autoAdvance);
    SessionConfig cfg;
    cfg.ServerID = testserver::kDefaultServerId;
    cfg.Username = dev_.username;
    cfg.DeviceID = dev_.deviceId;
    cfg.Key = dev_.key.clone();
    cfg.Dial = [this](const Context& ctx) -> base::Result<std::shared_ptr<Conn>> {
      ++dials_;
      DialOptions o;
      o.PinSHA256 = pin_;  // the pin confirmed once, whatever the server shows now
      auto c = Dial(ctx, srv_->url(), o);
      if (onDial_) onDial_();
      return c;
    };
    cfg.OnPush = [this](wire::Push p) {
      if (holdPushes_) pushGate_.wait();
      // Only the pushes a test sends itself: the server may add its own (prekeys running low).
      if (p.has_own_device_online()) record("push " + p.own_device_online().device_id());
    };
    cfg.OnConnected = [this] {
      record("connected");
      upSig_.notify();
    };
    cfg.OnState = [this](bool up) {
      record(up ? "up" : "down");
      if (!up) downSig_.notify();
    };
    cfg.OnFatal = [this](const Error& e) { record("fatal " + e.text()); };
    cfg.OnIdentityChanged = [this](const Error& e) { record("identity " + e.text()); };
    cfg.OnRefused = [this](const Error& e) { record(std::string(e.is(ErrClockSkew) ? "clock " : "refused ") + e.text()); };
    cfg.Clock = clock_;
    cfg.Random = std::move(random);
    session_ = NewSession(std::move(cfg));
  }
  void run() {
    runner_ = std::thread([this] { session_->Run(runCtx_); });
  }
  void record(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits (bounded in real time) for the next connect (once OnConnected ran) or disconnect.
  bool awaitUp() { return await(upSig_); }
  bool awaitDown() { return await(downSig_); }
  bool await(base::Signal& s) {
    if (!base::Clock::real()->waitFor(10s, {&s})) return false;
    s.take();
    return true;
  }

  StandIn srv_;
  Context ctx_ = Context::background().withTimeout(60s);
  Context runCtx_ = Context::background().withCancel();
  testing::Device dev_;
  std::string pin_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Session> session_;
  std::thread runner_;
  std::atomic<int> dials_{0};
  std::function<void()> onDial_;
  std::atomic<bool> holdPushes_{false};
  base::DoneSignal pushGate_;
  base::Signal upSig_, downSig_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(SessionServerTest, ConnectsServesRequestsAndStopsWithItsContext) {
  makeSession(false);
  run();
  ASSERT_TRUE(awaitUp());
  EXPECT_TRUE(session_->Connected());
  auto r = Check(session_->Do(ctx_, testing::getDevicesOf("alice")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->devices().users_size(), 1);

  runCtx_.cancel();
  runner_.join();
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected", "down"}));
  EXPECT_FALSE(session_->Connected());
  auto after = session_->Do(ctx_, testing::getDevicesOf("alice"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrConnectionClosed));
}

TEST_F(SessionServerTest, ALongConnectionResetsTheDelay) {
  makeSession(false, [](int64_t n) { return n; });  // always the longest wait
  srv_->failNext(wire::Request::kAuthProof, wire::ERR_INTERNAL, 2);
  run();
  ASSERT_TRUE(clock_->awaitWaits(1));
  clock_->advance(1s);
  ASSERT_TRUE(clock_->awaitWaits(2));
  clock_->advance(2s);
  ASSERT_TRUE(awaitUp());  // the delay has grown to 4 s by now
  clock_->advance(12s);
  ASSERT_EQ(srv_->drop({}), 1u);
  ASSERT_TRUE(clock_->awaitWaits(3));
  EXPECT_EQ(clock_->waits(), (std::vector<Clock::duration>{1s, 2s, 1s}));
}

TEST_F(SessionServerTest, ShortConnectionsKeepTheDelayGrowing) {
  makeSession(false, [](int64_t n) { return n; });
  run();
  ASSERT_TRUE(awaitUp());
  clock_->advance(3s);
  ASSERT_EQ(srv_->drop({}), 1u);
  ASSERT_TRUE(clock_->awaitWaits(1));
  clock_->advance(1s);
  ASSERT_TRUE(awaitUp());
  clock_->advance(3s);
  ASSERT_EQ(srv_->drop({}), 1u);
  ASSERT_TRUE(clock_->awaitWaits(2));
  // Exactly the minimum after the first connection, however short; then the grown delay.
  EXPECT_EQ(clock_->waits(), (std::vector<Clock::duration>{1s, 2s}));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected", "down", "up", "connected", "down"}));
}

TEST_F(SessionServerTest, KickWhileConnectedReconnectsWithoutWaiting) {
  makeSession(false);
  run();
  ASSERT_TRUE(awaitUp());
  session_->Kick();
  ASSERT_TRUE(awaitDown());
  ASSERT_TRUE(awaitUp());  // no time passed on the clock
  EXPECT_EQ(dials_, 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected", "down", "up", "connected"}));
}

TEST_F(SessionServerTest, KickDuringAnAttemptDiscardsItsConnection) {
  makeSession(false);
  std::atomic<bool> first{true};
  onDial_ = [&] {
    if (first.exchange(false)) session_->Kick();  // as if the proxy settings changed mid-attempt
  };
  run();
  ASSERT_TRUE(awaitUp());
  EXPECT_EQ(dials_, 2);
  EXPECT_TRUE(clock_->waits().empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected"}));
  EXPECT_EQ(srv_->requestCount(wire::Request::kAuthProof), 2u);
}

TEST_F(SessionServerTest, RequestWhileOfflineCompletesAfterTheConnect) {
  makeSession(false);
  srv_->failNext(wire::Request::kAuthProof, wire::ERR_INTERNAL, 1);
  run();
  ASSERT_TRUE(clock_->awaitWaits(1));
  EXPECT_FALSE(session_->Connected());
  std::thread waiting([&] {
    auto r = Check(session_->Do(ctx_, testing::getDevicesOf("alice")));
    EXPECT_TRUE(r) << r.error().text();
  });
  clock_->advance(1s);
  waiting.join();
  EXPECT_TRUE(session_->Connected());
}

TEST_F(SessionServerTest, PushesBeforeADropAreHandedOnFirst) {
  makeSession(false);
  holdPushes_ = true;
  run();
  ASSERT_TRUE(awaitUp());
  for (int i = 1; i <= 3; ++i) {
    wire::Push p;
    p.mutable_own_device_online()->set_device_id("d" + std::to_string(i));
    ASSERT_EQ(srv_->push(testserver::Select{.username = "alice", .deviceId = "", .connection = 0}, p), 1u);
  }
  // Answered after the pushes, so they are all received by now; the first is held in OnPush.
  ASSERT_TRUE(session_->Do(ctx_, testing::getDevicesOf("alice")));
  ASSERT_EQ(srv_->drop({}), 1u);
  pushGate_.close();
  ASSERT_TRUE(awaitDown());
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected", "push d1", "push d2", "push d3", "down"}));
}

TEST_F(SessionServerTest, RevokedDeviceStopsTheLoopForGood) {
  ASSERT_FALSE(srv_->revokeDevice(dev_.username, dev_.deviceId));
  makeSession(true);
  run();
  runner_.join();  // returns by itself
  EXPECT_EQ(dials_, 1);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rfind("fatal server: ERR_DEVICE_REVOKED: ", 0), 0u) << ev[0];
  auto r = session_->Do(ctx_, testing::getDevicesOf("alice"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), wire::ERR_DEVICE_REVOKED));
}

// Nothing the loop does mends a log-in the server refuses, so every refusal is reported, and one for this
// computer's clock as such; once the clock is right the next attempt connects.
TEST_F(SessionServerTest, EveryRefusedLogInIsReportedAndAWrongClockNamed) {
  makeSession(true);
  clock_->setWall(std::chrono::system_clock::now() + 10h);
  clock_->onWait([this](size_t n) {
    if (n == 3) clock_->setWall(std::chrono::system_clock::now());
  });
  srv_->failNext(wire::Request::kAuthProof, wire::ERR_INTERNAL, 1, "storage failure");
  run();
  ASSERT_TRUE(awaitUp());
  const std::string clock =
      "clock transport: clock too far from the server's: server: ERR_UNAUTHENTICATED: proof time too far from the "
      "server's clock";
  EXPECT_EQ(events(), (std::vector<std::string>{"refused server: ERR_INTERNAL: storage failure", clock, clock, "up",
                                                "connected"}));
}

TEST_F(SessionServerTest, EveryAttemptAfterACertificateChangeFailsTheSameWay) {
  makeSession(true);
  clock_->onWait([this](size_t n) {
    if (n >= 4) runCtx_.cancel();
  });
  run();
  ASSERT_TRUE(awaitUp());
  auto replacement = testserver::makeSelfSigned({"127.0.0.1"});
  ASSERT_TRUE(replacement) << replacement.error().text();
  ASSERT_FALSE(srv_->setCertificate(*replacement));
  ASSERT_EQ(srv_->drop({}), 1u);
  runner_.join();

  const std::string changed = "identity transport: server identity changed: certificate fingerprint " +
                              *testserver::fingerprintSHA256(replacement->certPem);
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "connected", "down", changed, changed, changed}));
  // The waits grow as for any failure.
  auto waits = clock_->waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 1s);
  EXPECT_TRUE(waits[1] >= 1s && waits[1] <= 2s);
  EXPECT_TRUE(waits[2] >= 2s && waits[2] <= 4s);
  EXPECT_TRUE(waits[3] >= 4s && waits[3] <= 8s);
}

}  // namespace
}  // namespace quorl::transport
