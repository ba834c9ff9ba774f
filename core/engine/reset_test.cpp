// Session resets and replays between whole clients over the stand-in server: no text a person wrote is lost
// because the peer reset the session while it was in flight, and an old envelope played again never passes
// for a broken session.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using harness::Client;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class ResetTest : public harness::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = registered("alice", aliceAcct_);
    bob_ = registered("bob", bobAcct_);
  }

  // Both running, and one text each way, so that each holds a session with the other.
  void converse(const std::function<void(Engine&)>& bobBeforeRun = {}) {
    ASSERT_FALSE(alice_->start());
    ASSERT_FALSE(bob_->start(bobBeforeRun));
    ASSERT_TRUE(alice_->waitConnected());
    ASSERT_TRUE(bob_->waitConnected());
    ASSERT_FALSE(alice_->startDirect("bob"));
    ASSERT_FALSE(bob_->startDirect("alice"));
    exchange("hello bob", "hello alice");
  }

  // A text from alice to bob, then one back, each waited for.
  void exchange(const std::string& toBob, const std::string& toAlice) {
    ASSERT_TRUE(alice_->sendText("bob", toBob));
    ASSERT_TRUE(bob_->waitMessage(toBob, kWait)) << toBob;
    ASSERT_TRUE(bob_->sendText("alice", toAlice));
    ASSERT_TRUE(alice_->waitMessage(toAlice, kWait)) << toAlice;
  }

  // An envelope "from alice" that no session opens; bob takes it for a broken session and resets it.
  wire::Push broken(const std::string& id) {
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id(id);
    env->set_from_user("alice");
    env->set_from_device(alice_->deviceId());
    env->set_type(wire::ENVELOPE_RATCHET);
    env->set_ciphertext("\x0a\x10" + std::string(16, 'b') + id);
    env->set_server_ts(1'700'000'000'000);
    return p;
  }

  size_t pushToBob(const wire::Push& p) {
    testserver::Select toBob;
    toBob.username = "bob";
    return srv_->push(toBob, p);
  }

  static size_t placeholders(Client& c) {
    size_t n = 0;
    for (const auto& m : c.messages(c.username() == "bob" ? "alice" : "bob")) n += m.undecryptable;
    return n;
  }

  // Waits for what the server holds.
  bool waitFor(const std::function<bool()>& pred) { return srv_->awaitState(pred, kWait); }

  // Bob takes in a broken envelope while alice is stopped: the reset he sends waits on the server for her.
  void resetWhileAliceIsAway(const std::string& id, size_t resetsQueued) {
    ASSERT_EQ(pushToBob(broken(id)), 1u);
    ASSERT_TRUE(bob_->waitEvent(
        [&](const apipb::Event& e) { return e.has_message_added() && e.message_added().message().msg_id() == id; },
        kWait));
    ASSERT_TRUE(waitFor([&] { return srv_->queue("alice", alice_->deviceId()).size() >= resetsQueued; }));
  }

  // Alice starts without reaching the server, writes while offline, then gets through.
  void aliceWritesOfflineThenConnects(const std::vector<std::string>& texts) {
    srv_->failNext(wire::Request::kAuthBegin, wire::ERR_INTERNAL, 1'000'000);
    ASSERT_FALSE(alice_->start());
    for (const auto& t : texts) ASSERT_TRUE(alice_->sendText("bob", t));
    srv_->clearFaults();
    ASSERT_TRUE(alice_->waitConnected(kWait));
  }

  // Everything alice wrote arrived once, and the pair goes on working both ways.
  void expectNothingLost(const std::vector<std::string>& texts, size_t brokenSent) {
    for (const auto& t : texts) {
      EXPECT_TRUE(bob_->waitMessage(t, kWait)) << t;
    }
    exchange("alice again", "bob again");
    exchange("alice once more", "bob once more");
    for (const auto& t : texts) EXPECT_EQ(bob_->countAdded(t), 1u) << t;
    EXPECT_EQ(placeholders(*bob_), brokenSent);
    EXPECT_EQ(placeholders(*alice_), 0u);
  }

  identity::Identity aliceAcct_ = newAccount("alice");
  identity::Identity bobAcct_ = newAccount("bob");
  std::unique_ptr<Client> alice_, bob_;
};

