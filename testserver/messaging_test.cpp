// Pairwise sends with their target-set rules, envelope delivery and acknowledgement, and groups.

#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"
#include "testserver/fixture.h"

namespace quorl::testserver {
namespace {

using base::Bytes;
using Ref = std::pair<std::string, std::string>;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool isDelivery(const wire::Push& p) { return p.has_deliver(); }

// The envelopes of the `expected` deliveries and of any that follow within a short time.
std::vector<wire::Envelope> envelopes(WireClient& c, size_t expected) {
  std::vector<wire::Envelope> out;
  // Reading deliver() from a push that has none would give a default envelope with an empty
  // msg_id, so each push is checked first.
  for (const wire::Push& p : c.takePushes(expected, std::chrono::milliseconds(150), isDelivery))
    if (p.has_deliver()) out.push_back(p.deliver());
  return out;
}

// With expected set to 0 this still waits a short time, which is how the tests show that nothing
// was delivered.
std::vector<std::string> delivered(WireClient& c, size_t expected) {
  std::vector<std::string> out;
  for (const wire::Envelope& e : envelopes(c, expected)) out.push_back(e.msg_id());
  return out;
}

// The `expected` pushes and any that follow within a short time, as "case:detail".
std::vector<std::string> pushes(WireClient& c, size_t expected) {
  // Unlike envelopes(), this asks for pushes of every kind, so one that is neither a group change
  // nor a delivery shows up as "other" and fails an exact comparison instead of going unnoticed.
  std::vector<std::string> out;
  for (const wire::Push& p : c.takePushes(expected)) {
    if (p.has_group_members_changed())
      out.push_back("group_members_changed:" + p.group_members_changed().group_id() + ":" +
                    std::to_string(p.group_members_changed().version()));
    else if (p.has_deliver())
      out.push_back("deliver:" + p.deliver().msg_id());
    else
      out.push_back("other");
  }
  return out;
}

std::vector<std::string> refs(const google::protobuf::RepeatedPtrField<wire::DeviceRef>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.username() + "/" + r.device_id());
  return out;
}

// Three accounts shared by the tests below: alice with two live devices, bob with two live and a
// third revoked, and carol with one. The expected target sets and queue lengths are all worked out
// from this, so another device here would change them.
class Messaging : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    alice = account("alice", 2);
    bob = account("bob", 3);
    carol = account("carol");
    // Revoked on the server directly, without a client. B(3) is thus the id of a device that did
    // exist, which the tests can tell apart from an id that never did.
    ASSERT_FALSE(srv->revokeDevice("bob", B(3)));
  }
  // Counts from 1, as the tests write A(1) for devices[0]; 0 would index outside the list.
  std::string A(int i) { return alice->devices[i - 1]->id; }
  std::string B(int i) { return bob->devices[i - 1]->id; }
  std::string C(int i) { return carol->devices[i - 1]->id; }

  std::unique_ptr<TestAccount> alice, bob, carol;
};

