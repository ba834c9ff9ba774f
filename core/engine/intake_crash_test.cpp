// Crash safety of the shared intake: bob catches up on a run of opening texts (prekey messages from new contacts,
// of one new session or of many, each contact's first starting it) and a run of group texts, taken in shared
// transactions, and is killed with SIGKILL at random moments.
// After every kill he starts again from his files and gets again everything he had not acknowledged, as the
// server delivers it after a reconnection. At the end every text is stored exactly once, none is a placeholder,
// and none that was shown before a kill is shown again. A second case kills him while group texts wait in his
// store for their sender key, and while they open once it has come.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

constexpr int kKills = 20;
constexpr size_t kTextsPerRound = 40;  // of each kind

// What the child reports on its pipe: an envelope acknowledged, a text shown, a piece of deliveries handled.
enum class Report : int32_t { Acked, Shown, Piece };
constexpr size_t kPiece = 25;

struct Line {
  Report what;
  int32_t index;
};

// Delivers the envelopes as a connection brings them, `piece` at a time (each piece one run of deliveries
// waiting together), calling `after` once each piece is handled.
void deliverInPieces(Dev& d, const std::vector<wire::Envelope>& envs, size_t piece,
                     const std::function<void()>& after = [] {}) {
  for (size_t from = 0; from < envs.size(); from += piece) {
    d.arrive(std::vector<wire::Envelope>(envs.begin() + static_cast<std::ptrdiff_t>(from),
                                         envs.begin() + static_cast<std::ptrdiff_t>(std::min(envs.size(), from + piece))));
    after();
  }
}

// Reads the child's reports from `fd` until `enough` of the kind `counted` have come (or one of the kind `last`,
// or 30 s of silence), waits a random moment of up to `upToMicros`, kills the child with SIGKILL and returns
// every report it made before it died; `fd` is closed.
std::vector<Line> killAfterReports(pid_t pid, int fd, Report counted, size_t enough, std::optional<Report> last,
                                   int upToMicros, std::mt19937& rng) {
  std::vector<Line> lines;
  Line l{};
  for (size_t seen = 0; seen < enough;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) != 1 || ::read(fd, &l, sizeof l) != sizeof l) break;
    lines.push_back(l);
    if (l.what == last) break;
    seen += l.what == counted;
  }
  ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, upToMicros)(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
  while (::read(fd, &l, sizeof l) == sizeof l) lines.push_back(l);
  ::close(fd);
  return lines;
}

