// The envelope queue of a device: acknowledgements by id, its order, and the records that change it.

#include "testserver/state.h"

#include <gtest/gtest.h>

namespace quorl::testserver {
namespace {

wire::Envelope env(const std::string& id, const std::string& from = "alice") {
  wire::Envelope e;
  e.set_msg_id(id);
  e.set_from_user(from);
  return e;
}

std::vector<std::string> ids(const EnvelopeQueue& q) {
  std::vector<std::string> out;
  for (const auto& [seq, e] : q) out.push_back(e.msg_id());
  return out;
}

// Each acknowledgement takes exactly the envelopes it names (every copy of a repeated id), passes over ids
// that are not queued, and leaves the rest in the order they were accepted.
TEST(EnvelopeQueue, AcknowledgementsRemoveWhatTheyNameInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    std::vector<std::string> acked;
    std::vector<std::string> left;
    size_t removed;
  };
  const Case cases[] = {
      {"one in the middle", {"m1", "m2", "m3"}, {"m2"}, {"m1", "m3"}, 1},
      {"first and last", {"m1", "m2", "m3", "m4"}, {"m4", "m1"}, {"m2", "m3"}, 2},
      {"every copy of a repeated id", {"d", "m1", "d", "m2"}, {"d"}, {"m1", "m2"}, 2},
      {"unknown ids pass over", {"m1", "m2"}, {"never", "m1", "never"}, {"m2"}, 1},
      {"an id named twice", {"m1", "m2"}, {"m2", "m2"}, {"m1"}, 1},
      {"all", {"m1", "m2"}, {"m1", "m2"}, {}, 2},
      {"none", {"m1", "m2"}, {}, {"m1", "m2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeQueue q;
    for (const auto& id : c.queued) q.push(env(id));
    EXPECT_EQ(q.remove(c.acked).size(), c.removed);
    EXPECT_EQ(ids(q), c.left);
    EXPECT_EQ(q.size(), c.left.size());
    for (const auto& id : c.acked) EXPECT_FALSE(q.contains(id)) << id;
    for (const auto& id : c.left) EXPECT_TRUE(q.contains(id)) << id;
  }
}

// Sequence numbers rise in acceptance order and are never given twice, so a connection's place in the queue
// stays right while envelopes before and after it are acknowledged.
TEST(EnvelopeQueue, SequenceNumbersKeepAConnectionsPlace) {
  EnvelopeQueue q;
  const uint64_t s1 = q.push(env("m1"));
  const uint64_t s2 = q.push(env("m2"));
  const uint64_t s3 = q.push(env("m3"));
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  EXPECT_EQ(q.seqsOf(std::vector<std::string>{"m3", "m1", "nope"}), (std::vector<uint64_t>{s3, s1}));

  EXPECT_EQ(q.remove(std::vector<std::string>{"m2"}), std::vector<uint64_t>{s2});
  ASSERT_NE(q.after(s1), q.end());
  EXPECT_EQ(q.after(s1)->second.msg_id(), "m3") << "the acknowledged one is passed over";
  const uint64_t s4 = q.push(env("m2"));  // the same id again, sent anew
  EXPECT_GT(s4, s3);
  EXPECT_EQ(q.after(s3)->second.msg_id(), "m2");
  EXPECT_EQ(q.after(s4), q.end());

  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.contains("m3"));
  EXPECT_GT(q.push(env("m5")), s4);
}

// The records change the queue the same way, one id or several, and a snapshot rebuilds it in order.
TEST(EnvelopeQueue, RecordsAcknowledgeAndSnapshotsKeepOrder) {
  State st;
  wire::DeviceRecord rec;
  rec.set_device_id("d1");
  ASSERT_FALSE(st.apply(records::account("bob", base::Bytes(32, 1), 1)));
  ASSERT_FALSE(st.apply(records::device("bob", rec, wire::SignedPreKey(), {})));
  std::vector<records::Delivery> ds;
  for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m2"}) ds.push_back({"bob", "d1", env(id)});
  ASSERT_FALSE(st.apply(records::enqueue(ds)));

  ASSERT_FALSE(st.apply(records::ack("bob", "d1", "m3")));
  ASSERT_FALSE(st.apply(records::ack("bob", "d1", std::vector<std::string>{"m2", "m5", "unknown"})));
  EXPECT_EQ(ids(st.account("bob")->current("d1")->queue), (std::vector<std::string>{"m1", "m4"}));

  State rebuilt;
  for (const auto& r : st.snapshot()) ASSERT_FALSE(rebuilt.apply(r));
  EXPECT_EQ(ids(rebuilt.account("bob")->current("d1")->queue), (std::vector<std::string>{"m1", "m4"}));
  ASSERT_FALSE(rebuilt.apply(records::ack("bob", "d1", "m1")));
  EXPECT_EQ(ids(rebuilt.account("bob")->current("d1")->queue), std::vector<std::string>{"m4"});
}

}  // namespace
}  // namespace quorl::testserver
