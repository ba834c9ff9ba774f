// A server process that stops answering while its host still takes the bytes, at the real intervals: the
// clients notice, reconnect once it answers again, and a text written meanwhile arrives exactly once. About a
// minute long by its nature, so it has a test entry of its own.

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using harness::Client;
using namespace std::chrono_literals;

TEST(HungServerTest, NoticedReconnectedAndTheTextArrivesOnce) {
  TempDir serverDir{false};
  TempDir dataDir{false};
  testserver::Options o;
  o.dataDir = serverDir.path();
  o.log = base::Logger([](std::string_view) {}, base::Level::Error);
  auto srv = testserver::Server::start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().text();

  Client alice(**srv, dataDir.path() / "alice");
  Client bob(**srv, dataDir.path() / "bob");
  ASSERT_FALSE(alice.setUp(newAccount("alice"), true));
  ASSERT_FALSE(bob.setUp(newAccount("bob"), true));
  for (Client* c : {&alice, &bob}) {
    ASSERT_FALSE(c->start());
    ASSERT_TRUE(c->waitConnected());
  }
  ASSERT_FALSE(alice.startDirect("bob"));
  ASSERT_TRUE(alice.sendText("bob", "before"));
  ASSERT_TRUE(bob.waitMessage("before"));

  // Stopped for a minute, as a process stopped by a signal would be.
  (*srv)->freeze();
  const auto stoppedAt = base::Clock::real()->now();
  auto queued = alice.sendText("bob", "while the server hung");
  ASSERT_TRUE(queued) << queued.error().text();

  // Each client notices within 45 s, whether it was waiting for an answer (alice) or idle (bob).
  for (Client* c : {&alice, &bob}) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(stoppedAt + 45s - base::Clock::real()->now());
    EXPECT_TRUE(c->waitDisconnected(std::max(left, 0ms))) << c->username() << " still looks connected";
  }
  std::this_thread::sleep_until(stoppedAt + 60s);
  (*srv)->thaw();

  for (Client* c : {&alice, &bob}) EXPECT_TRUE(c->waitConnected(60s)) << c->username() << " did not reconnect";
  EXPECT_TRUE(bob.waitMessage("while the server hung", 60s));
  // A later text has overtaken any late copy of the first.
  ASSERT_TRUE(alice.sendText("bob", "after"));
  EXPECT_TRUE(bob.waitMessage("after", 30s));
  EXPECT_EQ(bob.countAdded("while the server hung"), 1u);
  EXPECT_EQ(bob.messages("alice").size(), 3u);
}

}  // namespace
}  // namespace quorl::engine