// Sent from A(1), a fan-out must name exactly the live devices of its recipients and the sender's
// own other devices. A device left out is reported as missing and one too many as stale, while a
// set that is malformed in itself, such as one with a repeated target, is a bad request.
TEST_F(Messaging, FanOutTargetsMustMatchTheDeviceLists) {
  auto s = session(*alice, *alice->devices[0]);
  struct Row {
    const char* name;
    std::vector<std::string> recipients;
    std::vector<Ref> targets;
    const char* want;
    // Compared only when the reply is a device mismatch, so rows that want another code leave both
    // empty.
    std::vector<std::string> missing, stale;
  };
  std::vector<Row> rows = {
      {"exact", {"bob"}, {{"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}}, "ERR_OK", {}, {}},
      {"own other device left out",
       {"bob"},
       {{"bob", B(1)}, {"bob", B(2)}},
       "ERR_DEVICE_MISMATCH",
       {"alice/" + A(2)},
       {}},
      {"a recipient device left out",
       {"bob"},
       {{"bob", B(1)}, {"alice", A(2)}},
       "ERR_DEVICE_MISMATCH",
       {"bob/" + B(2)},
       {}},
      {"a revoked device",
       {"bob"},
       {{"bob", B(1)}, {"bob", B(2)}, {"bob", B(3)}, {"alice", A(2)}},
       "ERR_DEVICE_MISMATCH",
       {},
       {"bob/" + B(3)}},
      {"a device of an account not addressed",
       {"bob"},
       {{"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}, {"carol", C(1)}},
       "ERR_DEVICE_MISMATCH",
       {},
       {"carol/" + C(1)}},
      {"an unknown recipient adds nothing",
       {"bob", "nobody"},
       {{"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}},
       "ERR_OK",
       {},
       {}},
      {"own other devices only", {}, {{"alice", A(2)}}, "ERR_OK", {}, {}},
      {"two recipients",
       {"bob", "carol"},
       {{"bob", B(1)}, {"bob", B(2)}, {"carol", C(1)}, {"alice", A(2)}},
       "ERR_OK",
       {},
       {}},
      {"recipients include the sender", {"alice"}, {{"alice", A(2)}}, "ERR_BAD_REQUEST", {}, {}},
      {"the sending device as a target",
       {"bob"},
       {{"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}, {"alice", A(1)}},
       "ERR_BAD_REQUEST",
       {},
       {}},
      {"a repeated target",
       {"bob"},
       {{"bob", B(1)}, {"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}},
       "ERR_BAD_REQUEST",
       {},
       {}},
  };
  // Gives each row its own msg_id, so that no row can be taken for a repeat of an earlier one.
  int n = 0;
  for (const auto& row : rows) {
    auto r = s->call(sendReq("m" + std::to_string(++n), row.recipients, row.targets));
    EXPECT_EQ(codeOf(r), row.want) << row.name;
    if (r && r->error() == wire::ERR_DEVICE_MISMATCH) {
      EXPECT_EQ(refs(r->device_mismatch().missing()), row.missing) << row.name;
      EXPECT_EQ(refs(r->device_mismatch().stale()), row.stale) << row.name;
    }
  }
  // B(1) is a target in three accepted rows: "exact", the unknown recipient and the two
  // recipients. A(2) is in those and in "own other devices only", which makes four. A refused send
  // that queued for even some of its targets would raise these counts.
  EXPECT_EQ(srv->queue("bob", B(1)).size(), 3u) << "only the accepted sends were queued";
  EXPECT_EQ(srv->queue("alice", A(2)).size(), 4u);
}

// Each row breaks one field of a send that is otherwise accepted, so the code it gets back can be
// put down to that field.
TEST_F(Messaging, MalformedSends) {
  auto s = session(*alice, *alice->devices[0]);
  // The exact set for a send from A(1) to bob. Were it incomplete, rows could fail with a device
  // mismatch and never reach the check they are about.
  const std::vector<Ref> good = {{"bob", B(1)}, {"bob", B(2)}, {"alice", A(2)}};
  struct Row {
    const char* name;
    std::function<void(wire::Send&)> spoil;
    const char* want;
  };
  // The last two rows pin the limit from both sides: 1048576 bytes pass and 1048577 do not. Some
  // rows spoil the first target and others the second, so a check of the first target alone would
  // not be enough.
  std::vector<Row> rows = {
      {"empty msg_id", [](wire::Send& m) { m.clear_msg_id(); }, "ERR_BAD_REQUEST"},
      {"group envelope type", [](wire::Send& m) { m.mutable_targets(0)->set_type(wire::ENVELOPE_GROUP); },
       "ERR_BAD_REQUEST"},
      {"unspecified envelope type", [](wire::Send& m) { m.mutable_targets(0)->set_type(wire::ENVELOPE_UNSPECIFIED); },
       "ERR_BAD_REQUEST"},
      {"empty ciphertext", [](wire::Send& m) { m.mutable_targets(1)->clear_ciphertext(); }, "ERR_BAD_REQUEST"},
      {"ciphertext over 1 MiB",
       [](wire::Send& m) { m.mutable_targets(1)->set_ciphertext(std::string((1u << 20) + 1, 'c')); },
       "ERR_PAYLOAD_TOO_LARGE"},
      {"ciphertext of exactly 1 MiB",
       [](wire::Send& m) { m.mutable_targets(1)->set_ciphertext(std::string(1u << 20, 'c')); }, "ERR_OK"},
  };
  for (const auto& row : rows) {
    // Built anew for each row, since spoil changes the request in place and the damage would
    // otherwise pile up.
    wire::Request req = sendReq(std::string("x-") + row.name, {"bob"}, good);
    row.spoil(*req.mutable_send());
    EXPECT_EQ(codeOf(s->call(req)), row.want) << row.name;
  }
}

// A single send goes to one device and names no recipients. The device lists are not compared, so
// leaving out B(1) or the sender's other device is no mismatch, and a target that is revoked or
// unknown is simply not found.
TEST_F(Messaging, SingleSends) {
  auto s = session(*alice, *alice->devices[0]);
  struct Row {
    const char* name;
    std::vector<std::string> recipients;
    std::vector<Ref> targets;
    const char* want;
  };
  std::vector<Row> rows = {
      {"one peer device", {}, {{"bob", B(2)}}, "ERR_OK"},
      {"own other device", {}, {{"alice", A(2)}}, "ERR_OK"},
      {"a revoked device", {}, {{"bob", B(3)}}, "ERR_NOT_FOUND"},
      {"an unknown device", {}, {{"bob", "0123456789abcdef0123456789abcdef"}}, "ERR_NOT_FOUND"},
      {"an unknown account", {}, {{"nobody", B(1)}}, "ERR_NOT_FOUND"},
      {"two targets", {}, {{"bob", B(1)}, {"bob", B(2)}}, "ERR_BAD_REQUEST"},
      {"with recipients", {"bob"}, {{"bob", B(1)}}, "ERR_BAD_REQUEST"},
  };
  int n = 0;
  for (const auto& row : rows)
    EXPECT_EQ(codeOf(s->call(sendReq("s" + std::to_string(++n), row.recipients, row.targets, true))), row.want)
        << row.name;
  // B(2) is named in two rows, but the one with two targets is refused, so one envelope remains.
  // B(1) appears in refused rows only, and its queue must therefore stay empty.
  EXPECT_EQ(srv->queue("bob", B(2)).size(), 1u);
  EXPECT_TRUE(srv->queue("bob", B(1)).empty());
}

TEST_F(Messaging, RevocationTheServerHasNotHeardOf) {
  // Bob's client keeps a local revocation of B2 although the server still lists the device: its fan-out
  // leaves B2 out and is refused until the revocation reaches the server.
  auto s = session(*bob, *bob->devices[0]);
  // The sender is B(1) and B(3) was revoked in SetUp, so B(2) is the one device missing from this
  // set. Once it is revoked too, the same set is exact.
  const std::vector<Ref> withoutB2 = {{"alice", A(1)}, {"alice", A(2)}};
  // Repeats the same msg_id to show that a refused send leaves nothing behind that would let a
  // later try through, or block the one after the revocation.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(codeOf(s->call(sendReq("r1", {"alice"}, withoutB2))), "ERR_DEVICE_MISMATCH");
  ASSERT_EQ(codeOf(s->call(revokeReq(*bob, B(2), unixNow()))), "ERR_OK");
  EXPECT_EQ(codeOf(s->call(sendReq("r1", {"alice"}, withoutB2))), "ERR_OK");
}

// Carol is not connected while the first five messages are sent, so they wait in her queue and her
// first session has to bring them. Later sessions show what acknowledgements took out of that
// queue.
TEST_F(Messaging, DeliveryIsOrderedAndAtLeastOnce) {
  auto a = session(*alice, *alice->devices[0]);
  const std::vector<Ref> targets = {{"carol", C(1)}, {"alice", A(2)}};
  // unixNow() counts seconds and server_ts milliseconds, hence the factor of 1000.
  const int64_t before = unixNow() * 1000;
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(codeOf(a->call(sendReq("m" + std::to_string(i), {"carol"}, targets))), "ERR_OK");

  // Everything queued arrives in order at authentication, with the sender and the server's time.
  auto c = session(*carol, *carol->devices[0]);
  const std::vector<wire::Envelope> envs = envelopes(*c, 5);
  // An assertion, because the loop below indexes envs up to 4 and must not run on a shorter list.
  ASSERT_EQ(envs.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(envs[i].msg_id(), "m" + std::to_string(i + 1));
    EXPECT_EQ(envs[i].from_user(), "alice");
    EXPECT_EQ(envs[i].from_device(), A(1));
    EXPECT_EQ(envs[i].type(), wire::ENVELOPE_RATCHET);
    EXPECT_EQ(envs[i].group_id(), "");
    // The text differs for each message and target, so an envelope handed to the wrong device
    // would be noticed here.
    EXPECT_EQ(envs[i].ciphertext(), "ct:m" + std::to_string(i + 1) + ":carol/" + C(1));
    // The second of slack on either side covers the fraction that whole seconds lose: a server
    // time of 5999 ms may be compared with a clock that reads 5, and 5000 + 1000 still lets it
    // pass.
    EXPECT_GE(envs[i].server_ts(), before - 1000);
    EXPECT_LE(envs[i].server_ts(), unixNow() * 1000 + 1000);
  }

  // Acknowledged ones never come again; the others do, in order, at the next authentication.
  EXPECT_EQ(codeOf(c->call(ackReq("m2"))), "ERR_OK");
  EXPECT_EQ(codeOf(c->call(ackReq("m4"))), "ERR_OK");
  // Acknowledging an id that is not queued succeeds, so a client may repeat an acknowledgement
  // without handling an error.
  EXPECT_EQ(codeOf(c->call(ackReq("never-sent"))), "ERR_OK");
  EXPECT_TRUE(delivered(*c, 0).empty()) << "nothing is pushed twice on one connection";
  // The new session is set up before the assignment drops the old one, so for a moment the device
  // has two connections.
  c = session(*carol, *carol->devices[0]);
  EXPECT_EQ(delivered(*c, 3), (std::vector<std::string>{"m1", "m3", "m5"}));

  // A new message reaches a connected device at once, exactly once.
  ASSERT_EQ(codeOf(a->call(sendReq("m6", {"carol"}, targets))), "ERR_OK");
  EXPECT_EQ(delivered(*c, 1), std::vector<std::string>{"m6"});
  // One acknowledgement may list several.
  auto many = ackReq("m1");
  for (auto id : {"m3", "m5", "m6"}) many.mutable_ack()->add_msg_ids(id);
  EXPECT_EQ(codeOf(c->call(many)), "ERR_OK");
  c = session(*carol, *carol->devices[0]);
  // m2 and m4 were acknowledged on the first connection and the other four just now, so nothing is
  // left to push.
  EXPECT_TRUE(delivered(*c, 0).empty());

  // Acknowledgements are per device: alice's other device still holds all six.
  EXPECT_EQ(srv->queue("alice", A(2)).size(), 6u);
  auto a2 = session(*alice, *alice->devices[1]);
  EXPECT_EQ(delivered(*a2, 6), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
}

// A long queue goes out in pieces: at most a window of envelopes pushed and not acknowledged, the next ones as
// acknowledgements make room, in queue order; a new message waits behind what was queued before it, and
// whatever stays unacknowledged comes again at the next authentication.
TEST_F(Messaging, LongQueueIsPushedAsAcknowledgementsMakeRoom) {
  Options o = options();
  o.pushWindow = 3;
  // Must come before the sessions are opened, since they have to connect to the server that runs
  // with the small window.
  start(std::move(o));
  auto a = session(*alice, *alice->devices[0]);
  const std::vector<Ref> targets = {{"carol", C(1)}, {"alice", A(2)}};
  for (int i = 1; i <= 7; ++i)
    ASSERT_EQ(codeOf(a->call(sendReq("m" + std::to_string(i), {"carol"}, targets))), "ERR_OK");

  auto c = session(*carol, *carol->devices[0]);
  // Seven are queued and the window is 3, so m4 to m7 stay back although the device is connected.
  EXPECT_EQ(delivered(*c, 3), (std::vector<std::string>{"m1", "m2", "m3"}));
  // One not pushed yet is taken from the queue without making room.
  EXPECT_EQ(codeOf(c->call(ackReq("m5"))), "ERR_OK");
  // m5 was still waiting, so m1, m2 and m3 fill the window as before. Counting any acknowledgement
  // as a free place would push m4 here.
  EXPECT_TRUE(delivered(*c, 0).empty());
  EXPECT_EQ(codeOf(c->call(ackReq("m2"))), "ERR_OK");
  // m2 leaves the window, m1 and m3 remain, and the one free place goes to the oldest waiting
  // message.
  EXPECT_EQ(delivered(*c, 1), std::vector<std::string>{"m4"});
  auto two = ackReq("m1");
  two.mutable_ack()->add_msg_ids("m3");
  EXPECT_EQ(codeOf(c->call(two)), "ERR_OK");
  // Only m4 is left in the window, so there is room for two. m5 is skipped because its early
  // acknowledgement already took it out of the queue.
  EXPECT_EQ(delivered(*c, 2), (std::vector<std::string>{"m6", "m7"}));

  ASSERT_EQ(codeOf(a->call(sendReq("m8", {"carol"}, targets))), "ERR_OK");
  EXPECT_TRUE(delivered(*c, 0).empty()) << "the window is full";
  EXPECT_EQ(codeOf(c->call(ackReq("never-sent"))), "ERR_OK");
  // The window holds m4, m6 and m7. An unknown id frees none of these places, so m8 keeps waiting
  // until m6 is acknowledged.
  EXPECT_TRUE(delivered(*c, 0).empty());
  EXPECT_EQ(codeOf(c->call(ackReq("m6"))), "ERR_OK");
  EXPECT_EQ(delivered(*c, 1), std::vector<std::string>{"m8"});

  c = session(*carol, *carol->devices[0]);
  // The queue is down to the three that were pushed and not acknowledged. A new connection starts
  // with an empty window, so they all fit at once.
  EXPECT_EQ(delivered(*c, 3), (std::vector<std::string>{"m4", "m7", "m8"}));
  // The window is the connection's: alice's other device gets its own first three.
  auto a2 = session(*alice, *alice->devices[1]);
  EXPECT_EQ(delivered(*a2, 3), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// The server does not drop a send because its msg_id was seen before: both copies are queued and
// pushed, and telling them apart is left to the receiver. An acknowledgement goes by msg_id and so
// removes both.
TEST_F(Messaging, RepeatedSendIsDeliveredAgain) {
  auto a = session(*alice, *alice->devices[0]);
  auto c = session(*carol, *carol->devices[0]);
  const std::vector<Ref> targets = {{"carol", C(1)}, {"alice", A(2)}};
  ASSERT_EQ(codeOf(a->call(sendReq("dup", {"carol"}, targets))), "ERR_OK");
  ASSERT_EQ(codeOf(a->call(sendReq("dup", {"carol"}, targets))), "ERR_OK");
  EXPECT_EQ(delivered(*c, 2), (std::vector<std::string>{"dup", "dup"}));
  EXPECT_EQ(srv->queueLength("carol", C(1)), 2u) << "each send queued";
  ASSERT_EQ(codeOf(c->call(ackReq("dup"))), "ERR_OK");
  EXPECT_TRUE(srv->queue("carol", C(1)).empty()) << "one ack takes every copy";
  EXPECT_EQ(srv->queueLength("carol", C(1)), 0u);
  // Carol's acknowledgement touches her own device's queue alone, so alice's other device still
  // holds its two copies.
  EXPECT_EQ(srv->queueLength("alice", A(2)), 2u);
  // An unknown account counts as an empty queue and not as an error.
  EXPECT_EQ(srv->queueLength("nobody", C(1)), 0u);
}

TEST_F(Messaging, ManySendersOneReceiverKeepsEachSendersOrder) {
  auto a1 = session(*alice, *alice->devices[0]);
  auto b1 = session(*bob, *bob->devices[0]);
  auto c = session(*carol, *carol->devices[0]);
  // send() does not wait for the replies, so requests of both senders are under way together. How
  // a and b messages mix is left open; what must hold is the order within each sender.
  for (int i = 0; i < 20; ++i) {
    a1->send(sendReq("a" + std::to_string(i), {"carol"}, {{"carol", C(1)}, {"alice", A(2)}}));
    b1->send(sendReq("b" + std::to_string(i), {"carol"}, {{"carol", C(1)}, {"bob", B(2)}}));
  }
  std::vector<std::string> got;
  // 20 messages from each sender. None is acknowledged while reading, so the default push window
  // has to be at least 40, or the later pushes would never come.
  for (int i = 0; i < 40; ++i) {
    auto p = c->nextPush();
    ASSERT_TRUE(p) << p.error().text();
    got.push_back(p->deliver().msg_id());
  }
  std::vector<std::string> fromA, fromB;
  for (const auto& id : got) (id[0] == 'a' ? fromA : fromB).push_back(id);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fromA[i], "a" + std::to_string(i));
    EXPECT_EQ(fromB[i], "b" + std::to_string(i));
  }
  // The live order is the queue's order.
  std::vector<std::string> queued;
  for (const auto& e : srv->queue("carol", C(1))) queued.push_back(e.msg_id());
  // With nothing acknowledged, the queue still holds every message, so it can be compared with the
  // pushes one by one.
  EXPECT_EQ(queued, got);
}

// ---- groups ----

const std::string kGroup = "g-0123456789abcdef0123456789abcdef";

// Builds a signed create or update, with Op choosing which. The signature covers the same group
// id, members and version that go into the message, while word is only signed and not sent. A test
// can thus sign for one operation and send the other.
template <class Op>
wire::Request groupReq(const TestDevice& d, const std::string& gid, std::vector<std::string> members, uint64_t version,
                       const char* word) {
  wire::Request r;
  Op* m;
  // Has to be if constexpr: the two calls return different pointer types, and a plain if would
  // need both to fit m.
  if constexpr (std::is_same_v<Op, wire::GroupCreate>)
    m = r.mutable_group_create();
  else
    m = r.mutable_group_update();
  m->set_group_id(gid);
  for (const auto& name : members) m->add_members(name);
  m->set_version(version);
  m->set_sig(str(sig::Sign(d.signPriv, labels::kGroupOp, {gid, word, sig::MembersHash(members), sig::U64(version)})));
  return r;
}

// The defaults make a valid first version. The rule tests override version or word to get a
// request that is wrong in that one respect.
wire::Request createReq(const TestDevice& d, const std::string& gid, std::vector<std::string> members,
                        uint64_t version = 1, const char* word = "create") {
  return groupReq<wire::GroupCreate>(d, gid, std::move(members), version, word);
}

wire::Request updateReq(const TestDevice& d, const std::string& gid, std::vector<std::string> members, uint64_t version,
                        const char* word = "update") {
  return groupReq<wire::GroupUpdate>(d, gid, std::move(members), version, word);
}

wire::Request getGroupReq(const std::string& gid) {
  wire::Request r;
  r.mutable_get_group()->set_group_id(gid);
  return r;
}

// Carries neither version nor signature, unlike create and update, so the new version has to come
// from the server.
wire::Request leaveReq(const std::string& gid) {
  wire::Request r;
  r.mutable_group_leave()->set_group_id(gid);
  return r;
}

// Names no targets and holds one ciphertext for the whole group; finding the member devices is the
// server's part.
wire::Request groupSendReq(const std::string& gid, const std::string& msgId) {
  wire::Request r;
  r.mutable_group_send()->set_group_id(gid);
  r.mutable_group_send()->set_msg_id(msgId);
  r.mutable_group_send()->set_ciphertext("sk:" + msgId);
  return r;
}

TEST_F(Messaging, GroupCreateRules) {
  const TestDevice& a1 = *alice->devices[0];
  const TestDevice& a2 = *alice->devices[1];
  auto s = session(*alice, a1);
  // alice and user100 to user149 make 51. Starting at 100 keeps the numbers at three digits, so
  // the names are sorted as text too and the row cannot fail for its order.
  std::vector<std::string> many = {"alice"};  // and 50 more, sorted
  for (int i = 0; i < 50; ++i) many.push_back("user" + std::to_string(100 + i));

  struct Row {
    const char* name;
    wire::Request req;
    const char* want;
  };
  // The rows run in order against one server. Most refused ones use kGroup as well, so "good" also
  // proves that they did not claim the id, and "id in use" needs "good" before it. The 51 members
  // mostly have no account, yet the row wants ERR_GROUP_FULL, so the size is checked before the
  // names are looked up.
  std::vector<Row> rows = {
      {"bad group id", createReq(a1, "g-XYZ", {"alice", "bob"}), "ERR_BAD_REQUEST"},
      {"unsorted", createReq(a1, kGroup, {"bob", "alice"}), "ERR_BAD_REQUEST"},
      {"repeated member", createReq(a1, kGroup, {"alice", "bob", "bob"}), "ERR_BAD_REQUEST"},
      {"without the creator", createReq(a1, kGroup, {"bob", "carol"}), "ERR_BAD_REQUEST"},
      {"one member", createReq(a1, kGroup, {"alice"}), "ERR_BAD_REQUEST"},
      {"51 members", createReq(a1, kGroup, many), "ERR_GROUP_FULL"},
      {"unknown member", createReq(a1, kGroup, {"alice", "nobody"}), "ERR_NOT_FOUND"},
      {"version 2", createReq(a1, kGroup, {"alice", "bob"}, 2), "ERR_BAD_REQUEST"},
      {"signed as an update", createReq(a1, kGroup, {"alice", "bob"}, 1, "update"), "ERR_INVALID_SIGNATURE"},
      {"signed by another device", createReq(a2, kGroup, {"alice", "bob"}), "ERR_INVALID_SIGNATURE"},
      {"good", createReq(a1, kGroup, {"alice", "bob", "carol"}), "ERR_OK"},
      {"id in use", createReq(a1, kGroup, {"alice", "bob"}), "ERR_BAD_REQUEST"},
  };
  for (auto& row : rows) EXPECT_EQ(codeOf(s->call(row.req)), row.want) << row.name;

  auto g = s->call(getGroupReq(kGroup));
  ASSERT_EQ(codeOf(g), "ERR_OK");
  EXPECT_EQ(g->group_info().creator(), "alice");
  EXPECT_EQ(g->group_info().version(), 1u);
  EXPECT_EQ(std::vector<std::string>(g->group_info().members().begin(), g->group_info().members().end()),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  // The group keeps which operation was signed and by which device, here the one whose session
  // sent the create.
  EXPECT_EQ(g->group_info().signed_op(), "create");
  EXPECT_EQ(g->group_info().signer_device(), a1.id);
}

// Follows one group through create, update and leave, at versions 1, 2 and 3. Pushes collect on
// each client until they are read, so a client has to be emptied at every step or a later exact
// comparison would see an old version first.
TEST_F(Messaging, GroupMembershipChangesAndPushes) {
  auto dave = account("dave");
  auto a1 = session(*alice, *alice->devices[0]);
  auto a2 = session(*alice, *alice->devices[1]);
  auto b1 = session(*bob, *bob->devices[0]);
  auto b2 = session(*bob, *bob->devices[1]);
  auto c1 = session(*carol, *carol->devices[0]);
  auto d1 = session(*dave, *dave->devices[0]);
  // The first devices of alice and bob heard of their second ones coming online.
  for (auto [w, heard] : std::vector<std::pair<WireClient*, size_t>>{
           {a1.get(), 1}, {a2.get(), 0}, {b1.get(), 1}, {b2.get(), 0}, {c1.get(), 0}, {d1.get(), 0}})
    pushes(*w, heard);

  ASSERT_EQ(codeOf(a1->call(createReq(*alice->devices[0], kGroup, {"alice", "bob", "carol"}))), "ERR_OK");
  const std::string v1 = "group_members_changed:" + kGroup + ":1";
  EXPECT_TRUE(pushes(*a1, 0).empty()) << "the sending device knows already";
  EXPECT_EQ(pushes(*a2, 1), std::vector<std::string>{v1});
  EXPECT_EQ(pushes(*b1, 1), std::vector<std::string>{v1});
  EXPECT_EQ(pushes(*c1, 1), std::vector<std::string>{v1});
  EXPECT_TRUE(pushes(*d1, 0).empty());
  // Read only to clear version 1 from this client before the later steps.
  pushes(*b2, 1);

  // Only the creator updates, one version at a time.
  EXPECT_EQ(codeOf(b1->call(updateReq(*bob->devices[0], kGroup, {"alice", "bob"}, 2))), "ERR_NOT_GROUP_CREATOR");
  // The group is at version 1, so the next one must be 2. Skipping to 3 is refused even from the
  // creator, and the valid update below can still use 2.
  EXPECT_EQ(codeOf(a1->call(updateReq(*alice->devices[0], kGroup, {"alice", "bob", "dave"}, 3))), "ERR_BAD_REQUEST");
  EXPECT_EQ(codeOf(a1->call(updateReq(*alice->devices[0], "g-00000000000000000000000000000000", {"alice", "bob"}, 2))),
            "ERR_NOT_FOUND");
  // Takes carol out and dave in with one update. Those told are the old and the new members
  // together, which is why both of them expect a push.
  ASSERT_EQ(codeOf(a1->call(updateReq(*alice->devices[0], kGroup, {"alice", "bob", "dave"}, 2))), "ERR_OK");
  const std::string v2 = "group_members_changed:" + kGroup + ":2";
  EXPECT_EQ(pushes(*c1, 1), std::vector<std::string>{v2}) << "a removed member hears it";
  EXPECT_EQ(pushes(*d1, 1), std::vector<std::string>{v2}) << "an added member hears it";
  EXPECT_EQ(pushes(*b1, 1), std::vector<std::string>{v2});
  auto g = d1->call(getGroupReq(kGroup));
  ASSERT_EQ(codeOf(g), "ERR_OK");
  EXPECT_EQ(std::vector<std::string>(g->group_info().members().begin(), g->group_info().members().end()),
            (std::vector<std::string>{"alice", "bob", "dave"}));
  EXPECT_EQ(codeOf(c1->call(getGroupReq(kGroup))), "ERR_NOT_GROUP_MEMBER");
  // An existing group tells an outsider that it is not a member, while an unknown id is not found.
  EXPECT_EQ(codeOf(c1->call(getGroupReq("g-00000000000000000000000000000000"))), "ERR_NOT_FOUND");

  // Leaving: the others and the leaver's other devices hear it; leaving again counts as not a member.
  pushes(*a2, 1);
  // Clears version 2, so that the check after the leave finds version 3 alone.
  pushes(*b2, 1);
  ASSERT_EQ(codeOf(b1->call(leaveReq(kGroup))), "ERR_OK");
  const std::string v3 = "group_members_changed:" + kGroup + ":3";
  EXPECT_EQ(pushes(*a1, 1), std::vector<std::string>{v3});
  EXPECT_EQ(pushes(*d1, 1), std::vector<std::string>{v3});
  EXPECT_EQ(pushes(*b2, 1), std::vector<std::string>{v3});
  EXPECT_TRUE(pushes(*b1, 0).empty());
  EXPECT_EQ(codeOf(b1->call(leaveReq(kGroup))), "ERR_NOT_GROUP_MEMBER");
  // Here an unknown group gives the same code as not being a member, unlike getGroupReq, which
  // reports it as not found.
  EXPECT_EQ(codeOf(b1->call(leaveReq("g-00000000000000000000000000000000"))), "ERR_NOT_GROUP_MEMBER");
  EXPECT_EQ(codeOf(b1->call(getGroupReq(kGroup))), "ERR_NOT_GROUP_MEMBER");
  // The refused updates and repeated leaves did not count: one create, one update and one leave
  // give 3.
  EXPECT_EQ(srv->group(kGroup)->version(), 3u);
}

// Alice and bob are the members and carol is an outsider with an account. One accepted send must
// reach A(2), B(1) and B(2), but neither the sending device nor bob's revoked one.
TEST_F(Messaging, GroupSendReachesEveryMemberDeviceButTheSender) {
  auto a1 = session(*alice, *alice->devices[0]);
  auto c1 = session(*carol, *carol->devices[0]);
  ASSERT_EQ(codeOf(a1->call(createReq(*alice->devices[0], kGroup, {"alice", "bob"}))), "ERR_OK");

  EXPECT_EQ(codeOf(c1->call(groupSendReq(kGroup, "x"))), "ERR_NOT_GROUP_MEMBER");
  EXPECT_EQ(codeOf(c1->call(groupSendReq("g-00000000000000000000000000000000", "x"))), "ERR_NOT_FOUND");
  // Copies of a valid request with just the ciphertext changed, so the codes below come from its
  // size: zero bytes, then one more than 1 MiB.
  wire::Request empty = groupSendReq(kGroup, "x");
  empty.mutable_group_send()->clear_ciphertext();
  EXPECT_EQ(codeOf(a1->call(empty)), "ERR_BAD_REQUEST");
  wire::Request big = groupSendReq(kGroup, "x");
  big.mutable_group_send()->set_ciphertext(std::string((1u << 20) + 1, 's'));
  EXPECT_EQ(codeOf(a1->call(big)), "ERR_PAYLOAD_TOO_LARGE");

  ASSERT_EQ(codeOf(a1->call(groupSendReq(kGroup, "g1"))), "ERR_OK");
  EXPECT_TRUE(srv->queue("alice", A(1)).empty());
  for (auto [user, dev] : std::vector<Ref>{{"alice", A(2)}, {"bob", B(1)}, {"bob", B(2)}}) {
    auto q = srv->queue(user, dev);
    // Exactly one envelope, which also shows that the refused sends above queued nothing for any
    // of these devices.
    ASSERT_EQ(q.size(), 1u) << user << "/" << dev;
    EXPECT_EQ(q[0].type(), wire::ENVELOPE_GROUP);
    EXPECT_EQ(q[0].group_id(), kGroup);
    EXPECT_EQ(q[0].from_user(), "alice");
    EXPECT_EQ(q[0].from_device(), A(1));
    EXPECT_EQ(q[0].ciphertext(), "sk:g1");
  }
  EXPECT_TRUE(srv->queue("bob", B(3)).empty()) << "revoked devices get nothing";
  // B(2) was not connected when the message was sent, so this one comes out of its queue at
  // authentication, just as a pairwise message would.
  auto b2 = session(*bob, *bob->devices[1]);
  EXPECT_EQ(delivered(*b2, 1), std::vector<std::string>{"g1"});
}

}  // namespace
}  // namespace quorl::testserver