void killedDuringCatchUp(int contactsPerRound, size_t textsEach) {
  FakeHub hub;
  Dev alice{hub, newAccount("alice"), t0()};
  Dev bob{hub, newAccount("bob"), t0()};
  const std::string groupId = alice.createGroup("Team", {"bob"});
  alice.send(groupId, "hello");
  alice.peer().flush(bg());
  bob.deliver();  // the group, alice's sender key and her first text
  ASSERT_EQ(bob.messages(groupId).size(), 1u);

  // Every round brings more: texts from new contacts who have never heard from bob (each opens the session),
  // then alice's group texts.
  std::vector<std::unique_ptr<Dev>> contacts;
  std::map<std::string, int32_t> indexOfText, indexOfId;
  std::vector<std::string> texts, convs;
  std::vector<wire::Envelope> envs;
  // Each sender's texts of a round go out in one flush of its outbox, in the order they were written.
  auto queueText = [&](Dev& from, const std::string& to, const std::string& text) {
    from.send(to, text);
    indexOfText[text] = static_cast<int32_t>(texts.size());
    texts.push_back(text);
  };
  auto queueRound = [&](int round) {
    size_t i = 0;
    for (int k = 0; k < contactsPerRound; ++k) {
      const std::string name =
          "contact" + std::to_string(round) + (contactsPerRound > 1 ? "_" + std::to_string(k) : "");
      contacts.push_back(std::make_unique<Dev>(hub, newAccount(name), t0()));
      Dev& contact = *contacts.back();
      contact.startDirect("bob");
      convs.push_back(name);
      for (size_t j = 0; j < textsEach; ++j, ++i) {
        queueText(contact, "bob", name + " " + std::to_string(round) + "-" + std::to_string(i));
      }
      contact.peer().flush(bg());
    }
    for (; i < 2 * kTextsPerRound; ++i) {
      queueText(alice, groupId, "group " + std::to_string(round) + "-" + std::to_string(i));
    }
    alice.peer().flush(bg());
    auto fresh = hub.take("bob", bob.id);
    ASSERT_EQ(fresh.size(), 2u * kTextsPerRound);
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(fresh[i].type(), i < kTextsPerRound ? wire::ENVELOPE_PREKEY : wire::ENVELOPE_GROUP);
      indexOfId[fresh[i].msg_id()] = static_cast<int32_t>(envs.size());
      envs.push_back(fresh[i]);
    }
  };

  std::mt19937 rng(20261217);
  std::set<int32_t> acked, shown;
  int cutShort = 0;  // rounds killed before all they were given was acknowledged
  for (int round = 0; round < kKills; ++round) {
    ASSERT_NO_FATAL_FAILURE(queueRound(round));
    bob.restart();
    bob.take();
    std::vector<wire::Envelope> pending;
    for (size_t i = 0; i < envs.size(); ++i) {
      if (!acked.count(static_cast<int32_t>(i))) pending.push_back(envs[i]);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const size_t acksBefore = hub.acks("bob", bob.id).size();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto report = [&](Report what, int32_t index) {
        Line l{what, index};
        if (::write(fds[1], &l, sizeof l) != sizeof l) ::_exit(3);
      };
      // Reported once the work behind them is done: an Ack after its commit, an event as it is emitted.
      size_t acks = acksBefore, events = 0;
      auto flushReports = [&] {
        auto all = hub.acks("bob", bob.id);
        for (; acks < all.size(); ++acks) report(Report::Acked, indexOfId.at(all[acks]));
        for (; events < bob.events.size(); ++events) {
          const auto& e = bob.events[events];
          if (e.has_message_added()) report(Report::Shown, indexOfText.at(e.message_added().message().text()));
        }
      };
      deliverInPieces(bob, pending, kPiece, [&] {
        flushReports();
        report(Report::Piece, 0);
      });
      for (;;) ::pause();  // killed here at the latest
    }
    ::close(fds[1]);
    // Killed after a random number of pieces, a random moment into the next: inside its shared transaction,
    // between its commit and its Ack, or while its events go out.
    const size_t pieces = (pending.size() + kPiece - 1) / kPiece;
    const size_t killAfter = std::uniform_int_distribution<size_t>(0, pieces > 0 ? pieces - 1 : 0)(rng);
    const std::vector<Line> lines = killAfterReports(pid, fds[0], Report::Piece, killAfter, std::nullopt, 30'000, rng);
    for (const Line& line : lines) {
      if (line.what == Report::Acked) {
        acked.insert(line.index);
      } else if (line.what == Report::Shown) {
        EXPECT_TRUE(shown.insert(line.index).second) << "shown twice: " << texts[static_cast<size_t>(line.index)];
      }
    }
    cutShort += acked.size() < envs.size();
  }

  // The last start: everything still unacknowledged comes again, this time in runs as a connection brings it.
  bob.restart();
  bob.take();
  std::vector<wire::Envelope> pending;
  for (size_t i = 0; i < envs.size(); ++i) {
    if (!acked.count(static_cast<int32_t>(i))) pending.push_back(envs[i]);
  }
  deliverInPieces(bob, pending, 400);
  for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) {
    const std::string& text = e.message_added().message().text();
    EXPECT_FALSE(shown.count(indexOfText.at(text))) << "shown again after a kill: " << text;
  }
  EXPECT_EQ(bob.peer().heldForKey(), 0u);
  EXPECT_TRUE(bob.peer().deferred().empty());

  std::multiset<std::string> stored;
  convs.push_back(groupId);
  for (const auto& conv : convs) {
    for (const auto& m : bob.messages(conv)) {
      EXPECT_FALSE(m.undecryptable) << "a placeholder in " << conv;
      if (m.body != "hello") stored.insert(m.body);
    }
  }
  EXPECT_EQ(stored, std::multiset<std::string>(texts.begin(), texts.end()));
  EXPECT_GT(acked.size(), 0u) << "no kill landed after a commit";
  EXPECT_GE(cutShort, kKills / 2) << "most kills came after the work was done";
}

