// Crash safety: a child process commits in a loop and is killed with SIGKILL at random moments. After every
// kill the database opens, passes its integrity check and holds every transaction whose commit the child had
// reported; a small file written atomically is always whole.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "core/base/file.h"
#include "core/base/json.h"
#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::store {
namespace {

using base::Context;
using test::queryInt;
using test::queryText;
using test::TempDir;
using test::testKey;

constexpr int kKills = 40;

// Runs `work` in a child that reports each finished step on a pipe, kills it after a random pause and
// returns every step it reported. With `afterFirstStep` the pause starts once the first step is reported, so
// a slow start on a loaded machine still leaves kills that land between commits.
template <class Work>
std::set<int64_t> runAndKill(std::mt19937& rng, Work work, bool afterFirstStep = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](int64_t step) {
      if (::write(fds[1], &step, sizeof step) != sizeof step) ::_exit(3);
    };
    work(report);
    ::_exit(2);  // work never returns on its own
  }
  ::close(fds[1]);
  std::set<int64_t> reported;
  int64_t step;
  if (afterFirstStep) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 30000) == 1 && ::read(fds[0], &step, sizeof step) == sizeof step) reported.insert(step);
  }
  std::uniform_int_distribution<int> pause(0, 40000);
  ::usleep(static_cast<useconds_t>(pause(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;

  while (::read(fds[0], &step, sizeof step) == sizeof step) reported.insert(step);
  ::close(fds[0]);
  return reported;
}

TEST(CrashSafety, DatabaseKeepsEveryReportedCommit) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  const auto key = testKey(11);
  std::mt19937 rng(20240611);
  std::set<int64_t> allReported;

  for (int round = 0; round < kKills; ++round) {
    auto reported = runAndKill(
        rng,
        [&](auto report) {
          auto st = Store::open(path, key.span());
          if (!st) ::_exit(4);
          for (;;) {
            int64_t seq = 0;
            Error err = st->tx(Context::background(), [&](Tx& tx) -> Error {
              auto n = tx.countMessages();
              if (!n) return n.error();
              seq = static_cast<int64_t>(*n) + 1;
              Message m;
              m.id = "m" + std::to_string(seq);
              m.convId = "bob";
              m.senderUser = "bob";
              m.senderDevice = "d1";
              m.sentTs = seq;
              m.body = std::string(static_cast<size_t>(100 + seq % 3000), 'x');  // spans pages now and then
              auto ok = tx.insertMessage(m);
              if (!ok) return ok.error();
              std::string text = std::to_string(seq);
              return tx.putKV("last", base::bytesOf(text));
            });
            if (err) ::_exit(5);
            report(seq);
          }
        },
        /*afterFirstStep=*/round % 2 == 1);
    allReported.insert(reported.begin(), reported.end());

    auto st = Store::open(path, key.span());
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
    Error err = st->tx(Context::background(), [&](Tx& tx) -> Error {
      sqlite3* db = testing::connection(tx);
      EXPECT_EQ(queryText(db, "PRAGMA integrity_check"), "ok") << "round " << round;
      auto count = tx.countMessages();
      auto last = tx.getKV("last");
      if (*count > 0) {
        // Both writes of a transaction are there, or neither.
        EXPECT_TRUE(last);
        if (last) {
          EXPECT_EQ(std::string(last->view()), std::to_string(*count)) << "round " << round;
        }
      }
      for (int64_t seq : allReported) {
        EXPECT_TRUE(tx.getMessage("m" + std::to_string(seq))) << "round " << round << ": lost commit " << seq;
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.text();
  }
  EXPECT_GT(allReported.size(), 0u) << "no commit finished in any round";
}

TEST(CrashSafety, AtomicSmallFileIsNeverHalfWritten) {
  TempDir dir;
  const auto path = dir / "vault.json";
  std::mt19937 rng(20240612);
  int64_t lastReported = 0;

  for (int round = 0; round < kKills; ++round) {
    auto reported = runAndKill(
        rng,
        [&](auto report) {
          auto old = base::readFile(path);
          int64_t seq = 0;
          if (old) {
            auto j = base::parseJson(*old);
            if (!j) ::_exit(6);
            seq = (*j)["seq"].get<int64_t>();
          }
          for (;;) {
            ++seq;
            base::Json j;
            j["seq"] = seq;
            j["pad"] = std::string(static_cast<size_t>(1000 + (seq * 7919) % 20000), 'p');
            if (base::writeFileAtomic(path, j.dump())) ::_exit(7);
            report(seq);
          }
        },
        /*afterFirstStep=*/round % 2 == 1);
    if (!reported.empty()) lastReported = *reported.rbegin();

    auto text = base::readFile(path);
    if (!text && text.error().is(base::ErrFileNotFound) && lastReported == 0) continue;  // killed before any
    ASSERT_TRUE(text) << text.error().text();
    auto j = base::parseJson(*text);
    ASSERT_TRUE(j) << "round " << round << ": half-written file";
    int64_t seq = (*j)["seq"].get<int64_t>();
    EXPECT_GE(seq, lastReported) << "round " << round;
    EXPECT_EQ((*j)["pad"].get<std::string>().size(), static_cast<size_t>(1000 + (seq * 7919) % 20000));
  }
  EXPECT_GT(lastReported, 0);
}

}  // namespace
}  // namespace quorl::store
