// Whole clients against the stand-in server on loopback, with real stores on disk and real connections.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::engine {
namespace {

using harness::Client;
using namespace std::chrono_literals;

class IntegrationTest : public harness::StandInTest {
 protected:
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
};

// A server whose clock runs far ahead for one envelope: the replay guard takes that time as at most the log-in's
// allowed skew past the device's own clock. So it neither forgets at once what it must still catch (the first
// text, replayed, is not applied again) nor stops forgetting (after a week of ordinary traffic it is cut back
// to its newest keys).
TEST_F(IntegrationTest, AServerTimeFarAheadNeitherShrinksTheReplayGuardNorStopsItsPruning) {
  auto serverClock = std::make_shared<harness::SkewedClock>();
  auto bobClock = std::make_shared<harness::SkewedClock>();
  srv_.reset();
  testserver::Options o;
  o.dataDir = serverDir_.path();
  o.clock = serverClock;
  o.log = base::Logger([](std::string_view) {}, base::Level::Error);
  auto restarted = testserver::Server::start(std::move(o));
  ASSERT_TRUE(restarted) << restarted.error().text();
  srv_ = std::move(*restarted);
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  bob->adjustDeps = [bobClock](Deps& d) { d.Clock = bobClock; };
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get()}));

  // The text that opens the session, as the server first delivers it.
  bob->stop();
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "first"));
  ASSERT_TRUE(srv_->awaitState([&] { return !srv_->queue("bob", bob->deviceId()).empty(); }, 10s));
  auto queued = srv_->queue("bob", bob->deviceId());
  ASSERT_EQ(queued.size(), 1u);
  const wire::Envelope opening = queued[0];
  ASSERT_NO_FATAL_FAILURE(connectAll({bob.get()}));
  ASSERT_TRUE(bob->waitMessage("first"));

  serverClock->shift(std::chrono::hours(24 * 365 * 10));
  ASSERT_TRUE(alice->sendText("bob", "from the future"));
  ASSERT_TRUE(bob->waitMessage("from the future"));
  serverClock->shift(-std::chrono::hours(24 * 365 * 10));

  // The guard's keys of as many ordinary envelopes as it always keeps, noted as the server stamps them now.
  auto noteOrdinary = [&](const std::string& prefix) {
    const int64_t at = base::unixMillis(serverClock->wallNow());
    ASSERT_FALSE(bob->run([&](const Context& ctx) {
      return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        for (int64_t i = 0; i < store::kSeenKept; ++i) {
          auto fresh = t.markSeen(prefix + std::to_string(i), at);
          if (!fresh) return fresh.error();
        }
        return Error();
      });
    }));
  };
  auto maintain = [&] {
    ASSERT_FALSE(bob->run([&](const Context& ctx) {
      EngineTestPeer(bob->engine()).maintainSecurity(ctx);
      return Error();
    }));
  };
  auto seenRows = [&] {
    int64_t n = -1;
    (void)bob->run([&](const Context& ctx) {
      return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        n = store::test::queryInt(store::testing::connection(t), "SELECT COUNT(*) FROM seen");
        return Error();
      });
    });
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(noteOrdinary("carol:"));
  ASSERT_NO_FATAL_FAILURE(maintain());

  testserver::Select toBob;
  toBob.username = "bob";
  wire::Push replay;
  *replay.mutable_deliver() = opening;
  const uint64_t acks = srv_->requestCount(wire::Request::kAck);
  const uint64_t sends = srv_->requestCount(wire::Request::kSend);
  ASSERT_EQ(srv_->push(toBob, replay), 1u);
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kAck) > acks; }, 10s));
  // Taken for new, the replay would no longer open (its keys are spent) and bob would answer it with a session
  // reset, sent ahead of this text.
  ASSERT_TRUE(bob->sendText("alice", "after the replay"));
  ASSERT_TRUE(alice->waitMessage("after the replay"));
  EXPECT_EQ(srv_->requestCount(wire::Request::kSend), sends + 1) << "bob answered the replay";
  auto shown = bob->messages("alice");
  EXPECT_EQ(shown.size(), 3u);
  for (const auto& m : shown) EXPECT_FALSE(m.undecryptable);

  // A week of ordinary traffic later, maintenance forgets all but the newest keys again.
  ASSERT_NO_FATAL_FAILURE(noteOrdinary("dave:"));
  for (auto* clock : {serverClock.get(), bobClock.get()}) clock->shift(std::chrono::hours(24 * 8));
  ASSERT_TRUE(alice->sendText("bob", "a week later"));
  ASSERT_TRUE(bob->waitMessage("a week later"));
  for (int tick = 0; tick < 3; ++tick) ASSERT_NO_FATAL_FAILURE(maintain());
  EXPECT_EQ(seenRows(), store::kSeenKept);
}