// The texts go out on the old session before alice takes in the reset that waits for her.
TEST_F(ResetTest, TextsWrittenOfflineAfterThePeerResetArrive) {
  converse();
  alice_->stop();
  resetWhileAliceIsAway("broken-1", 1);
  const std::vector<std::string> texts{"offline one", "offline two"};
  aliceWritesOfflineThenConnects(texts);
  expectNothingLost(texts, 1);
}

// A restart forgets when bob last reset, so a second broken envelope resets again before alice is back.
TEST_F(ResetTest, TextsWrittenOfflineAfterTwoResetsArrive) {
  converse();
  alice_->stop();
  resetWhileAliceIsAway("broken-1", 1);
  bob_->stop();
  ASSERT_FALSE(bob_->start());
  ASSERT_TRUE(bob_->waitConnected(kWait));
  resetWhileAliceIsAway("broken-2", 2);
  const std::vector<std::string> texts{"offline one", "offline two"};
  aliceWritesOfflineThenConnects(texts);
  expectNothingLost(texts, 2);
}

// Both online: alice seals a text on the old session while bob is still taking in the broken envelope, so it
// reaches bob after his reset.
TEST_F(ResetTest, TextInFlightWhileThePeerResetsArrives) {
  // Holds bob's intake of the broken envelope until the text is on its way; shared with bob's engine, which
  // may outlive this scope.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true;
  };
  auto gate = std::make_shared<Gate>();
  converse([gate](Engine& e) {
    EngineTestPeer(e).setFailEnvelope([gate](const wire::Envelope& env) -> Error {
      if (env.msg_id() != "broken-1") return Error();
      std::unique_lock lk(gate->mu);
      gate->cv.wait_for(lk, kWait, [&] { return !gate->hold; });
      return Error();
    });
  });
  ASSERT_EQ(pushToBob(broken("broken-1")), 1u);
  auto sent = alice_->sendText("bob", "in flight");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(waitFor([&] {
    for (const auto& env : srv_->queue("bob", bob_->deviceId())) {
      if (env.msg_id() == sent->id) return true;
    }
    return false;
  }));
  {
    std::lock_guard lk(gate->mu);
    gate->hold = false;
  }
  gate->cv.notify_all();
  expectNothingLost({"in flight"}, 1);
}

// Sealed bytes bob already opened, handed to him again by the server: under their own id they are a repeat,
// under a new id a replay; neither leaves a trace or resets the session.
TEST_F(ResetTest, ReplayedEnvelopeIsDroppedWithoutAReset) {
  converse();
  bob_->stop();
  auto original = alice_->sendText("bob", "original");
  ASSERT_TRUE(original);
  wire::Envelope old;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& env : srv_->queue("bob", bob_->deviceId())) {
      if (env.msg_id() == original->id) old = env;
    }
    return !old.msg_id().empty();
  }));
  ASSERT_FALSE(bob_->start());
  ASSERT_TRUE(bob_->waitMessage("original", kWait));
  exchange("later", "later back");

  struct Case {
    const char* name;
    std::string msgId;
  };
  const Case cases[] = {
      {"under its own id", old.msg_id()},
      {"under a new id", "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Push replay;
    *replay.mutable_deliver() = old;
    replay.mutable_deliver()->set_msg_id(c.msgId);
    ASSERT_EQ(pushToBob(replay), 1u);
    // Sealed on the current session after the replay: it shows that the replay was handled, and that
    // nothing in flight was lost to it.
    const std::string after = "after replay " + std::to_string(++round);
    ASSERT_TRUE(alice_->sendText("bob", after));
    EXPECT_TRUE(bob_->waitMessage(after, kWait));
    EXPECT_EQ(placeholders(*bob_), 0u);
    EXPECT_TRUE(waitFor([&] { return srv_->queue("bob", bob_->deviceId()).empty(); }));
  }
  exchange("still working", "still working back");
  EXPECT_EQ(bob_->countAdded("original"), 1u);
  EXPECT_EQ(placeholders(*alice_), 0u);
}

}  // namespace
}  // namespace quorl::engine
