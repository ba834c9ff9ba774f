/*
 * Sets up a device in one constructor: its keys are provisioned in a store on disk, its public
 * half goes into the hub's directory, and an engine is built over both. No engine thread is
 * started, so a test drives each step itself. Sent text waits in the outbox until the test flushes
 * through `peer()`; the hub then queues envelopes that the receiving device takes in with
 * `deliver()`. Events and log lines collect in vectors for the test to inspect.
 */
#pragma once
// A provisioned device on a real store, its engine and the in-memory server it talks to, for unit tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/base/testing/fake_clock.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine::test {

inline const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// The hub is held by reference and must outlive the device. The engine's callbacks capture `this`,
// so a Dev must stay where it was built.
struct Dev {
  Dev(FakeHub& hub, const identity::Identity& account, SystemTime start)
      : hub(hub), clock(std::make_shared<base::testing::FakeClock>()) {
    clock->setWall(start);
    auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
    EXPECT_TRUE(st) << st.error().text();
    db = std::make_unique<store::Store>(std::move(*st));
    std::optional<Provisioned> prov;
    Error err = db->tx(bg(), [&](store::Tx& t) -> Error {
      auto p = Provision(t, account, identity::NewDevice(), clock->wallNow());
      if (!p) return p.error();
      prov = std::move(*p);
      return Error();
    });
    EXPECT_FALSE(err) << err.text();
    // Name, id and public records are read out here, before `prov->Self` is moved into the
    // engine's dependencies below.
    user = prov->Self.Username;
    id = prov->Self.Device.ID;
    hub.addDevice(user, prov->Self.IKSignPub, prov->Self.Record, prov->SPK, prov->OPKs);
    net = hub.client(user, id);
    timers = std::make_shared<ManualTimers>();
    Deps d;
    d.Store = db.get();
    d.Net = net;
    d.Self = std::move(prov->Self);
    d.Emit = [this](const apipb::Event& ev) { events.push_back(ev); };
    d.Clock = clock;
    d.Log = base::Logger([this](std::string_view line) { logs.emplace_back(line); }, base::Level::Info);
    d.Timers = timers;
    eng = Engine::New(std::move(d));
  }

  EngineTestPeer peer() { return EngineTestPeer(*eng); }

  // Delivers every envelope the server holds for this device, in order.
  size_t deliver() {
    // Taking empties the hub's queue, so a second call without new traffic returns 0.
    auto envs = hub.take(user, id);
    for (const auto& e : envs) peer().envelope(bg(), e);
    return envs.size();
  }

  std::vector<apipb::Event> take() {
    auto out = std::move(events);
    events.clear();
    return out;
  }

  std::vector<apipb::Event> ofCase(apipb::Event::BodyCase c) const {
    std::vector<apipb::Event> out;
    for (const auto& e : events) {
      if (e.body_case() == c) out.push_back(e);
    }
    return out;
  }

  template <class F>
  void inTx(F&& body) {
    Error err = db->tx(bg(), [&](store::Tx& t) -> Error { return body(t); });
    // A failed assertion returns from this function only: callers such as `messages` and
    // `outboxRows` carry on and return an empty result.
    ASSERT_FALSE(err) << err.text();
  }

  std::vector<store::Message> messages(const std::string& conv) {
    std::vector<store::Message> out;
    inTx([&](store::Tx& t) -> Error {
      auto r = t.listMessages(conv, 0, "", 1000);
      if (!r) return r.error();
      out = std::move(*r);
      return Error();
    });
    return out;
  }

  size_t outboxRows() {
    size_t n = 0;
    inTx([&](store::Tx& t) -> Error {
      auto r = t.listOutbox();
      if (!r) return r.error();
      n = r->size();
      return Error();
    });
    return n;
  }

  store::Conversation startDirect(const std::string& peerName) {
    auto c = eng->StartDirect(bg(), peerName);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : store::Conversation{};
  }

  store::Message send(const std::string& conv, const std::string& text) {
    auto m = eng->SendText(bg(), conv, text);
    EXPECT_TRUE(m) << m.error().text();
    // Uses up the flush request the send raised, leaving the moment of sending to the test.
    peer().takeFlushRequest();
    return m ? *m : store::Message{};
  }

  FakeHub& hub;
  std::shared_ptr<base::testing::FakeClock> clock;
  TempDir dir;
  std::unique_ptr<store::Store> db;
  std::string user, id;
  std::shared_ptr<FakeHub::Client> net;
  std::shared_ptr<ManualTimers> timers;
  std::vector<apipb::Event> events;
  std::vector<std::string> logs;  // every line at INFO and above
  // Declared after what it uses, so it is destroyed first: the engine goes before the vectors its
  // callbacks fill and the store it points to, and the store before its directory.
  std::unique_ptr<Engine> eng;

  // Counts matching lines, not occurrences: a line holding `text` twice adds 1.
  size_t logged(std::string_view text) const {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

// The same instant as the hub's initial `serverMs` of 1'700'000'000'000 ms, so device and server
// clocks start level.
inline SystemTime t0() { return SystemTime(std::chrono::seconds(1'700'000'000)); }

}  // namespace quorl::engine::test
