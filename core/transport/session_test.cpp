// The reconnect loop on its own: dial functions that fail as told, an injected clock and random source.
// The loop against the stand-in server is in session_server_test.cpp.

#include "core/transport/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/testing/fake_clock.h"
#include "core/transport/auth.h"

namespace quorl::transport {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::Error;
using base::testing::FakeClock;

Clock::duration secs(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// A session whose every dial fails with `err`, run on its own thread until `stop` is called or it ends.
struct FailingSession {
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Session> session;
  Context ctx = Context::background().withCancel();
  std::atomic<int> dials{0};
  std::vector<std::string> identityErrors, fatalErrors;  // Run's thread only until joined
  std::atomic<int> states{0};
  std::thread runner;

  FailingSession(Error err, bool autoAdvance, std::function<int64_t(int64_t)> random = nullptr)
      : clock(std::make_shared<FakeClock>(autoAdvance)) {
    SessionConfig cfg;
    cfg.ServerID = "standin-1";
    cfg.Username = "alice";
    cfg.DeviceID = std::string(32, 'a');
    cfg.Key = base::SecretBytes(64);
    cfg.Dial = [this, err](const Context&) -> base::Result<std::shared_ptr<Conn>> {
      ++dials;
      return err;
    };
    cfg.OnIdentityChanged = [this](const Error& e) { identityErrors.push_back(e.text()); };
    cfg.OnFatal = [this](const Error& e) { fatalErrors.push_back(e.text()); };
    cfg.OnState = [this](bool) { ++states; };
    cfg.Clock = clock;
    cfg.Random = std::move(random);
    session = NewSession(std::move(cfg));
  }
  void start() {
    runner = std::thread([this] { session->Run(ctx); });
  }
  // Cancels the loop once it enters its n-th wait.
  void stopAtWait(size_t n) {
    clock->onWait([this, n](size_t k) {
      if (k >= n) ctx.cancel();
    });
  }
  void join() {
    if (runner.joinable()) runner.join();
  }
  ~FailingSession() {
    ctx.cancel();
    join();
  }
};

const Error kRefused = base::errorf("%w: dial: connection refused", Error(ErrNetwork));

TEST(SessionBackoff, ExactWaitsAtTheEndsOfTheRandomRange) {
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> random;
    std::vector<double> want;  // seconds
  };
  const std::vector<Case> cases = {
      {"lowest draw", [](int64_t) { return int64_t{0}; }, {1, 1, 2, 4, 8, 15, 15, 15}},
      {"highest draw", [](int64_t n) { return n; }, {1, 2, 4, 8, 16, 30, 30, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSession s(kRefused, /*autoAdvance=*/true, c.random);
    s.stopAtWait(c.want.size());
    s.start();
    s.join();
    auto waits = s.clock->waits();
    ASSERT_EQ(waits.size(), c.want.size());
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], secs(c.want[i])) << "wait " << i + 1;
    EXPECT_EQ(s.dials, static_cast<int>(c.want.size()));
    EXPECT_EQ(s.states, 0);
  }
}

TEST(SessionBackoff, RandomWaitsStayInTheirRanges) {
  FailingSession s(kRefused, /*autoAdvance=*/true);
  const std::vector<std::pair<double, double>> ranges = {{1, 1},   {1, 2},   {2, 4},   {4, 8},   {8, 16},
                                                         {15, 30}, {15, 30}, {15, 30}, {15, 30}, {15, 30}};
  s.stopAtWait(ranges.size());
  s.start();
  s.join();
  auto waits = s.clock->waits();
  ASSERT_EQ(waits.size(), ranges.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], secs(ranges[i].first)) << "wait " << i + 1;
    EXPECT_LE(waits[i], secs(ranges[i].second)) << "wait " << i + 1;
  }
}

TEST(SessionBackoff, ConfiguredMinimumAndMaximum) {
  auto clock = std::make_shared<FakeClock>(true);
  Context ctx = Context::background().withCancel();
  SessionConfig cfg;
  cfg.Key = base::SecretBytes(64);
  cfg.Dial = [](const Context&) -> base::Result<std::shared_ptr<Conn>> { return kRefused; };
  cfg.MinBackoff = 3s;
  cfg.MaxBackoff = 10s;
  cfg.Clock = clock;
  cfg.Random = [](int64_t) { return int64_t{0}; };
  clock->onWait([&](size_t n) {
    if (n >= 4) ctx.cancel();
  });
  NewSession(std::move(cfg))->Run(ctx);
  // d: 3, 6, 10, 10 -> halves 1.5, 3, 5, 5, never below the minimum of 3.
  EXPECT_EQ(clock->waits(), (std::vector<Clock::duration>{3s, 3s, 5s, 5s}));
}

