// Call media end to end on loopback: client media sessions joined through the forwarding unit.

#include <gtest/gtest.h>

#include <cmath>

#include "core/call/media.h"
#include "core/call/media_testing.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "core/netx/microsocks_fixture.h"
#include "testserver/bare_client.h"
#include "testserver/fixture.h"
#include "testserver/sfu.h"
#include "testserver/speech_testing.h"

namespace quorl::testserver {
namespace {

using namespace std::chrono_literals;
using call::Media;
using call::MediaConfig;

// Runs call media over loopback through the forwarding unit, first with the unit called directly
// and then through the test server's requests and pushes. A participant joins, answers the unit's
// offer, learns its index from the room push and makes a send key under that index. The keys then
// have to be exchanged before anyone can decode, so tests join everyone, call exchangeKeys and
// then talk, which feeds speech until the media counters show what is awaited. Separate bare
// clients check the forwarded packets themselves, without media sessions.
struct Participant {
  Sfu::Device device;
  std::shared_ptr<Media> media;
  // Atomic because the media's failure callback counts here while the test thread reads.
  std::atomic<int> failures{0};
  base::Signal failed;  // notified on each failure
  // The place the unit gave this participant in the room; receivers file its keys and counters
  // under it.
  uint32_t index = 0;
  // Empty until the join has gone through, so exchangeKeys may run only after every join
  // succeeded.
  std::optional<call::SendKey> key;
};

class Calls : public ::testing::Test {
 protected:
  Sfu sfu{Sfu::Options{}};
  // Held by pointer because the failure callback keeps a reference to its Participant, which must
  // not move when the vector grows.
  std::vector<std::unique_ptr<Participant>> people;
  // Slot i holds the latest room state sent to people[i]. The size is fixed, so a test may join at
  // most eight.
  std::vector<wire::CallRoomChanged> lastRoom = std::vector<wire::CallRoomChanged>(8);

  void SetUp() override {
    wire::CallRegister reg;
    reg.set_call_id("call-1");
    reg.set_kind(wire::CALL_GROUP);
    reg.set_group_id("g");
    // Stands in for the group lookup and gives the same four members for any group id. Someone
    // outside the list, such as eve, is refused at the join.
    auto members = [](const std::string&) -> std::optional<std::vector<std::string>> {
      return std::vector<std::string>{"ann", "bob", "cy", "dee"};
    };
    // Registers from a device that never joins through join(), which uses "dev-ann". Registering a
    // call does not put the caller in the room.
    ASSERT_EQ(sfu.Register({"ann", "d1"}, reg, members).response.error(), wire::ERR_OK);
  }

  // Sorts the pushes by device and keeps the last one for each; a push to a device not in `people`
  // is dropped. It expects room pushes: another kind would be stored as an empty room.
  void note(const std::vector<Sfu::Delivery>& pushes) {
    for (const auto& d : pushes)
      for (size_t i = 0; i < people.size(); ++i)
        if (people[i]->device == d.to) lastRoom[i] = d.push.call_room_changed();
  }

  base::Result<std::shared_ptr<Media>> newMedia(Participant& p, std::optional<netx::Proxy> proxy,
                                                std::optional<base::Logger> log) {
    MediaConfig cfg;
    cfg.OnFailed = [&p] {
      // Counted before the notification, so whoever wakes up already sees the new number.
      ++p.failures;
      p.failed.notify();
    };
    cfg.Proxy = std::move(proxy);
    cfg.Logger = std::move(log);
    call::MediaTestOptions t;
    // Keeps the media on loopback addresses, where the unit of these tests is reached.
    t.loopbackOnly = true;
    return call::NewMedia(std::move(cfg), t);
  }

  // Joins one more participant; returns the answer's error, if any.
  base::Error join(const std::string& user, std::optional<netx::Proxy> proxy = {},
                   std::optional<base::Logger> log = {}) {
    auto p = std::make_unique<Participant>();
    p->device = {user, "dev-" + user};
    auto m = newMedia(*p, std::move(proxy), std::move(log));
    if (!m) return m.error();
    p->media = *m;
    wire::CallJoin j;
    j.set_call_id("call-1");
    auto joined = sfu.Join(p->device, j);
    EXPECT_EQ(joined.response.error(), wire::ERR_OK) << joined.response.error_message();
    auto answer = p->media->Answer(base::Context::background().withTimeout(base::testing::patient(5s)),
                                   joined.response.sfu_offer().sdp());
    // Kept even when the answer failed, so that a test can still look at the media and TearDown
    // closes it. From here on `p` is empty and people.back() must be used.
    people.push_back(std::move(p));
    if (!answer) return answer.error();
    wire::SfuAnswer a;
    a.set_call_id("call-1");
    a.set_sdp(*answer);
    auto answered = sfu.Answer(people.back()->device, a);
    EXPECT_EQ(answered.response.error(), wire::ERR_OK) << answered.response.error_message();
    // Has to follow the push_back above, because note finds the receiver by searching `people`.
    note(answered.pushes);
    // The joiner is told of its own arrival too, and that push is where it finds its index.
    for (const auto& part : lastRoom[people.size() - 1].participants())
      if (part.username() == user) people.back()->index = part.index();
    // The key is made last because it is bound to the index.
    people.back()->key = people.back()->media->Rotate(uint8_t(people.back()->index)).value();
    return {};
  }

