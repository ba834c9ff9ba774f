// The journal's durability rules and the state it rebuilds.

#include "testserver/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/base/file.h"
#include "core/base/tempdir.h"
#include "testserver/state.h"

namespace quorl::testserver {
namespace {

// Gives each test its own scratch directory. The members are initialised in the order they are
// declared, and path needs dir, which needs scratch, so they must not be reordered.
class JournalTest : public ::testing::Test {
 protected:
  base::TempDir scratch{"quorl-journal", std::filesystem::temp_directory_path()};
  const std::filesystem::path dir = scratch.path();
  const std::filesystem::path path = dir / "state.journal";

  // Replays the file through a fresh Journal, which is closed again on return. A failed open is
  // reported as a test failure and gives an empty list, leaving *truncated as it was.
  std::vector<std::string> reopen(bool* truncated = nullptr) {
    auto j = Journal::open(path);
    EXPECT_TRUE(j) << j.error().text();
    if (!j) return {};
    if (truncated) *truncated = j->truncated;
    return j->records;
  }

  // Writes past the Journal, straight to the file's end, to imitate what a crash could leave
  // there.
  void appendRaw(std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// The inner block closes the first journal before the file is read again. The empty record
// matters: it is 12 header bytes with no payload and must still count as a record.
TEST_F(JournalTest, RecordsComeBackInOrder) {
  {
    auto j = Journal::open(path);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->records.empty());
    for (auto r : {"one", "", "three"}) ASSERT_FALSE(j->journal->append(r));
  }
  EXPECT_EQ(reopen(), (std::vector<std::string>{"one", "", "three"}));
}

TEST_F(JournalTest, DamagedTailIsCutOff) {
  struct Row {
    const char* name;
    std::string tail;
  };
  // 16 bytes: a 12-byte header and 4 of payload. The first 5 thus hold the length and one checksum
  // byte, and dropping the last byte leaves the payload one short.
  const std::string whole = encodeJournalRecord("lost");
  std::vector<Row> rows = {
      {"part of a header", whole.substr(0, 5)},
      {"header without all of the payload", whole.substr(0, whole.size() - 1)},
      {"checksum mismatch",
       [&] {
         std::string s = whole;
         // Turns the final 't' into 'u'. The length still fits, so the checksum alone can reject
         // this record.
         s.back() ^= 1;
         return s;
       }()},
      {"absurd length", std::string("\xff\xff\xff\xff", 4) + std::string(20, 'x')},
  };
  for (const auto& row : rows) {
    // Starts every row without the file the row before it left behind.
    std::filesystem::remove(path);
    {
      auto j = Journal::open(path);
      ASSERT_TRUE(j);
      ASSERT_FALSE(j->journal->append("kept"));
    }
    appendRaw(row.tail);
    bool truncated = false;
    EXPECT_EQ(reopen(&truncated), std::vector<std::string>{"kept"}) << row.name;
    EXPECT_TRUE(truncated) << row.name;
    {
      auto j = Journal::open(path);
      ASSERT_TRUE(j);
      ASSERT_FALSE(j->journal->append("after"));
    }
    EXPECT_EQ(reopen(), (std::vector<std::string>{"kept", "after"}))
        << row.name << ": new records follow the good ones";
  }
}

TEST_F(JournalTest, RewriteReplacesEverything) {
  auto j = Journal::open(path);
  ASSERT_TRUE(j);
  ASSERT_FALSE(j->journal->append("old"));
  ASSERT_FALSE(j->journal->rewrite({"a", "b"}));
  ASSERT_FALSE(j->journal->append("c"));
  // Three records of 12 + 1 bytes, so 39. A size still counting "old", or an append that went to
  // the replaced file, would differ.
  EXPECT_EQ(j->journal->size(), std::filesystem::file_size(path));
  EXPECT_EQ(reopen(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StateTest, SnapshotRebuildsTheSameState) {
  State s;
  wire::DeviceRecord rec;
  rec.set_device_id("0123456789abcdef0123456789abcdef");
  wire::SignedPreKey spk;
  spk.set_spk_id(3);
  // Ids 1 to 3. takeOpk below uses up id 2, which leaves the two expected at the end; the
  // acknowledgement of "nope" matches nothing, so both queued deliveries stay.
  std::vector<wire::OneTimePreKey> opks(3);
  for (int i = 0; i < 3; ++i) opks[i].set_opk_id(i + 1);
  records::Delivery d{"alice", rec.device_id(), {}};
  d.envelope.set_msg_id("m1");
  wire::GroupInfo g;
  g.set_group_id("g-0123456789abcdef0123456789abcdef");
  g.add_members("alice");
  BlobState b;
  b.id = "ab";
  b.owner = "alice";
  b.size = 9;
  b.written = 4;
  for (const auto& r : {records::account("alice", base::Bytes(32, 7), 1), records::device("alice", rec, spk, opks),
                        records::takeOpk("alice", rec.device_id(), 2), records::enqueue({d, d}),
                        records::ack("alice", rec.device_id(), "nope"), records::group(g), records::blob(b),
                        records::presence("alice", true), records::lastSeen("alice", 42)})
    ASSERT_FALSE(s.apply(r)) << r.dump();

  State copy;
  // Feeds the snapshot to an empty State, as a replay would after compaction.
  for (const auto& r : s.snapshot()) ASSERT_FALSE(copy.apply(r));
  auto dump = [](const State& st) {
    std::string out;
    for (const auto& r : st.snapshot()) out += r.dump() + "\n";
    return out;
  };
  EXPECT_EQ(dump(copy), dump(s));
  const DeviceState& dev = copy.accounts.at("alice").devices.at(rec.device_id());
  EXPECT_EQ(dev.opks.size(), 2u);
  EXPECT_EQ(dev.queue.size(), 2u);
  EXPECT_EQ(copy.accounts.at("alice").lastSeenMs, 42);

  // A record for a device that is not there changes nothing and says so.
  EXPECT_TRUE(copy.apply(records::ack("alice", "ffffffffffffffffffffffffffffffff", "m1")));
}

}  // namespace
}  // namespace quorl::testserver