TEST(SessionBackoff, IdentityChangeIsReportedOnEveryAttemptAndRetried) {
  const Error changed =
      base::errorf("%w: certificate fingerprint %s", Error(ErrServerIdentityChanged), std::string(64, 'e'));
  FailingSession s(changed, /*autoAdvance=*/true, [](int64_t n) { return n; });
  s.stopAtWait(4);
  s.start();
  s.join();
  EXPECT_EQ(s.identityErrors, std::vector<std::string>(4, changed.text()));
  EXPECT_EQ(s.clock->waits(), (std::vector<Clock::duration>{1s, 2s, 4s, 8s}));
  EXPECT_TRUE(s.fatalErrors.empty());
  EXPECT_EQ(s.states, 0);
}

TEST(SessionBackoff, RevokedDeviceStopsForGood) {
  const Error revoked = ServerError{wire::ERR_DEVICE_REVOKED, "device revoked", {}}.error();
  FailingSession s(revoked, /*autoAdvance=*/true);
  s.start();
  s.join();  // Run returns by itself
  EXPECT_EQ(s.dials, 1);
  EXPECT_EQ(s.fatalErrors, std::vector<std::string>{"server: ERR_DEVICE_REVOKED: device revoked"});
  EXPECT_TRUE(s.clock->waits().empty());
  auto r = s.session->Do(Context::background(), wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), wire::ERR_DEVICE_REVOKED));
  // A Kick after the end changes nothing.
  s.session->Kick();
  EXPECT_EQ(s.dials, 1);
}

TEST(SessionBackoff, KickEndsAWaitAtOnce) {
  FailingSession s(kRefused, /*autoAdvance=*/false, [](int64_t n) { return n; });
  s.start();
  ASSERT_TRUE(s.clock->awaitWaits(1));
  EXPECT_EQ(s.dials, 1);
  s.session->Kick();  // no time passes: only the wake-up can end the wait
  ASSERT_TRUE(s.clock->awaitWaits(2));
  EXPECT_EQ(s.dials, 2);
  // The kicked wait does not reset the delay: the next one is as long as it would have been.
  EXPECT_EQ(s.clock->waits(), (std::vector<Clock::duration>{1s, 2s}));
  s.clock->advance(2s);
  ASSERT_TRUE(s.clock->awaitWaits(3));
  EXPECT_EQ(s.dials, 3);
}

TEST(SessionBackoff, KickBeforeRunIsKept) {
  FailingSession s(kRefused, /*autoAdvance=*/false);
  s.session->Kick();
  s.start();
  // The first wait is cut short by the early wake-up, so a second attempt follows without time passing.
  ASSERT_TRUE(s.clock->awaitWaits(2));
  EXPECT_EQ(s.dials, 2);
}

TEST(SessionDo, OfflineRequestEndsWithItsContext) {
  FailingSession s(kRefused, /*autoAdvance=*/false);
  s.start();
  auto r = s.session->Do(Context::background().withTimeout(50ms), wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNetwork));
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "transport: network error: context deadline exceeded");
  EXPECT_FALSE(s.session->Connected());
}

TEST(SessionPost, NeverWaitsForAConnection) {
  FailingSession s(kRefused, /*autoAdvance=*/false);
  s.start();
  Error err = s.session->Post(wire::Request());
  EXPECT_TRUE(err.is(ErrConnectionClosed)) << err.text();

  const Error revoked = ServerError{wire::ERR_DEVICE_REVOKED, "device revoked", {}}.error();
  FailingSession gone(revoked, /*autoAdvance=*/true);
  gone.start();
  gone.join();
  EXPECT_TRUE(IsCode(gone.session->Post(wire::Request()), wire::ERR_DEVICE_REVOKED));
}

TEST(SessionDo, AfterRunEndedByItsContext) {
  FailingSession s(kRefused, /*autoAdvance=*/false);
  s.start();
  ASSERT_TRUE(s.clock->awaitWaits(1));
  // A request waiting offline learns of the end too.
  std::thread waiting([&] {
    auto r = s.session->Do(Context::background(), wire::Request());
    EXPECT_TRUE(!r && r.error().is(ErrConnectionClosed));
  });
  s.ctx.cancel();
  s.join();
  waiting.join();
  auto r = s.session->Do(Context::background(), wire::Request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectionClosed));
  EXPECT_TRUE(r.error().is(ErrNetwork));
}

}  // namespace
}  // namespace quorl::transport