  // Hands every participant's key to every other one, except the pairs listed.
  void exchangeKeys(std::set<std::pair<size_t, size_t>> withheld = {}) {
    // Keys go one way, from sender to receiver, so three people make six hand-overs. A withheld
    // pair {2, 0} means that person 0 cannot decode person 2, while 2 still hears 0.
    for (size_t from = 0; from < people.size(); ++from)
      for (size_t to = 0; to < people.size(); ++to)
        if (from != to && !withheld.count({from, to})) {
          ASSERT_FALSE(people[to]->media->InstallKey(uint8_t(people[from]->index), people[from]->key->generation,
                                                     people[from]->key->key.span()));
        }
  }

  // Feeds everyone speech, a frame at a time, until `until` holds or `limit` passes: by default the test's
  // deadline, for what is expected to arrive; a set time where the test checks that nothing does.
  bool talk(const std::function<bool()>& until, std::chrono::milliseconds limit = base::testing::patient(5s)) {
    std::vector<std::vector<int16_t>> voices;
    // Each person speaks with a different seed, so the voices can be told apart. Fifty frames of
    // 20 ms are one second, which the loop repeats.
    for (size_t i = 0; i < people.size(); ++i) voices.push_back(speech(50, unsigned(i + 1)));
    auto end = std::chrono::steady_clock::now() + limit;
    for (size_t f = 0; std::chrono::steady_clock::now() < end; ++f) {
      for (size_t i = 0; i < people.size(); ++i) {
        const auto& v = voices[i];
        size_t off = (f % 50) * audio::kFrameSamples;
        people[i]->media->Push(std::span<const int16_t>(v.data() + off, audio::kFrameSamples));
      }
      // Looks at every tenth frame, first after frame 9, since the conditions gather statistics
      // from the sessions.
      if (f % 10 == 9 && until()) return true;
      // Frames of 20 ms go in about every 5 ms, up to four times faster than real time, so counts
      // of 20 frames are reached quickly. Tests of the sound itself use listen instead.
      std::this_thread::sleep_for(5ms);
    }
    // A last look, for what arrived after the latest check.
    return until();
  }