TEST_F(IntegrationTest, TextsBothWaysAndOnEveryDeviceOfBob) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  auto bob2 = client("bob2");
  ASSERT_FALSE(bob2->setUp(sameAccount(bobAcct), false));
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get(), bob2.get()}));
  ASSERT_FALSE(alice->startDirect("bob"));
  auto hi = alice->sendText("bob", "hi bob");
  ASSERT_TRUE(hi) << hi.error().text();
  EXPECT_TRUE(bob->waitMessage("hi bob"));
  EXPECT_TRUE(bob2->waitMessage("hi bob"));
  // The sender sees it become sent.
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == hi->id &&
           e.message_updated().message().status() == apipb::STATUS_SENT;
  }));

  ASSERT_FALSE(bob->startDirect("alice"));
  ASSERT_TRUE(bob->sendText("alice", "hi alice"));
  EXPECT_TRUE(alice->waitMessage("hi alice"));
  // Bob's other device shows bob's own sent message in the same conversation.
  EXPECT_TRUE(bob2->waitEvent([](const apipb::Event& e) {
    return e.has_message_added() && e.message_added().message().text() == "hi alice" &&
           e.message_added().message().mine() && e.message_added().message().conv_id() == "alice";
  }));
  ASSERT_TRUE(bob2->sendText("alice", "from the tablet"));
  EXPECT_TRUE(alice->waitMessage("from the tablet"));
  EXPECT_TRUE(bob->waitMessage("from the tablet"));
  EXPECT_EQ(bob->messages("alice").size(), 3u);
  EXPECT_EQ(bob2->messages("alice").size(), 3u);
  EXPECT_EQ(alice->messages("bob").size(), 3u);
}

TEST_F(IntegrationTest, OfflineRecipientGetsTheMessageWhenItConnects) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  auto m = alice->sendText("bob", "while you were out");
  ASSERT_TRUE(m);
  ASSERT_TRUE(alice->waitEvent([](const apipb::Event& e) { return e.has_message_updated(); }));
  EXPECT_EQ(srv_->queue("bob",
                        [&] {
                          auto acct = srv_->account("bob");
                          return acct ? acct->deviceOrder.front() : std::string();
                        }())
                .size(),
            1u);
  ASSERT_FALSE(bob->start());
  EXPECT_TRUE(bob->waitMessage("while you were out"));
}

TEST_F(IntegrationTest, SenderKilledAfterQueueingDeliversExactlyOnce) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(bob->start());
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  // The server carries the send out but answers late; alice is stopped while she waits for the answer.
  srv_->delayNext(wire::Request::kSend, 3s);
  auto m = alice->sendText("bob", "exactly once");
  ASSERT_TRUE(m);
  srv_->awaitState([&] { return srv_->requestCount(wire::Request::kSend) > 0; }, 10s);
  ASSERT_EQ(srv_->requestCount(wire::Request::kSend), 1u);
  alice->stop();
  EXPECT_TRUE(bob->waitMessage("exactly once"));

  // Restarted from its files, alice sends the row again under the same id; bob keeps one copy.
  ASSERT_FALSE(alice->start());
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == m->id;
  }));
  EXPECT_GE(srv_->requestCount(wire::Request::kSend), 2u);
  // A marker sent afterwards proves that bob has handled everything before it.
  ASSERT_TRUE(alice->sendText("bob", "marker"));
  EXPECT_TRUE(bob->waitMessage("marker"));
  EXPECT_EQ(bob->countAdded("exactly once"), 1u);
  EXPECT_EQ(bob->messages("alice").size(), 2u);
}