TEST(IntakeCrash, KilledDuringASharedCatchUpNothingIsLostOrRepeated) {
  // Each round's opening texts, kTextsPerRound in all, come from one new contact or from many.
  struct Case {
    std::string name;
    int contacts;
    size_t textsEach;
  };
  const std::vector<Case> cases = {
      {"one new contact a round", 1, kTextsPerRound},
      {"many new contacts a round, each with its first texts", 5, kTextsPerRound / 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killedDuringCatchUp(c.contacts, c.textsEach);
  }
}

// Group texts whose sender key has not come wait in bob's store. Bob is killed with SIGKILL at random moments
// while they come in, and again while they open once the key has come; after every kill he starts again from
// his files and gets again what he had not acknowledged. At the end every text is stored exactly once, none is
// a placeholder, none waits any more, and none that was shown before a kill is shown again.
TEST(IntakeCrash, KilledWhileGroupTextsWaitForTheirKeyAndWhileTheyOpenNothingIsLostOrRepeated) {
  constexpr size_t kTexts = 1000;  // five batches of the opening
  constexpr int kKillsEach = 8;
  FakeHub hub;
  Dev alice{hub, newAccount("alice"), t0()};
  Dev bob{hub, newAccount("bob"), t0()};
  const std::string groupId = alice.createGroup("Team", {"bob"});
  bob.deliver();  // the group
  std::map<std::string, int32_t> indexOfText, indexOfId;
  std::vector<std::string> texts;
  for (size_t i = 0; i < kTexts; ++i) {
    texts.push_back("waiting " + std::to_string(i));
    indexOfText[texts.back()] = static_cast<int32_t>(i);
    alice.send(groupId, texts.back());
  }
  alice.peer().flush(bg());
  std::vector<wire::Envelope> key, envs;
  for (auto& e : hub.take("bob", bob.id)) {
    if (e.type() != wire::ENVELOPE_GROUP) {
      key.push_back(e);
      continue;
    }
    indexOfId[e.msg_id()] = static_cast<int32_t>(envs.size());
    envs.push_back(e);
  }
  ASSERT_EQ(envs.size(), kTexts);
  ASSERT_FALSE(key.empty());

  std::mt19937 rng(20261218);
  std::set<std::string> acked;
  std::set<int32_t> shown;
  auto pendingOf = [&](const std::vector<wire::Envelope>& all) {
    std::vector<wire::Envelope> out;
    for (const auto& e : all) {
      if (!acked.count(e.msg_id())) out.push_back(e);
    }
    return out;
  };
  // One life of bob: `work` runs in a child process, reporting through `report`, which is killed once the
  // parent has read `reportsBeforeKill` reports of the kind `counted` (or the child is done) and a random moment
  // more has passed.
  enum What : int32_t { Acked, Shown, Done };
  auto life = [&](const std::function<void(const std::function<void(What, int32_t)>&)>& work, size_t reportsBeforeKill,
                  int upToMicros, What counted) {
    bob.restart();
    bob.take();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto report = [&](What what, int32_t index) {
        Line l{static_cast<Report>(what), index};
        if (::write(fds[1], &l, sizeof l) != sizeof l) ::_exit(3);
      };
      bob.onEvent = [&](const apipb::Event& e) {
        if (e.has_message_added()) report(Shown, indexOfText.at(e.message_added().message().text()));
      };
      work(report);
      report(Done, 0);
      for (;;) ::pause();  // killed here at the latest
    }
    ::close(fds[1]);
    const std::vector<Line> lines = killAfterReports(pid, fds[0], static_cast<Report>(counted), reportsBeforeKill,
                                                     static_cast<Report>(Done), upToMicros, rng);
    for (const Line& line : lines) {
      if (static_cast<What>(line.what) == Acked) {
        acked.insert(line.index < 0 ? key[static_cast<size_t>(-line.index - 1)].msg_id()
                                    : envs[static_cast<size_t>(line.index)].msg_id());
      } else if (static_cast<What>(line.what) == Shown) {
        EXPECT_TRUE(shown.insert(line.index).second) << "shown twice: " << texts[static_cast<size_t>(line.index)];
      }
    }
  };
  // The acknowledgements the hub took since `from`, reported (a key envelope as -1 - its place).
  auto reportAcks = [&](size_t& from, const std::function<void(What, int32_t)>& report) {
    auto all = hub.acks("bob", bob.id);
    for (; from < all.size(); ++from) {
      auto it = indexOfId.find(all[from]);
      if (it != indexOfId.end()) {
        report(Acked, it->second);
        continue;
      }
      for (size_t k = 0; k < key.size(); ++k) {
        if (key[k].msg_id() == all[from]) report(Acked, -1 - static_cast<int32_t>(k));
      }
    }
  };

  // While they come in, without their key: killed a random number of pieces in.
  // Rounds killed before all they were given was acknowledged, or opened, of those that had any of it to do: on
  // a busy machine a child runs further before its kill lands, and the last rounds may find nothing left.
  int cutShort = 0, worked = 0;
  for (int round = 0; round < kKillsEach; ++round) {
    auto pending = pendingOf(envs);
    worked += !pending.empty();
    const size_t pieces = (pending.size() + kPiece - 1) / kPiece;
    const size_t killAfter = std::uniform_int_distribution<size_t>(0, pieces > 0 ? pieces - 1 : 0)(rng);
    ASSERT_NO_FATAL_FAILURE(life(
        [&](const std::function<void(What, int32_t)>& report) {
          size_t from = hub.acks("bob", bob.id).size();
          deliverInPieces(bob, pending, kPiece, [&] { reportAcks(from, report); });
        },
        killAfter * kPiece, 30'000, Acked));
    cutShort += acked.size() < kTexts;
  }
  EXPECT_GT(acked.size(), 0u) << "no kill landed after a commit";
  EXPECT_TRUE(shown.empty());

  EXPECT_GE(2 * cutShort, worked) << "most kills came after the work was done";

  // Once the key comes: killed at a random moment of the opening, which takes about a batch a round. Every other
  // round the moment is counted from the first text shown, so that some kills land inside an opening however
  // long a busy machine takes to get there.
  cutShort = worked = 0;
  for (int round = 0; round < kKillsEach; ++round) {
    const bool fromFirstShown = round % 2 == 1;
    auto pending = pendingOf(envs);
    auto keyPending = pendingOf(key);
    worked += !pending.empty() || !keyPending.empty() || bob.peer().heldForKey() > 0;
    ASSERT_NO_FATAL_FAILURE(life(
        [&](const std::function<void(What, int32_t)>& report) {
          size_t from = hub.acks("bob", bob.id).size();
          bob.peer().openStoredKeys(bg());  // as the engine's start does
          deliverInPieces(bob, pending, kPiece, [&] { reportAcks(from, report); });
          bob.arrive(keyPending);
          reportAcks(from, report);
        },
        fromFirstShown ? 1 : 0, fromFirstShown ? 100'000 : 400'000, Shown));
    cutShort += bob.peer().heldForKey() > 0;
  }
  EXPECT_GE(2 * cutShort, worked) << "most kills came after the work was done";

  // The last start: everything still unacknowledged comes again.
  bob.restart();
  bob.take();
  bob.peer().openStoredKeys(bg());
  deliverInPieces(bob, pendingOf(envs), 400);
  bob.arrive(pendingOf(key));
  for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) {
    const std::string& text = e.message_added().message().text();
    EXPECT_FALSE(shown.count(indexOfText.at(text))) << "shown again after a kill: " << text;
  }
  EXPECT_EQ(bob.peer().heldForKey(), 0u);
  std::multiset<std::string> stored;
  for (const auto& m : bob.messages(groupId)) {
    EXPECT_FALSE(m.undecryptable) << "a placeholder";
    stored.insert(m.body);
  }
  EXPECT_EQ(stored, std::multiset<std::string>(texts.begin(), texts.end()));
  EXPECT_GT(shown.size(), 0u) << "no kill landed after an opening";
}

}  // namespace
}  // namespace quorl::engine