  // Plays `from`'s voice in real time, 20 ms a frame, while `at` plays what it receives as a speaker would;
  // returns the last 1.5 s `at` played.
  std::vector<int16_t> listen(size_t at, size_t from) {
    const auto voice = speech(50, unsigned(from + 1));
    // Two seconds in all, of which the first half second is thrown away below.
    const size_t frames = 100;
    std::vector<int16_t> played(frames * audio::kFrameSamples);
    auto next = std::chrono::steady_clock::now();
    for (size_t f = 0; f < frames; ++f) {
      // The same seed and position as in talk, so the voice goes on as the same speaker.
      people[from]->media->Push(
          std::span<const int16_t>(voice).subspan((f % 50) * audio::kFrameSamples, audio::kFrameSamples));
      people[at]->media->Pull(std::span<int16_t>(played).subspan(f * audio::kFrameSamples, audio::kFrameSamples));
      // Advances a fixed schedule instead of sleeping 20 ms each round, so the time spent in Push
      // and Pull does not add up to a drift between sender and player.
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    // Keeps 75 of the 100 frames. The dropped 25 give older buffered sound and the start of
    // playing time to pass.
    return std::vector<int16_t>(played.end() - 75 * long(audio::kFrameSamples), played.end());
  }

  // What `at` hears is `from`'s voice: it matches what `from` sent, and not another voice.
  void expectHears(size_t at, size_t from) {
    auto heard = listen(at, from);
    double sent = match(heard, speech(50, unsigned(from + 1)));
    // The same comparison with a voice nobody sent, as a control: any speech matches any other to
    // some degree.
    double other = match(heard, speech(50, 99));
    EXPECT_GT(sent, 0.4) << people[at]->device.username << " hears " << people[from]->device.username;
    // The margin matters as much as the level: a score of 0.5 for the sent voice passes only if
    // the control stays below 0.35.
    EXPECT_LT(other, sent - 0.15) << "a voice that was not sent matches as well";
  }

  uint64_t decoded(size_t at, size_t from) {
    auto s = people[at]->media->Stats();
    auto it = s.Peers.find(uint8_t(people[from]->index));
    // No entry means that nothing from this sender was seen yet, which counts as zero, so the
    // function can be polled from the start.
    return it == s.Peers.end() ? 0 : it->second.Decoded;
  }
  // Frames that arrived from this sender but could not be decoded, as happens without its key.
  uint64_t failed(size_t at, size_t from) {
    auto s = people[at]->media->Stats();
    auto it = s.Peers.find(uint8_t(people[from]->index));
    return it == s.Peers.end() ? 0 : it->second.Failed;
  }

  void TearDown() override {
    // Closed here while the participants still exist, since the failure callbacks refer to them.
    for (auto& p : people) p->media->Close();
  }
};

TEST_F(Calls, TwoHearEachOtherAndMuteSendsSilence) {
  ASSERT_FALSE(join("ann"));
  ASSERT_FALSE(join("bob"));
  EXPECT_EQ(lastRoom[0].participants_size(), 2) << "the first device learns of the second";
  // The same as saying that ann's version is not above bob's.
  EXPECT_LT(lastRoom[0].version(), lastRoom[1].version() + 1);
  exchangeKeys();
  // Twenty frames each way are waited for, not a fixed time, so a slow machine only takes longer.
  ASSERT_TRUE(talk([&] { return decoded(0, 1) >= 20 && decoded(1, 0) >= 20; }))
      << decoded(0, 1) << " " << decoded(1, 0);
  EXPECT_EQ(failed(0, 1) + failed(1, 0), 0u);

  // What ann plays is bob's voice.
  std::vector<int16_t> out(10 * audio::kFrameSamples);
  people[0]->media->Pull(out);
  EXPECT_GT(rms(out), 300) << "bob is heard";
  expectHears(0, 1);
  expectHears(1, 0);

  // Muted, bob's frames keep coming and decode to near silence.
  people[1]->media->SetMuted(true);
  // Lets frames sent before the mute arrive, so they are drained with the rest.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20; ++i) people[0]->media->Pull(out);  // drain what was buffered
  // The count so far; the wait that follows is for twenty frames beyond it, which proves that a
  // muted sender keeps sending.
  uint64_t before = decoded(0, 1);
  ASSERT_TRUE(talk([&] { return decoded(0, 1) >= before + 20; }));
  people[0]->media->Pull(out);
  EXPECT_LT(rms(out), 50) << "a muted sender is silent";
  // At least 60 frames were decoded by now, 20 each way and 20 muted ones, and each had to pass
  // the unit.
  EXPECT_GT(sfu.forwarded(), 40u);
}

TEST_F(Calls, ThreeHearEachOtherButNotASenderWithoutKey) {
  ASSERT_FALSE(join("ann"));
  ASSERT_FALSE(join("bob"));
  ASSERT_FALSE(join("cy"));
  EXPECT_EQ(lastRoom[0].participants_size(), 3);
  std::set<uint32_t> indexes{people[0]->index, people[1]->index, people[2]->index};
  // A set of exactly these three values means that the indexes are distinct and start at 0.
  EXPECT_EQ(indexes, (std::set<uint32_t>{0, 1, 2}));
  exchangeKeys({{2, 0}});  // ann never gets cy's key
  // Waiting for failed(0, 2) is what gives the zero below its meaning: cy's frames did reach ann
  // and could not be decoded, rather than never arriving.
  ASSERT_TRUE(talk([&] {
    return decoded(0, 1) >= 20 && decoded(1, 0) >= 20 && decoded(1, 2) >= 20 && decoded(2, 0) >= 20 &&
           decoded(2, 1) >= 20 && failed(0, 2) >= 20;
  }));
  EXPECT_EQ(decoded(0, 2), 0u) << "nothing is decoded without the sender's key";

  // Leaving: the others learn it from a push of its own, and cy's index is free again.
  wire::CallLeave leave;
  leave.set_call_id("call-1");
  auto left = sfu.Leave(people[2]->device, leave);
  EXPECT_EQ(left.response.error(), wire::ERR_OK);
  // Read before note overwrites the stored room.
  uint64_t version = lastRoom[0].version();
  note(left.pushes);
  EXPECT_EQ(lastRoom[0].participants_size(), 2);
  // One leave is one change, so the version goes up by exactly one.
  EXPECT_EQ(lastRoom[0].version(), version + 1);
  EXPECT_EQ(lastRoom[2].participants_size(), 2) << "the leaver is told, without itself";
}

TEST_F(Calls, JoinRefusals) {
  wire::CallJoin j;
  j.set_call_id("nope");
  EXPECT_EQ(sfu.Join({"ann", "d1"}, j).response.error(), wire::ERR_NOT_FOUND);
  j.set_call_id("call-1");
  // A stranger gets the same answer as for a call that does not exist.
  EXPECT_EQ(sfu.Join({"eve", "d1"}, j).response.error(), wire::ERR_NOT_FOUND) << "not a member";
  ASSERT_EQ(sfu.Join({"ann", "d1"}, j).response.error(), wire::ERR_OK);
  EXPECT_EQ(sfu.Join({"ann", "d2"}, j).response.error(), wire::ERR_BAD_REQUEST) << "another own device";

  wire::CallRegister reg;
  reg.set_call_id("call-1");
  reg.set_kind(wire::CALL_DIRECT);
  reg.add_peers("bob");
  // The id alone decides, although this is a direct call and the existing one is a group call.
  EXPECT_EQ(sfu.Register({"ann", "d1"}, reg, {}).response.error(), wire::ERR_BAD_REQUEST) << "id in use";
  reg.set_call_id("g2");
  reg.set_kind(wire::CALL_GROUP);
  reg.set_group_id("other");
  // nullopt is how the lookup says that the registering user is not in the group.
  auto none = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  EXPECT_EQ(sfu.Register({"ann", "d1"}, reg, none).response.error(), wire::ERR_NOT_GROUP_MEMBER);
}

TEST(CallRoom, FullRoomRefusesAndAFreedIndexIsReused) {
  Sfu::Options o;
  o.roomSize = 2;
  Sfu sfu(o);
  wire::CallRegister reg;
  reg.set_call_id("c");
  reg.set_kind(wire::CALL_GROUP);
  reg.set_group_id("g");
  auto members = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"a", "b", "c"};
  };
  ASSERT_EQ(sfu.Register({"a", "d"}, reg, members).response.error(), wire::ERR_OK);
  wire::CallJoin j;
  j.set_call_id("c");
  ASSERT_EQ(sfu.Join({"a", "d"}, j).response.error(), wire::ERR_OK);
  ASSERT_EQ(sfu.Join({"b", "d"}, j).response.error(), wire::ERR_OK);
  // c is a member, so the size of the room is the only reason to refuse.
  EXPECT_EQ(sfu.Join({"c", "d"}, j).response.error(), wire::ERR_CALL_FULL);
  wire::CallLeave l;
  l.set_call_id("c");
  // b stays, so the room is never empty and survives the change of participants.
  EXPECT_EQ(sfu.Leave({"a", "d"}, l).response.error(), wire::ERR_OK);
  EXPECT_EQ(sfu.Join({"c", "d"}, j).response.error(), wire::ERR_OK) << "index 0 is free again";
  EXPECT_EQ(sfu.rooms(), std::vector<std::string>{"c"});
}

TEST_F(Calls, ProxyModeNeedsPassiveTcpCandidates) {
  // The unit offers UDP and no TCP. A proxied session needs TCP, so there is nothing in the offer
  // it could use.
  sfu.setCallCandidates({true, false});
  auto err = join("ann", netx::testing::enabledProxy("127.0.0.1", 1));
  // join hands back the answer's error and has already kept the participant, which the later check
  // through people[0] relies on.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(call::ErrProxyNeedsICETCP)) << err.text();
  EXPECT_EQ(err.text(), "call: proxy mode needs ICE-TCP on the SFU");
  EXPECT_TRUE(
      base::is(people[0]->media->Answer(base::Context::background(), "v=0\r\n").error(), call::ErrMediaNegotiated))
      << "a failed answer still uses the one negotiation";
}

TEST_F(Calls, BlockedUdpFallsBackToIceTcp) {
  sfu.setCallCandidates({true, true, true});
  ASSERT_FALSE(join("ann"));
  ASSERT_FALSE(join("bob"));
  exchangeKeys();
  // The same condition as with UDP open: the fallback must carry media both ways and not merely
  // connect.
  ASSERT_TRUE(talk([&] { return decoded(0, 1) >= 20 && decoded(1, 0) >= 20; }))
      << decoded(0, 1) << " " << decoded(1, 0);
}

TEST_F(Calls, IceTcpThroughLocalRelaysAndAnAuthenticatingProxy) {
  netx::testing::Microsocks socks({"-u", "media", "-P", "pa55"});
  // Skips when the proxy program cannot run, so a machine without it does not report a failure.
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  // Only ann goes through the proxy. Bob connects directly, so one call covers both kinds of path.
  ASSERT_FALSE(join("ann", netx::testing::enabledProxy("127.0.0.1", socks.port(), "media", "pa55")));
  ASSERT_FALSE(join("bob"));
  exchangeKeys();
  ASSERT_TRUE(talk([&] { return decoded(0, 1) >= 20 && decoded(1, 0) >= 20; }))
      << decoded(0, 1) << " " << decoded(1, 0);
  expectHears(0, 1);
  expectHears(1, 0);
}

// In proxy mode the relays are the only way between the device and the unit: when the proxy refuses them, no
// media flows in either direction, although the unit could reach the device's loopback addresses itself.
TEST_F(Calls, AProxyThatRefusesTheRelaysCarriesNoMedia) {
  netx::testing::Microsocks socks({"-u", "media", "-P", "pa55"});
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  base::DoneSignal relayRefused;
  base::Logger log(
      [&](std::string_view line) {
        // Finds the refusal by the text of the log line, so rewording that message makes this test
        // time out.
        if (line.find("call: proxy relay dial failed") != std::string_view::npos) relayRefused.close();
      },
      base::Level::Info);
  // Joining succeeds in spite of the wrong password: the answer is made before the relays dial the
  // proxy.
  ASSERT_FALSE(join("ann", netx::testing::enabledProxy("127.0.0.1", socks.port(), "media", "wrong"), log));
  ASSERT_FALSE(join("bob"));
  exchangeKeys();
  // Without this the silence checked below would prove little, as it might just mean that nothing
  // had been tried yet.
  ASSERT_TRUE(relayRefused.waitFor(base::testing::patient(20s))) << "the connection through the relay was tried";
  // Both keep talking for 10 s: nothing may pass in either direction. (A direct path connects within a second.)
  auto carried = [&] { return decoded(0, 1) + decoded(1, 0) > 0 || sfu.forwarded() > 0; };
  // Ends early as soon as something passes. The count of forwarded packets is included because it
  // would reveal a way around the proxy even if the receiver could not decode.
  for (int i = 0; i < 2 && !carried(); ++i) talk(carried, 5s);
  EXPECT_FALSE(carried()) << "media bypassed the proxy: decoded " << decoded(0, 1) << " and " << decoded(1, 0)
                          << ", forwarded " << sfu.forwarded();
  EXPECT_EQ(people[0]->failures.load(), 1) << "ann's connection had no path";
}

// Both directions at once, after media flowed: the unit vanishes for ann (reported failed once), and bob
// vanishes for the unit (its leg fails and bob leaves the room with a push to ann).
TEST_F(Calls, VanishedPeersAreNoticedOnBothSides) {
  // Guards failedLegs, and lastRoom once legs can fail, because the handler runs outside the
  // test's own flow.
  std::mutex mu;
  std::vector<Sfu::Device> failedLegs;
  base::Signal legFailed;
  sfu.onLegFailed([&](const std::string& callId, const Sfu::Device& d) {
    {
      std::lock_guard lk(mu);
      failedLegs.push_back(d);
      // The unit reports the failed leg but the handler removes it; Remove returns the pushes for
      // those who stay, and note files ann's.
      note(sfu.Remove(callId, d));
    }
    // Sent after the lock is released, so the woken test does not run straight into a held mutex.
    legFailed.notify();
  });
  ASSERT_FALSE(join("ann"));
  ASSERT_FALSE(join("bob"));
  exchangeKeys();
  ASSERT_TRUE(talk([&] { return decoded(0, 1) >= 5 && decoded(1, 0) >= 5; }));
  // Takes away the unit's side of ann's connection, so ann has to notice by herself. Closing bob's
  // media on the next line is the reverse case.
  ASSERT_TRUE(sfu.killLeg("call-1", people[0]->device));
  people[1]->media->Close();
  // Both sides are needed, in either order, so neither signal alone ends the wait.
  auto done = [&] {
    std::lock_guard lk(mu);
    return people[0]->failures.load() > 0 && !failedLegs.empty();
  };
  const auto& clock = base::Clock::real();
  const auto end = clock->now() + base::testing::patient(25s);
  while (!done() && clock->waitUntil(end, {&people[0]->failed, &legFailed})) {
    // Both signals are taken after each wake-up, so the next wait reacts to new events and not to
    // the old one.
    people[0]->failed.take();
    legFailed.take();
  }
  // Time for a second, unwanted report to show up before the counts are compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(people[0]->failures.load(), 1) << "reported once";
  EXPECT_EQ(people[1]->failures.load(), 0) << "a closed media reports nothing";
  std::lock_guard lk(mu);
  // Just bob's leg: the one removed by killLeg is not reported as failed.
  ASSERT_EQ(failedLegs.size(), 1u);
  EXPECT_EQ(failedLegs[0].username, "bob");
  ASSERT_EQ(lastRoom[0].participants_size(), 1) << "ann is told that bob left";
  EXPECT_EQ(lastRoom[0].participants(0).username(), "ann");
}

// A bare WebRTC client of the unit that records what reaches it.
struct RawClient {
  std::shared_ptr<rtc::PeerConnection> pc;
  base::DoneSignal connected;
  std::mutex mu;
  // Filled by the packet callback; hold `mu` to touch it.
  std::vector<rtc::RtpHeader> got;
  base::Signal arrived;  // notified on each packet
};

// Joins and waits until the client's side is connected. The callbacks keep a reference to `c`, so
// `c` must outlive the connection. A failed join returns false at once, without waiting.
bool rawJoin(Sfu& sfu, const std::string& user, RawClient& c) {
  rtc::Callbacks cb;
  cb.onState = [&c](rtc::State s) {
    if (s == rtc::State::Connected) c.connected.close();
  };
  cb.onRtp = [&c](std::span<const uint8_t> p) {
    auto h = rtc::ParseRtp(p);
    {
      std::lock_guard lk(c.mu);
      // A packet that does not parse is left out, so a test that counts on it sees one too few.
      if (h) c.got.push_back(*h);
    }
    c.arrived.notify();
  };
  c.pc = joinBare(sfu, "call-1", {user, "d"}, std::move(cb));
  return c.pc && c.connected.waitFor(base::testing::patient(5s));
}

TEST_F(Calls, EachSenderIsOneStreamWithAnUnbrokenSequence) {
  RawClient ann, bob, cy;
  ASSERT_TRUE(rawJoin(sfu, "ann", ann));
  ASSERT_TRUE(rawJoin(sfu, "bob", bob));
  ASSERT_TRUE(rawJoin(sfu, "cy", cy));
  // The unit forwards to a leg once its own side of it is connected, which may come a moment after the client's.
  const auto& clock = base::Clock::real();
  // Anything sent before a leg is connected would not reach it, and the exact counts of 20 below
  // would fail.
  for (const auto end = clock->now() + 10s; sfu.connectedLegs("call-1") < 3 && clock->now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sfu.connectedLegs("call-1"), 3u);
  // Two arbitrary bytes are enough, as the unit passes payloads on and the bare clients do not
  // decode.
  const uint8_t payload[] = {0xab, 0xcd};
  // The senders' own sequence numbers jump and restart; receivers must still see one unbroken stream each.
  for (uint16_t i = 0; i < 20; ++i) {
    // Ann's numbers go 0, 7, 14 up to 133, so each step leaves a gap. The timestamp grows by 960,
    // which is 20 ms at Opus's 48 kHz clock.
    ASSERT_FALSE(ann.pc->WriteRtp(rtc::kOpusPayloadType, uint16_t(i * 7), 960u * i, payload));
    // Bob's go from 60000 to 60009 and then fall back to 10 up to 19, like a sender that
    // restarted.
    ASSERT_FALSE(bob.pc->WriteRtp(rtc::kOpusPayloadType, uint16_t(i < 10 ? 60000 + i : i), 960u * i, payload));
    std::this_thread::sleep_for(1ms);
  }
  // Every receiver's packets are counted, so every receiver's are waited for: cy gets both senders', ann gets
  // bob's and bob gets ann's.
  auto count = [](RawClient& c) {
    std::lock_guard lk(c.mu);
    return c.got.size();
  };
  auto received = [&] { return count(cy) >= 40 && count(ann) >= 20 && count(bob) >= 20; };
  const auto end = clock->now() + 20s;
  // At the deadline the loop simply ends, and the size checks below then report what is missing.
  while (!received() && clock->waitUntil(end, {&cy.arrived, &ann.arrived, &bob.arrived})) {
    for (auto* c : {&ann, &bob, &cy}) c->arrived.take();
  }
  auto streams = [](RawClient& c) {
    std::map<uint32_t, std::vector<uint16_t>> bySsrc;
    std::lock_guard lk(c.mu);
    // Keeps the order of arrival, which the check for an unbroken sequence depends on.
    for (const auto& h : c.got) bySsrc[h.ssrc].push_back(h.seq);
    return bySsrc;
  };
  const auto atCy = streams(cy);
  ASSERT_EQ(atCy.size(), 2u) << "one downstream SSRC per sender";
  for (const auto& [ssrc, seqs] : atCy) {
    ASSERT_EQ(seqs.size(), 20u);
    // The cast makes the addition wrap, so 65535 followed by 0 counts as unbroken. The starting
    // number is left open.
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(uint16_t(seqs[i - 1] + 1), seqs[i]) << ssrc;
    // The unit gives each stream an SSRC of its own and does not reuse the sender's.
    EXPECT_NE(ssrc, ann.pc->ssrc());
    EXPECT_NE(ssrc, bob.pc->ssrc());
  }
  // A sender does not get its own packets back: ann and bob each get one stream of 20, the other's, which cy
  // gets under the same SSRC.
  const auto atAnn = streams(ann), atBob = streams(bob);
  ASSERT_EQ(atAnn.size(), 1u) << "a sender does not get its own packets back";
  ASSERT_EQ(atBob.size(), 1u) << "a sender does not get its own packets back";
  EXPECT_EQ(atAnn.begin()->second.size(), 20u);
  EXPECT_EQ(atBob.begin()->second.size(), 20u);
  EXPECT_NE(atAnn.begin()->first, atBob.begin()->first);
  // The SSRC belongs to the sender and not to the pair, so ann and cy see bob under the same one.
  EXPECT_TRUE(atCy.count(atAnn.begin()->first) && atCy.count(atBob.begin()->first));
  // Closed before the clients go out of scope, because the callbacks write into them.
  for (auto* c : {&ann, &bob, &cy}) c->pc->Close();
}

// The same over the wire: requests, room pushes, a dropped connection, probes.
class CallRequests : public ServerFixture {
 protected:
  static wire::Request joinReq(const std::string& id) {
    wire::Request r;
    r.mutable_call_join()->set_call_id(id);
    return r;
  }

