// Two simulated devices exchange 10,000 messages with ratchet turns, delivered out of order within a window
// and with some messages lost; then the limits: a gap of 1,001, the 1,001st skipped key, a 7-day-old key.
// Seeded: set QUORL_RATCHET_SEED to replay a failing run (the seed is printed with every failure).

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include "core/session/ratchet.h"
#include "core/session/session_testing.h"

namespace quorl::session {
namespace {

using content::v1::RatchetMessage;
using testing::sameState;

constexpr int kMessages = 10000;
constexpr size_t kMaxInFlight = 200;  // per direction
constexpr uint64_t kMaxAge = 600;     // a message is delivered before this many later sends (window < 1,000)
constexpr int kMaxDrops = 150;        // per direction: with the window, skipped keys stay under 1,000
const base::WallTime kRandomT0 = base::WallTime(std::chrono::seconds(1'700'000'000));

struct Flight {
  RatchetMessage m;
  std::string text;
  uint64_t seq;
};

struct Direction {
  const char* name;
  State* from;
  State* to;
  std::deque<Flight> inFlight;
  std::vector<Flight> delivered;
  uint64_t sent = 0;
  int drops = 0;
};

uint64_t seedFromEnv() {
  const char* s = std::getenv("QUORL_RATCHET_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20240611;
}

TEST(RatchetRandom, TenThousandMessagesOutOfOrderWithLossThenTheLimits) {
  const uint64_t seed = seedFromEnv();
  SCOPED_TRACE("QUORL_RATCHET_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  testing::Pair p;
  ASSERT_TRUE(testing::setUp(p));
  Direction ab{"alice->bob", &p.a, &p.b, {}, {}}, ba{"bob->alice", &p.b, &p.a, {}, {}};
  base::WallTime now = kRandomT0;
  int turns = 0;

  auto deliver = [&](Direction& d, size_t i) {
    Flight f = std::move(d.inFlight[i]);
    d.inFlight.erase(d.inFlight.begin() + static_cast<ptrdiff_t>(i));
    auto r = d.to->Decrypt(&f.m, now);
    ASSERT_TRUE(r.ok()) << d.name << " #" << f.seq << ": " << r.error().text();
    ASSERT_EQ(r->view(), f.text);
    ASSERT_LE(d.to->Skipped ? d.to->Skipped->size() : 0, kMaxSkippedKeys);
    d.delivered.push_back(std::move(f));
  };

  Direction* talker = &ab;
  int total = 0;
  while (total < kMessages) {
    now += std::chrono::seconds(1);
    if (chance(0.12)) talker = talker == &ab ? &ba : &ab;
    Direction& d = *talker;

    if (chance(0.55) && d.inFlight.size() < kMaxInFlight) {
      std::string text = std::string(d.name) + " #" + std::to_string(d.sent);
      auto m = d.from->Encrypt(base::bytesOf(text));
      if (!m.ok()) {
        ASSERT_TRUE(m.error().is(ErrNoSendingChain)) << m.error().text();
        talker = &ab;  // only the responder can lack a sending chain, before its first message in
        continue;
      }
      if (d.from->Ns == 1) ++turns;  // the first message of a new sending chain
      d.inFlight.push_back({std::move(*m), text, d.sent++});
      ++total;
    }

    for (Direction* x : {&ab, &ba}) {
      if (x->inFlight.empty()) continue;
      bool tooOld = x->inFlight.front().seq + kMaxAge < x->sent;
      if (!tooOld && !chance(0.5)) continue;
      size_t i = tooOld ? 0 : pick(x->inFlight.size());
      if (x->drops < kMaxDrops && chance(0.03)) {
        x->inFlight.erase(x->inFlight.begin() + static_cast<ptrdiff_t>(i));
        ++x->drops;
        continue;
      }
      deliver(*x, i);
      if (HasFatalFailure()) return;
    }

    if (chance(0.03)) {
      Direction& r = chance(0.5) ? ab : ba;
      if (!r.delivered.empty()) {
        const Flight& f = r.delivered[r.delivered.size() - 1 - pick(std::min<size_t>(r.delivered.size(), 2000))];
        State before = r.to->Clone();
        auto again = r.to->Decrypt(&f.m, now);
        ASSERT_FALSE(again.ok()) << "replay of " << r.name << " #" << f.seq << " opened";
        ASSERT_TRUE(again.error().is(ErrRatchetCannotDecrypt)) << again.error().text();
        ASSERT_TRUE(sameState(before, *r.to)) << "a replay changed the session";
      }
    }
  }
  for (Direction* x : {&ab, &ba}) {
    while (!x->inFlight.empty()) {
      deliver(*x, pick(x->inFlight.size()));
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(x->delivered.size() + static_cast<size_t>(x->drops), x->sent) << x->name;
  }
  EXPECT_GT(turns, 50) << "the run should turn the ratchet often";
  EXPECT_GT(ab.drops + ba.drops, 0);

  // ---- Past the limits, on the alice->bob chain. ----
  auto send = [&](std::string text) {
    auto m = p.a.Encrypt(base::bytesOf(text));
    EXPECT_TRUE(m.ok());
    return Flight{m.ok() ? *m : RatchetMessage{}, text, 0};
  };
  auto opens = [&](const Flight& f, base::WallTime t) {
    auto r = p.b.Decrypt(&f.m, t);
    ASSERT_TRUE(r.ok()) << f.text << ": " << r.error().text();
    ASSERT_EQ(r->view(), f.text);
  };
  auto refused = [&](const Flight& f, const base::Sentinel& want, base::WallTime t) {
    State before = p.b.Clone();
    before.Prune(t);
    auto r = p.b.Decrypt(&f.m, t);
    ASSERT_FALSE(r.ok()) << f.text << " opened";
    ASSERT_TRUE(r.error().is(want)) << f.text << ": " << r.error().text();
    ASSERT_TRUE(sameState(before, p.b)) << f.text << ": the session changed";
  };

  opens(send("sync"), now);
  std::vector<Flight> g;
  for (int k = 0; k <= 1001; ++k) g.push_back(send("gap " + std::to_string(k)));
  // g[0] is the next expected number: g[1001] is a gap of 1,001, g[1000] a gap of 1,000.
  refused(g[1001], ErrRatchetTooManySkipped, now);
  if (HasFatalFailure()) return;
  const base::WallTime stored = now;
  opens(g[1000], stored);
  if (HasFatalFailure()) return;
  ASSERT_EQ(p.b.Skipped->size(), kMaxSkippedKeys) << "older skipped keys give way to the newest 1,000";
  EXPECT_EQ(p.b.Skipped->front().N + 999, p.b.Skipped->back().N);

  Flight x = send("x"), y = send("y");
  opens(g[1001], now);
  opens(y, now);  // skips x: the 1,001st key pushes out the oldest, g[0]
  if (HasFatalFailure()) return;
  refused(g[0], ErrRatchetCannotDecrypt, now);
  opens(g[1], now);
  opens(x, now);

  const auto week = std::chrono::seconds(kSkippedKeyLifetime);
  opens(g[2], stored + week - std::chrono::seconds(1));
  refused(g[3], ErrRatchetCannotDecrypt, stored + week);
  EXPECT_TRUE(p.b.Skipped->empty()) << "every key stored at the same time expired together";
  opens(send("after"), stored + week);
  auto reply = p.b.Encrypt(base::bytesOf("still talking"));
  ASSERT_TRUE(reply.ok());
  auto back = p.a.Decrypt(&*reply, stored + week);
  ASSERT_TRUE(back.ok()) << back.error().text();
}

}  // namespace
}  // namespace quorl::session