TEST_F(IntegrationTest, AcknowledgementOnlyAfterCommit) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  std::atomic<bool> failing{true};
  std::atomic<int> attempts{0};
  base::Signal attempted;
  ASSERT_FALSE(bob->start([&](Engine& e) {
    EngineTestPeer(e).setFailEnvelope([&](const wire::Envelope&) -> Error {
      ++attempts;
      attempted.notify();
      return failing ? Error::msg("store: disk full") : Error();
    });
  }));
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "commit first"));
  // Bob's intake keeps failing: the envelope stays queued on the server, unacknowledged.
  const auto until = base::Clock::real()->now() + 10s;
  while (attempts < 2 && base::Clock::real()->waitUntil(until, {&attempted})) attempted.take();
  ASSERT_GE(attempts.load(), 2);
  EXPECT_EQ(srv_->queue("bob", bob->deviceId()).size(), 1u);
  EXPECT_EQ(bob->countAdded("commit first"), 0u);
  failing = false;
  ASSERT_TRUE(bob->waitMessage("commit first"));
  srv_->awaitState([&] { return srv_->queue("bob", bob->deviceId()).empty(); }, 10s);
  EXPECT_TRUE(srv_->queue("bob", bob->deviceId()).empty());
  EXPECT_EQ(bob->messages("alice").size(), 1u);
}

TEST_F(IntegrationTest, GarbageFromTheServerDoesNotStopTheEngine) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());  // opening a conversation needs the directory
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "before"));
  ASSERT_TRUE(bob->waitMessage("before"));
  // Pushes that make no sense: an envelope of garbage from alice, and a push without a body.
  wire::Push junk;
  auto* env = junk.mutable_deliver();
  env->set_msg_id("junk-1");
  env->set_from_user("alice");
  env->set_from_device(alice->deviceId());
  env->set_type(wire::ENVELOPE_RATCHET);
  env->set_ciphertext(std::string(5000, '\x07'));
  testserver::Select toBob;
  toBob.username = "bob";
  const uint64_t sendsBefore = srv_->requestCount(wire::Request::kSend);
  srv_->push(toBob, junk);
  srv_->push(toBob, wire::Push{});
  ASSERT_TRUE(bob->waitEvent(
      [](const apipb::Event& e) { return e.has_message_added() && e.message_added().message().undecryptable(); }));
  // The session reset repairs the pair once alice has taken it in (acknowledged it); then messages flow again
  // and nothing stored was lost.
  srv_->awaitState(
      [&] {
        return srv_->requestCount(wire::Request::kSend) > sendsBefore &&
               srv_->queue("alice", alice->deviceId()).empty();
      },
      10s);
  ASSERT_TRUE(alice->sendText("bob", "after"));
  ASSERT_TRUE(bob->waitMessage("after"));
  auto msgs = bob->messages("alice");
  EXPECT_EQ(msgs.size(), 3u);
}

TEST_F(IntegrationTest, RemovalTheServerMissedHoldsNothingBackAndIsSentAgain) {
  auto alice = registered("alice", aliceAcct);
  auto alice2 = client("alice2");
  ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
  auto bob = registered("bob", bobAcct);
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), alice2.get(), bob.get()}));
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "before"));
  ASSERT_TRUE(bob->waitMessage("before"));

  // The server does not carry the removal out.
  srv_->failNext(wire::Request::kRevokeDevice, wire::ERR_INTERNAL);
  Error removed =
      alice->run([&](const Context& ctx) { return alice->engine().RevokeDevice(ctx, aliceAcct, alice2->deviceId()); });
  ASSERT_TRUE(transport::IsCode(removed, wire::ERR_INTERNAL)) << removed.text();
  ASSERT_NE(srv_->account("alice")->current(alice2->deviceId()), nullptr);
  std::vector<apipb::Device> listed;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto l = alice->engine().ListDevices(ctx);
    if (!l) return l.error();
    listed = *l;
    return Error();
  }));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].removal_pending());
  EXPECT_TRUE(listed[1].removal_pending());

  // Texts keep flowing meanwhile, to every device the server lists.
  ASSERT_TRUE(alice->sendText("bob", "while pending"));
  EXPECT_TRUE(bob->waitMessage("while pending"));
  EXPECT_TRUE(alice2->waitMessage("while pending"));

  // A restart keeps the request; the next connection sends it again and the server removes the device.
  alice->stop();
  ASSERT_FALSE(alice->start());
  srv_->awaitState([&] { return !srv_->account("alice")->current(alice2->deviceId()); }, 10s);
  EXPECT_EQ(srv_->account("alice")->current(alice2->deviceId()), nullptr);
  ASSERT_TRUE(alice->sendText("bob", "after"));
  EXPECT_TRUE(bob->waitMessage("after"));
}

