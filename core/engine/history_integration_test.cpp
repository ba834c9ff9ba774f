// History synchronisation and verified-only sending between whole clients over the stand-in server, with
// every store on disk: a second device of an account takes the first one's history after approval, also when
// either side is stopped and started again in the middle.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;

class HistoryIntegrationTest : public harness::StandInTest {
 protected:
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  static Result<apipb::SecurityInfo> security(harness::Client& c, const std::string& user) {
    std::optional<apipb::SecurityInfo> out;
    Error err = c.run([&](const Context& ctx) -> Error {
      auto r = c.engine().GetSecurity(ctx, user);
      if (!r) return r.error();
      out = std::move(*r);
      return Error();
    });
    if (err) return err;
    return *out;
  }

  // n messages in the stores of the first device, spread over direct conversations with three contacts.
  static void addMessages(harness::Client& c, int n) {
    Error err = c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        const char* convs[] = {"bob", "carol", "dave"};
        for (const char* conv : convs) {
          store::Conversation sc;
          sc.id = conv;
          sc.title = conv;
          if (Error e = t.upsertConversation(sc)) return e;
        }
        for (int i = 0; i < n; ++i) {
          store::Message m;
          m.id = "h" + std::to_string(100000 + i);
          m.convId = convs[i % 3];
          m.mine = i % 2 == 0;
          m.senderUser = m.mine ? c.username() : m.convId;
          m.senderDevice = "d";
          m.sentTs = 1'600'000'000'000 + i;
          m.body = "history " + std::to_string(i);
          if (m.mine) m.status = store::MessageStatus::Sent;
          if (auto ok = t.insertMessage(m); !ok) return ok.error();
        }
        return Error();
      });
    });
    ASSERT_FALSE(err) << err.text();
  }

  static bool complete(const apipb::Event& e) { return e.has_history_sync() && e.history_sync().complete(); }

  // Every conversation of `want` is in `got` with the same messages in the same order, no unread counts.
  static void expectSameHistory(harness::Client& want, harness::Client& got) {
    for (const char* conv : {"bob", "carol", "dave"}) {
      auto a = want.messages(conv);
      auto b = got.messages(conv);
      ASSERT_EQ(b.size(), a.size()) << conv;
      for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(b[i].id, a[i].id) << conv << " " << i;
        EXPECT_EQ(b[i].body, a[i].body);
        EXPECT_EQ(b[i].mine, a[i].mine);
      }
    }
    Error err = got.run([&](const Context& ctx) {
      return got.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto convs = t.listConversations();
        if (!convs) return convs.error();
        for (const auto& c : *convs) EXPECT_EQ(c.unread, 0) << c.id;
        return Error();
      });
    });
    ASSERT_FALSE(err) << err.text();
  }

  void stopMidTransfer(bool stopSource);

  // The second device of alice, approved on the first; the first holds `n` messages.
  struct Pair {
    std::unique_ptr<harness::Client> first, second;
  };
  Pair approvedPair(int n, const std::function<void(const apipb::Event&)>& secondEvents = {}) {
    Pair p;
    p.first = registered("alice1", aliceAcct);
    EXPECT_FALSE(p.first->start());
    EXPECT_TRUE(p.first->waitConnected());
    addMessages(*p.first, n);
    p.second = client("alice2");
    Error err = p.second->setUp(sameAccount(aliceAcct), false);
    EXPECT_FALSE(err) << err.text();
    p.second->setOnEvent(secondEvents);
    EXPECT_FALSE(p.second->start());
    EXPECT_TRUE(p.second->waitConnected());
    // Without an approval the second device only waits.
    EXPECT_TRUE(
        p.second->waitEvent([](const apipb::Event& e) { return e.has_history_sync() && e.history_sync().waiting(); }));
    auto code = security(*p.second, "");
    EXPECT_TRUE(code);
    err = p.first->run([&](const Context& ctx) {
      return p.first->engine().ApproveHistory(ctx, p.second->deviceId(), code->device_fingerprint());
    });
    EXPECT_FALSE(err) << err.text();
    return p;
  }
};

