// The engine thread: Do, posting after the stop, the flush signal, the road to the server while offline, and
// effects that leave the engine only after their transaction committed.

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "core/engine/calls.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;
using namespace std::chrono_literals;

class CoreTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");

  // Runs the engine on its own thread until the end of the test.
  struct Running {
    Engine& eng;
    Context ctx = Context::background().withCancel();
    std::thread t;
    explicit Running(Engine& e) : eng(e), t([this] { eng.Run(ctx); }) {}
    ~Running() { stop(); }
    void stop() {
      ctx.cancel();
      if (t.joinable()) t.join();
    }
  };
};

TEST_F(CoreTest, DoRunsOnTheEngineThreadWithItsContext) {
  Dev alice(hub, aliceAcct, t0());
  Running run(*alice.eng);
  std::thread::id seen;
  std::optional<Context> given;
  Context caller = Context::background().withTimeout(10s);
  Error err = alice.eng->Do(caller, [&](const Context& ctx) {
    seen = std::this_thread::get_id();
    given = ctx;
    return Error::msg("job says no");
  });
  EXPECT_EQ(err.text(), "job says no");
  EXPECT_EQ(seen, run.t.get_id());
  caller.cancel();
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->done());  // the job got the engine's context, not the caller's

  Context ended = Context::background().withCancel();
  ended.cancel();
  bool ran = false;
  EXPECT_TRUE(alice.eng
                  ->Do(ended,
                       [&](const Context&) {
                         ran = true;
                         return Error();
                       })
                  .is(base::ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST_F(CoreTest, CallerGivingUpLeavesTheQueuedJobToFinish) {
  Dev alice(hub, aliceAcct, t0());
  alice.startDirect("zoe");  // unknown to the directory: the conversation opens anyway
  Running run(*alice.eng);
  base::DoneSignal release, started;
  // Keep the engine busy, queue a command behind it, then give up waiting.
  std::thread busy([&] {
    (void)alice.eng->Do(Context::background(), [&](const Context&) {
      started.close();
      release.wait();
      return Error();
    });
  });
  started.wait();
  Context caller = Context::background().withCancel();
  std::thread giveUp([&] {
    std::this_thread::sleep_for(20ms);
    caller.cancel();
  });
  std::optional<store::Message> sent;
  Error err = alice.eng->Do(caller, [&](const Context& ctx) -> Error {
    auto m = alice.eng->SendText(ctx, "zoe", "still goes");
    if (!m) return m.error();
    sent = *m;
    return Error();
  });
  EXPECT_TRUE(err.is(base::ErrCanceled));
  giveUp.join();
  release.close();
  busy.join();
  // The command's change and its events still happen.
  ASSERT_FALSE(alice.eng->Do(Context::background(), [](const Context&) { return Error(); }));
  EXPECT_TRUE(sent.has_value());
  run.stop();
  EXPECT_EQ(alice.ofCase(apipb::Event::kMessageAdded).size(), 1u);
}

TEST_F(CoreTest, AfterStopDoFailsAndPostsAreDropped) {
  Dev alice(hub, aliceAcct, t0());
  { Running run(*alice.eng); }
  EXPECT_TRUE(alice.eng->done().closed());
  Error err = alice.eng->Do(Context::background(), [](const Context&) { return Error(); });
  EXPECT_TRUE(err.is(ErrEngineStopped));
  EXPECT_TRUE(err.is(transport::ErrNetwork));
  wire::Push p;
  p.mutable_prekey_low();
  alice.eng->HandlePush(p);
  alice.eng->OnConnected();
  EXPECT_EQ(alice.peer().queuedJobs(), 0u);
}

TEST_F(CoreTest, TenKicksWhileBusyMakeOneFlush) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, newAccount("bob"), t0());
  alice.startDirect("bob");
  alice.send("bob", "x");
  alice.net->fail(wire::Request::kSend, wire::ERR_INTERNAL, 100);
  Running run(*alice.eng);
  base::DoneSignal release, started;
  std::thread busy([&] {
    (void)alice.eng->Do(Context::background(), [&](const Context&) {
      started.close();
      release.wait();
      return Error();
    });
  });
  started.wait();
  for (int i = 0; i < 10; ++i) alice.eng->kick();
  release.close();
  busy.join();
  ASSERT_FALSE(alice.eng->Do(Context::background(), [](const Context&) { return Error(); }));
  // A second barrier: the flush, if taken after the first barrier, has run by now.
  ASSERT_FALSE(alice.eng->Do(Context::background(), [](const Context&) { return Error(); }));
  run.stop();
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 1u);
}