// The server asks for one-time prekeys and the upload fails: the keys reach the server with the next
// connection instead of being lost to it, so the stock does not run dry.
TEST_F(IntegrationTest, OneTimePrekeysWhoseUploadFailedAreSentAgain) {
  auto alice = registered("alice", newAccount("alice"));
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get()}));
  auto stock = [&] {
    auto acc = srv_->account("alice");
    return acc ? acc->devices.at(alice->deviceId()).opks.size() : size_t{0};
  };
  const size_t before = stock();
  const uint64_t uploads = srv_->requestCount(wire::Request::kUploadPrekeys);
  srv_->failNext(wire::Request::kUploadPrekeys, wire::ERR_INTERNAL);
  testserver::Select toAlice;
  toAlice.username = "alice";
  wire::Push low;
  low.mutable_prekey_low();
  ASSERT_EQ(srv_->push(toAlice, low), 1u);
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kUploadPrekeys) > uploads; }, 10s));
  EXPECT_EQ(stock(), before);

  ASSERT_EQ(srv_->drop(toAlice), 1u);
  ASSERT_TRUE(srv_->awaitState([&] { return stock() == before + 100; }, 10s)) << stock();
}

TEST_F(IntegrationTest, BadPrekeyAnswerEndsInFailedNotSendingForGood) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  srv_->failNext(wire::Request::kGetBundle, wire::ERR_BAD_REQUEST);
  auto m = alice->sendText("bob", "first try");
  ASSERT_TRUE(m);
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == m->id &&
           e.message_updated().message().status() == apipb::STATUS_FAILED;
  }));
  auto stored = alice->messages("bob");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, store::MessageStatus::Failed);
  // Sent again, it goes out.
  ASSERT_TRUE(alice->sendText("bob", stored[0].body));
  EXPECT_TRUE(bob->waitMessage("first try"));
}

TEST_F(IntegrationTest, PushedEnvelopesWithAbsurdIdsLeaveNoTrace) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "before"));
  ASSERT_TRUE(bob->waitMessage("before"));

  testserver::Select toBob;
  toBob.username = "bob";
  const uint64_t acksBefore = srv_->requestCount(wire::Request::kAck);
  for (const std::string& id : {std::string(), std::string(1 << 20, 'q')}) {
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id(id);
    env->set_from_user("alice");
    env->set_from_device(alice->deviceId());
    env->set_type(wire::ENVELOPE_RATCHET);
    env->set_ciphertext(std::string(200, '\x07'));
    ASSERT_EQ(srv_->push(toBob, p), 1u);
  }
  // Both are acknowledged (so the server forgets them) and dropped.
  srv_->awaitState([&] { return srv_->requestCount(wire::Request::kAck) >= acksBefore + 2; }, 10s);
  EXPECT_GE(srv_->requestCount(wire::Request::kAck), acksBefore + 2);
  ASSERT_TRUE(alice->sendText("bob", "after"));
  ASSERT_TRUE(bob->waitMessage("after"));
  EXPECT_FALSE(bob->waitEvent(
      [](const apipb::Event& e) { return e.has_message_added() && e.message_added().message().undecryptable(); }, 0ms));
  auto msgs = bob->messages("alice");
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) EXPECT_FALSE(m.undecryptable) << m.id.size();
}

TEST_F(IntegrationTest, TruncatedFrameCostsTheConnectionNotTheMessages) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "before"));
  ASSERT_TRUE(bob->waitMessage("before"));

  auto bobConnection = [&]() -> uint64_t {
    for (const auto& c : srv_->connections()) {
      if (c.username == "bob" && c.phase == "authenticated") return c.id;
    }
    return 0;
  };
  const uint64_t first = bobConnection();
  ASSERT_NE(first, 0u);
  // A push frame cut short: nothing after it can be read on that connection, so it closes and bob dials again.
  wire::Frame frame;
  auto* env = frame.mutable_push()->mutable_deliver();
  env->set_msg_id("cut-short");
  env->set_from_user("alice");
  env->set_from_device(alice->deviceId());
  env->set_type(wire::ENVELOPE_RATCHET);
  env->set_ciphertext(std::string(300, 'x'));
  const std::string bytes = frame.SerializeAsString();
  testserver::Select toBob;
  toBob.username = "bob";
  ASSERT_EQ(srv_->sendRaw(toBob, bytes.substr(0, bytes.size() / 2)), 1u);
  uint64_t now = first;
  srv_->awaitState(
      [&] {
        now = bobConnection();
        return now != first && now != 0;
      },
      10s);
  EXPECT_NE(now, first);
  EXPECT_NE(now, 0u);

  ASSERT_TRUE(alice->sendText("bob", "after"));
  ASSERT_TRUE(bob->waitMessage("after"));
  auto msgs = bob->messages("alice");
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) EXPECT_FALSE(m.undecryptable) << m.id;
}