  // Joins with a fresh media session; returns it (answered) or null.
  std::shared_ptr<Media> joinWithMedia(WireClient& c, const std::string& id) {
    auto offer = c.call(joinReq(id));
    EXPECT_EQ(codeOf(offer), "ERR_OK");
    // EXPECT does not stop the helper, so each failed step returns null itself and callers have to
    // allow for that.
    if (!offer) return nullptr;
    const std::string& sdp = offer->sfu_offer().sdp();
    // The offer must hold both ways in: a TCP candidate the unit listens on, and a UDP one.
    EXPECT_NE(sdp.find("tcptype passive"), std::string::npos);
    EXPECT_NE(sdp.find(" UDP "), std::string::npos);
    call::MediaTestOptions t;
    t.loopbackOnly = true;
    auto m = call::NewMedia({}, t);
    EXPECT_TRUE(m);
    if (!m) return nullptr;
    auto answer = (*m)->Answer(base::Context::background().withTimeout(base::testing::patient(5s)), sdp);
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    wire::Request a;
    a.mutable_sfu_answer()->set_call_id(id);
    a.mutable_sfu_answer()->set_sdp(*answer);
    EXPECT_EQ(codeOf(c.call(a)), "ERR_OK");
    // The caller owns the open session and has to close it.
    return *m;
  }