TEST_F(HistoryIntegrationTest, ANewDeviceTakesTheWholeHistoryAfterApproval) {
  std::mutex mu;
  std::vector<apipb::HistorySyncProgress> seen;
  auto p = approvedPair(2000, [&](const apipb::Event& e) {
    if (!e.has_history_sync()) return;
    std::lock_guard lk(mu);
    seen.push_back(e.history_sync());
  });
  ASSERT_TRUE(p.second->waitEvent(complete, 60s));
  expectSameHistory(*p.first, *p.second);
  std::lock_guard lk(mu);
  uint64_t last = 0;
  for (const auto& s : seen) {
    if (s.waiting()) continue;
    EXPECT_GE(s.done(), last);  // 2,000 is four full chunks: a fifth, empty one says there is no more
    EXPECT_EQ(s.total(), 2000u);
    last = s.done();
  }
  EXPECT_EQ(last, 2000u);
  EXPECT_TRUE(seen.back().complete());
}

// The puller is slowed down on its first chunk (its event handler holds the engine thread), so that the test
// stops it, or its source, with the transfer half done; started again, the transfer still ends complete.
void HistoryIntegrationTest::stopMidTransfer(bool stopSource) {
  std::atomic<bool> firstChunk{false};
  auto p = approvedPair(2000, [&](const apipb::Event& e) {
    if (e.has_history_sync() && e.history_sync().done() > 0 && e.history_sync().done() < 2000 &&
        !firstChunk.exchange(true)) {
      std::this_thread::sleep_for(300ms);
    }
  });
  for (int i = 0; i < 1000 && !firstChunk; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(firstChunk);
  harness::Client& stopped = stopSource ? *p.first : *p.second;
  stopped.stop();
  ASSERT_FALSE(stopped.start());
  ASSERT_TRUE(stopped.waitConnected());
  ASSERT_TRUE(p.second->waitEvent(complete, 60s));
  expectSameHistory(*p.first, *p.second);
}

TEST_F(HistoryIntegrationTest, StoppingThePullerMidTransferStillEndsComplete) { stopMidTransfer(false); }
TEST_F(HistoryIntegrationTest, StoppingTheSourceMidTransferStillEndsComplete) { stopMidTransfer(true); }

TEST_F(HistoryIntegrationTest, VerifiedOnlySendingHoldsBackUntilTheContactIsVerified) {
  auto alice = registered("alice1", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_TRUE(bob->waitConnected());
  auto alice2 = client("alice2");
  ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
  ASSERT_FALSE(alice2->start());
  ASSERT_TRUE(alice2->waitConnected());
  ASSERT_FALSE(alice->startDirect("bob"));

  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().SetRequireVerified(ctx, true); }));
  auto refused = alice->sendText("bob", "too early");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrForbidden));
  EXPECT_EQ(refused.error().text(), "forbidden: verify recipient identity before sending");

  // Bob reads his code from his own program; alice types it in.
  auto bobsCode = security(*bob, "");
  ASSERT_TRUE(bobsCode);
  auto seen = security(*alice, "bob");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->peer_fingerprint(), bobsCode->own_fingerprint());
  EXPECT_FALSE(seen->verified());
  // In groups of 16 as shown, separated by what an input method in full-width mode types (U+3000).
  std::string typed;
  for (size_t i = 0; i < bobsCode->own_fingerprint().size(); i += 16) {
    typed += (i ? "\u3000" : "") + bobsCode->own_fingerprint().substr(i, 16);
  }
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().VerifyIdentity(ctx, "bob", typed); }));
  EXPECT_TRUE(security(*alice, "bob")->verified());
  ASSERT_TRUE(alice->sendText("bob", "verified now"));
  EXPECT_TRUE(bob->waitMessage("verified now"));
  EXPECT_TRUE(alice2->waitMessage("verified now"));  // the own device's copy
}

}  // namespace
}  // namespace quorl::engine