TEST_F(IntegrationTest, AFloodOfDeliveriesWaitsAtTheServerAndEachCountsOnce) {
  // Each placeholder bob stores is counted by its id.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> placeholders;
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  bob->setOnEvent([&](const apipb::Event& e) {
    if (!e.has_message_added() || !e.message_added().message().undecryptable()) return;
    std::lock_guard lk(mu);
    ++placeholders[e.message_added().message().msg_id()];
    cv.notify_all();
  });
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "before"));
  ASSERT_TRUE(bob->waitMessage("before"));
  alice->stop();

  testserver::Select toBob;
  toBob.username = "bob";
  // Broken envelopes from alice: each one leaves a placeholder (a store transaction of its own).
  auto broken = [&](int i) {
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id("flood-" + std::to_string(i));
    env->set_from_user("alice");
    env->set_from_device(alice->deviceId());
    env->set_type(wire::ENVELOPE_RATCHET);
    env->set_ciphertext("sealed bytes that open nowhere #" + std::to_string(i));
    return p;
  };
  // Envelopes whose sender cannot be anybody's device, dropped at once and acknowledged: they make the
  // flood large without costing a transaction each.
  auto senderless = [](int i) {
    wire::Push p;
    p.mutable_deliver()->set_msg_id("nobody-" + std::to_string(i));
    return p;
  };
  auto waitPlaceholders = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 45s, [&] { return placeholders.size() >= n; });
  };
  // The first broken envelope costs the session reset, whose requests may wait behind pushes; it is done
  // before the flood, and the next reset is a minute away.
  const uint64_t sendsBefore = srv_->requestCount(wire::Request::kSend);
  ASSERT_EQ(srv_->push(toBob, broken(0)), 1u);
  ASSERT_TRUE(waitPlaceholders(1));
  srv_->awaitState([&] { return srv_->requestCount(wire::Request::kSend) > sendsBefore; }, 10s);
  ASSERT_GT(srv_->requestCount(wire::Request::kSend), sendsBefore);
  const uint64_t acksBefore = srv_->requestCount(wire::Request::kAck);

  // The flood arrives while bob's engine is busy with a long command: its own job queue fills, then the
  // connection's push queue, and the rest waits at the server.
  constexpr int kFlood = 6500;
  constexpr int kBrokenEvery = 20;
  base::DoneSignal release;
  std::thread busy([&] {
    (void)bob->run([&](const Context&) {
      (void)base::waitAny({&release});
      return Error();
    });
  });
  for (int i = 1; i <= kFlood; ++i) {
    ASSERT_EQ(srv_->push(toBob, i % kBrokenEvery == 0 ? broken(i) : senderless(i)), 1u);
  }
  const auto end = base::Clock::real()->now() + 30s;
  while (bob->queuedPushes() < transport::kMaxQueuedPushes && base::Clock::real()->now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(bob->queuedPushes(), transport::kMaxQueuedPushes);

  // Taking them in, the engine acknowledges each one; the queue must stay within its bound meanwhile.
  std::atomic<bool> watching{true};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    while (watching) {
      most = std::max(most.load(), bob->queuedPushes());
      std::this_thread::sleep_for(1ms);
    }
  });
  release.close();
  busy.join();
  const size_t brokenCount = kFlood / kBrokenEvery;
  const bool all = waitPlaceholders(brokenCount + 1);
  // Everything was acknowledged, broken or not, without the engine waiting for the answers.
  const uint64_t acks = acksBefore + kFlood;
  srv_->awaitState([&] { return srv_->requestCount(wire::Request::kAck) >= acks; }, 30s);
  watching = false;
  watcher.join();
  ASSERT_TRUE(all) <<
      [&] {
        std::lock_guard lk(mu);
        return placeholders.size();
      }() << " taken in, at most "
                   << most.load() << " queued";

  EXPECT_LE(most.load(), transport::kMaxQueuedPushes) << "the connection read the flood on into memory";
  EXPECT_EQ(srv_->requestCount(wire::Request::kAck), acks);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(placeholders.size(), brokenCount + 1);
    for (const auto& [id, n] : placeholders) EXPECT_EQ(n, 1) << id;
  }
  EXPECT_EQ(bob->messages("alice").size(), brokenCount + 2);
}

}  // namespace
}  // namespace quorl::engine