  // The next room push, skipping any other push.
  std::optional<wire::CallRoomChanged> nextRoom(WireClient& c) {
    // Bounded, so a stream of other pushes cannot hold the test forever.
    for (int i = 0; i < 10; ++i) {
      auto p = c.nextPush();
      if (!p) return std::nullopt;
      if (p->has_call_room_changed()) return p->call_room_changed();
    }
    return std::nullopt;
  }
};

TEST_F(CallRequests, RoomPushesFollowJoinsDropsAndLeaves) {
  auto alice = account("alice"), bob = account("bob");
  auto a = session(*alice, *alice->devices[0]), b = session(*bob, *bob->devices[0]);
  ASSERT_TRUE(a && b);
  wire::Request reg;
  reg.mutable_call_register()->set_call_id("c1");
  reg.mutable_call_register()->set_kind(wire::CALL_DIRECT);
  reg.mutable_call_register()->add_peers("bob");
  ASSERT_EQ(codeOf(a->call(reg)), "ERR_OK");
  EXPECT_EQ(codeOf(a->call(reg)), "ERR_BAD_REQUEST") << "a call id is registered once";

  auto ma = joinWithMedia(*a, "c1");
  auto first = nextRoom(*a);
  ASSERT_TRUE(first);
  // This push came after alice's answer and shows her alone; bob has been named in the call but is
  // not in the room.
  EXPECT_EQ(first->participants_size(), 1);
  auto mb = joinWithMedia(*b, "c1");
  auto forA = nextRoom(*a), forB = nextRoom(*b);
  ASSERT_TRUE(forA && forB);
  EXPECT_EQ(forA->participants_size(), 2);
  EXPECT_EQ(forA->version(), first->version() + 1);
  // Both devices get the same message for one change, version included.
  EXPECT_EQ(forB->SerializeAsString(), forA->SerializeAsString());

  b->close();  // bob's only connection ends: bob leaves the room
  auto afterDrop = nextRoom(*a);
  ASSERT_TRUE(afterDrop);
  ASSERT_EQ(afterDrop->participants_size(), 1);
  EXPECT_EQ(afterDrop->participants(0).username(), "alice");
  // Only greater, not one more: what matters to a client is that the newer state wins.
  EXPECT_GT(afterDrop->version(), forA->version());

  wire::Request leave;
  leave.mutable_call_leave()->set_call_id("c1");
  EXPECT_EQ(codeOf(a->call(leave)), "ERR_OK");
  // Alice was the last one in, so her leave removes the room, and the id is unknown to the join
  // that follows.
  EXPECT_TRUE(srv->sfu()->rooms().empty()) << "an empty room is deleted";
  EXPECT_EQ(codeOf(a->call(joinReq("c1"))), "ERR_NOT_FOUND");
  if (ma) ma->Close();
  if (mb) mb->Close();
}

// What the call signalling's tests lean on: a forced join error, an empty offer, a crafted room push.
TEST_F(CallRequests, HooksShapeWhatAJoiningDeviceGets) {
  auto alice = account("alice");
  auto a = session(*alice, *alice->devices[0]);
  ASSERT_TRUE(a);
  wire::Request reg;
  reg.mutable_call_register()->set_call_id("c1");
  reg.mutable_call_register()->set_kind(wire::CALL_DIRECT);
  // This test makes no account for bob; registering a direct call succeeds all the same.
  reg.mutable_call_register()->add_peers("bob");
  ASSERT_EQ(codeOf(a->call(reg)), "ERR_OK");

  // Affects one request: the next join, a few lines down, goes through.
  srv->failNext(wire::Request::kCallJoin, wire::ERR_CALL_FULL);
  EXPECT_EQ(codeOf(a->call(joinReq("c1"))), "ERR_CALL_FULL");

  srv->sfu()->emptyOffers(1);
  auto offer = a->call(joinReq("c1"));
  ASSERT_EQ(codeOf(offer), "ERR_OK");
  EXPECT_TRUE(offer->sfu_offer().sdp().empty());
  call::MediaTestOptions t;
  t.loopbackOnly = true;
  auto m = call::NewMedia({}, t);
  ASSERT_TRUE(m);
  auto answer =
      (*m)->Answer(base::Context::background().withTimeout(base::testing::patient(5s)), offer->sfu_offer().sdp());
  ASSERT_FALSE(answer);
  // rfind from position 0 checks that the text starts with the prefix; the part after it comes
  // from lower down and is left open.
  EXPECT_EQ(answer.error().text().rfind("call: set offer:", 0), 0u) << answer.error().text();
  (*m)->Close();

  auto again = joinWithMedia(*a, "c1");
  EXPECT_TRUE(again) << "the same device joins again after a broken offer";
  // Takes the push of the real join off the session, so that the next nextRoom returns the crafted
  // one.
  ASSERT_TRUE(nextRoom(*a));

  wire::Push crafted;
  auto* room = crafted.mutable_call_room_changed();
  room->set_call_id("c1");
  room->set_version(1);  // older than the room's own
  auto* odd = room->add_participants();
  odd->set_username("stranger");
  odd->set_device_id("x");
  // Does not fit the uint8_t used for participant indexes, where it would wrap to 44, so receivers
  // can be tested with a value no real room gives.
  odd->set_index(300);
  Select toAlice;
  toAlice.username = "alice";
  // One session matched, which also confirms that the filter by username found alice's device.
  ASSERT_EQ(srv->push(toAlice, crafted), 1u);
  auto got = nextRoom(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SerializeAsString(), room->SerializeAsString()) << "a crafted push arrives as made";
  if (again) again->Close();
}

TEST_F(CallRequests, ProbeReachesTheUnitOverTheOfferedTransport) {
  // UDP is offered and TCP is not, so the two rounds below cover a port that answers and one that
  // is absent.
  srv->sfu()->setProbeCandidates({true, false});
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  wire::Request probe;
  probe.mutable_media_probe();
  for (auto transport : {call::MediaTransport::UDP, call::MediaTransport::TCP}) {
    auto offer = c->call(probe);
    ASSERT_EQ(codeOf(offer), "ERR_OK");
    // ProbeMedia makes its own answer and hands it over through this callback. It refers to the
    // current round's offer, because the answer must carry that offer's probe id.
    auto submit = [&](const base::Context&, const std::string& sdp) -> base::Error {
      wire::Request a;
      a.mutable_media_probe_answer()->set_probe_id(offer->media_probe_offer().probe_id());
      a.mutable_media_probe_answer()->set_sdp(sdp);
      auto r = c->call(a);
      return codeOf(r) == "ERR_OK" ? base::Error() : base::Error(base::ErrBadState);
    };
    std::string endpoints;
    auto r = call::ProbeMedia(base::Context::background().withTimeout(base::testing::patient(15s)),
                              offer->media_probe_offer().sdp(), transport, nullptr, base::Logger(), submit, &endpoints);
    if (transport == call::MediaTransport::UDP) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->endpoints.rfind("127.0.0.1:", 0), 0u) << r->endpoints;
    } else {
      ASSERT_FALSE(r);
      // The error says that the offer lacks the port, which is different from a port that was
      // tried and failed.
      EXPECT_TRUE(base::is(r.error(), call::ErrMediaPortNotOffered)) << r.error().text();
    }
  }
}