TEST_F(CoreTest, CallWhileOfflineSendsNothing) {
  Dev alice(hub, aliceAcct, t0());
  alice.net->connected = false;
  wire::Request req;
  req.mutable_get_devices()->add_usernames("bob");
  auto r = alice.eng->call(bg(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOffline));
  EXPECT_EQ(r.error().text(), "transport: network error: offline");
  EXPECT_TRUE(alice.net->requests.empty());
  alice.net->connected = true;
  alice.net->fail(wire::Request::kGetDevices, wire::ERR_RATE_LIMITED);
  r = alice.eng->call(bg(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(transport::IsCode(r.error(), wire::ERR_RATE_LIMITED));
}

TEST(CallHooks, ErrorKindsForLogs) {
  wire::Response limited;
  limited.set_error(wire::ERR_RATE_LIMITED);
  struct Case {
    const char* name;
    Error err;
    std::string kind;
  } cases[] = {
      {"server code", transport::Check(limited).error(), "ERR_RATE_LIMITED"},
      {"wrapped server code", base::errorf("send: %w", transport::Check(limited).error()), "ERR_RATE_LIMITED"},
      {"offline", offline(), "network"},
      {"closed", transport::connectionClosed(), "network"},
      {"deadline", base::ErrDeadlineExceeded, "network"},
      {"canceled", base::ErrCanceled, "network"},
      {"other", Error::msg("store: disk full"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(errKind(c.err), c.kind) << c.name;
}

TEST(Conversions, StoredKindsAndStatusesMapToTheInterfaceValues) {
  // The stored numbers were written as the interface's own numbers; they must keep meaning the same.
  const std::tuple<store::MessageKind, apipb::MessageKind, int> kinds[] = {
      {store::MessageKind::Text, apipb::MSG_TEXT, 0},
      {store::MessageKind::File, apipb::MSG_FILE, 1},
      {store::MessageKind::Image, apipb::MSG_IMAGE, 2},
      {store::MessageKind::Voice, apipb::MSG_VOICE, 3},
      {store::MessageKind::Sticker, apipb::MSG_STICKER, 4},
      {store::MessageKind::Unsupported, apipb::MSG_UNSUPPORTED, 5},
  };
  for (const auto& [kind, api, stored] : kinds) {
    EXPECT_EQ(toAPI(kind), api) << stored;
    EXPECT_EQ(static_cast<int>(kind), stored);
    EXPECT_EQ(*store::messageKindFromStored(stored), kind);
  }
  const std::tuple<store::MessageStatus, apipb::MessageStatus, int> statuses[] = {
      {store::MessageStatus::None, apipb::STATUS_NONE, 0},
      {store::MessageStatus::Sending, apipb::STATUS_SENDING, 1},
      {store::MessageStatus::Sent, apipb::STATUS_SENT, 2},
      {store::MessageStatus::Read, apipb::STATUS_READ, 3},
      {store::MessageStatus::Failed, apipb::STATUS_FAILED, 4},
  };
  for (const auto& [status, api, stored] : statuses) {
    EXPECT_EQ(toAPI(status), api) << stored;
    EXPECT_EQ(static_cast<int>(status), stored);
    EXPECT_EQ(*store::messageStatusFromStored(stored), status);
  }
  EXPECT_TRUE(store::messageKindFromStored(6).error().is(store::ErrUnknownKind));
  EXPECT_TRUE(store::messageStatusFromStored(-1).error().is(store::ErrUnknownKind));
}

TEST_F(CoreTest, EffectsLeaveOnlyAfterCommit) {
  Dev alice(hub, aliceAcct, t0());
  bool followed = false;
  auto collect = [&](bool fail) {
    return alice.peer().change(bg(), [&](store::Tx& t, Effects& fx) -> Error {
      store::Conversation c;
      c.id = "zed";
      c.kind = store::ConvKind::Direct;
      c.title = "zed";
      if (Error e = t.upsertConversation(c)) return e;
      fx.event(evConv(c));
      fx.after([&](const Context&) { followed = true; });
      EXPECT_TRUE(alice.events.empty());  // nothing leaves while the transaction is open
      return fail ? Error::msg("changed my mind") : Error();
    });
  };
  EXPECT_TRUE(collect(true));
  EXPECT_TRUE(alice.events.empty());
  EXPECT_FALSE(followed);
  EXPECT_FALSE(collect(false));
  EXPECT_EQ(alice.events.size(), 1u);
  EXPECT_TRUE(followed);
}

TEST_F(CoreTest, MaintenanceRunsBeforeTheFirstJob) {
  Dev alice(hub, aliceAcct, t0());
  alice.inTx([](store::Tx& t) { return t.putKV("spk_uploaded", base::bytesOf("")); });
  // Posted before Run starts: runs after the first maintenance, which uploads the signed prekey.
  wire::Push low;
  low.mutable_prekey_low();
  alice.eng->HandlePush(low);
  Running run(*alice.eng);
  ASSERT_FALSE(alice.eng->Do(Context::background(), [](const Context&) { return Error(); }));
  run.stop();
  auto up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_TRUE(up[0].upload_prekeys().has_spk());
  EXPECT_EQ(up[1].upload_prekeys().opks_size(), 100);
  // The tick is armed for a minute.
  auto armed = alice.timers->armed();
  EXPECT_NE(std::find(armed.begin(), armed.end(), std::chrono::milliseconds(60000)), armed.end());
}

TEST_F(CoreTest, OwnDeviceRevokedPushRecordsIt) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  wire::Push p;
  p.mutable_own_device_revoked()->set_device_id(alice2.id);
  alice.peer().push(bg(), p);
  alice.inTx([&](store::Tx& t) -> Error {
    auto r = t.deviceRevoked("alice", alice2.id);
    EXPECT_TRUE(r && *r);
    return Error();
  });
}

}  // namespace
}  // namespace quorl::engine