// Through the proxy the probe reaches the unit over the relays only: a proxy that refuses the relays leaves the
// port unreachable, although the unit could reach the device's loopback addresses itself.
TEST_F(CallRequests, ProbeThroughTheProxyGoesOverTheRelaysOnly) {
  netx::testing::Microsocks socks({"-u", "media", "-P", "pa55"});
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  // TCP only, the transport that the relays can carry.
  srv->sfu()->setProbeCandidates({false, true});
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  // The right password comes first: it shows that the path through the proxy works, so the failure
  // in the second round is down to the password.
  for (std::string password : {"pa55", "wrong"}) {
    wire::Request probe;
    probe.mutable_media_probe();
    auto offer = c->call(probe);
    ASSERT_EQ(codeOf(offer), "ERR_OK");
    auto submit = [&](const base::Context&, const std::string& sdp) -> base::Error {
      wire::Request a;
      a.mutable_media_probe_answer()->set_probe_id(offer->media_probe_offer().probe_id());
      a.mutable_media_probe_answer()->set_sdp(sdp);
      auto r = c->call(a);
      return codeOf(r) == "ERR_OK" ? base::Error() : base::Error(base::ErrBadState);
    };
    const auto proxy = netx::testing::enabledProxy("127.0.0.1", socks.port(), "media", password);
    auto r =
        call::ProbeMedia(base::Context::background().withTimeout(base::testing::patient(30s)),
                         offer->media_probe_offer().sdp(), call::MediaTransport::TCP, &proxy, base::Logger(), submit);
    if (password == "pa55") {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << "the probe bypassed the proxy";
      // Either error will do, as both mean that the port was tried and not reached.
      EXPECT_TRUE(base::is(r.error(), call::ErrMediaPortFailed) || base::is(r.error(), call::ErrMediaPortTimeout))
          << r.error().text();
    }
  }
}

}  // namespace
}  // namespace quorl::testserver
