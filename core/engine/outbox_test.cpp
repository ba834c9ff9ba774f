// The outbox: padding with the message id, item JSON, the failure table, fan-out targets and their order, the
// retry schedule, the "still retrying" and "dropped" events, and how a sent row leaves the outbox.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/cryptox/cryptox.h"
#include "core/engine/engine_testing.h"
#include "core/store/testing.h"

namespace quorl::engine {
namespace {

using std::chrono::milliseconds;
using test::bg;
using test::Dev;
using test::t0;

// ---- padding, ids, classification, texts ----

TEST(Padding, AppendsMsgIdAndPadsToBlocks) {
  // At 36 characters the id adds 39 bytes to the content: a two-byte field tag, one length byte
  // and the text. The marker byte 0x80 follows, then zeros up to a multiple of 256, so content of
  // 0 bytes has its marker at index 39 and comes to 256 bytes.
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  struct Case {
    size_t contentSize;
    size_t padded;
  } cases[] = {
      {254, 512},  // 254 + 2 + 1 + 36 = 293 bytes
      {217, 512},  // exactly 256 bytes: a whole block of padding more
      {0, 256},
  };
  for (const auto& c : cases) {
    content::Content k;
    // The two-byte length holds only for strings of 128 to 16383 bytes: 254 - 3 = 251 and 217 - 3
    // = 214 both qualify. A new case with a shorter string would miss its size and stop at the
    // size check below.
    if (c.contentSize) k.set_conv_id(std::string(c.contentSize - 3, 'x'));  // tag + 2-byte length
    std::string ser = k.SerializeAsString();
    ASSERT_EQ(ser.size(), c.contentSize);
    auto padded = padWithMsgID(bytes(ser), id);
    ASSERT_EQ(padded.size(), c.padded) << c.contentSize;
    // Index of the marker byte. For 217 it is 217 + 39 = 256, the first byte of the second block,
    // because the marker is added even when the data already fills a block.
    const size_t b = c.contentSize + 2 + 1 + id.size();
    EXPECT_EQ(padded[b], 0x80);
    EXPECT_TRUE(std::all_of(padded.data() + b + 1, padded.data() + padded.size(), [](uint8_t v) { return v == 0; }));
    // Unpad has to cut exactly at the marker: a zero left behind would be read as an invalid field
    // tag, and the parse below would fail.
    auto plain = cryptox::Unpad(padded.span());
    ASSERT_TRUE(plain);
    content::Content back;
    ASSERT_TRUE(back.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
    EXPECT_EQ(back.msg_id(), id);
  }
}

// Protobuf lets the last value of a singular field win when it occurs twice. Since the id is
// appended after the serialized content, an id already inside the content cannot replace it.
TEST(Padding, AppendedIdWinsOverOneInsideTheContent) {
  content::Content k;
  k.set_msg_id("forged");
  k.mutable_text()->set_body("hi");
  auto padded = padWithMsgID(bytes(k.SerializeAsString()), "the-real-id");
  auto plain = cryptox::Unpad(padded.span());
  ASSERT_TRUE(plain);
  content::Content back;
  ASSERT_TRUE(back.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
  EXPECT_EQ(back.msg_id(), "the-real-id");
}

// The first 48 bits are the milliseconds and the ten given bytes fill the rest, apart from the
// version and variant bits. With all bits set those two groups read 7fff and bfff, with none set
// 7000 and 8000, so the two inputs together show which bits are fixed.
TEST(MessageIds, AreTimeOrderedVersion7) {
  std::array<uint8_t, 10> r;
  r.fill(0xff);
  std::string id = uuidV7(0x0189'0a5d'ac96, r);
  EXPECT_EQ(id, "01890a5d-ac96-7fff-bfff-ffffffffffff");
  r.fill(0);
  EXPECT_EQ(uuidV7(1, r), "00000000-0001-7000-8000-000000000000");
  // The time leads in fixed-width hex, so plain string comparison sorts ids by millisecond. Within
  // one millisecond the order is down to the given bytes.
  EXPECT_LT(uuidV7(1000, r), uuidV7(1001, r));
}

// Builds the error through the same Check that turns a response into an error, so the table tests
// the form that permanent() sees in use. The code must be a failure, since a response without one
// has no error to take.
Error serverErr(wire::ErrorCode code) {
  wire::Response r;
  r.set_error(code);
  return transport::Check(r).error();
}

// The answer decides what a flush does with the row at the head: a permanent error drops it, a
// transient one keeps it for the retry timer while the rows behind it wait. uploadUnconfirmedOPKs
// asks the same question, and on a permanent refusal records the keys as confirmed so that they
// are not offered again. Moving a code from one side to the other changes both.
TEST(Classification, PermanentAndTransientFailures) {
  struct Case {
    const char* name;
    Error err;
    bool permanent;
  } cases[] = {
      {"not group member", serverErr(wire::ERR_NOT_GROUP_MEMBER), true},
      {"group full", serverErr(wire::ERR_GROUP_FULL), true},
      {"invalid signature", serverErr(wire::ERR_INVALID_SIGNATURE), true},
      {"payload too large", serverErr(wire::ERR_PAYLOAD_TOO_LARGE), true},
      {"not found", serverErr(wire::ERR_NOT_FOUND), true},
      {"bad request", serverErr(wire::ERR_BAD_REQUEST), true},
      {"rate limited", serverErr(wire::ERR_RATE_LIMITED), false},
      {"internal", serverErr(wire::ERR_INTERNAL), false},
      {"device mismatch", serverErr(wire::ERR_DEVICE_MISMATCH), false},
      {"not group creator", serverErr(wire::ERR_NOT_GROUP_CREATOR), false},
      // A server code decides even when the error also wraps a permanent condition.
      {"server code wins", base::errorf("%w: %w", Error(ErrPermanentSendFailure), serverErr(wire::ERR_INTERNAL)),
       false},
      {"permanent send failure", base::errorf("%w: x", Error(ErrPermanentSendFailure)), true},
      {"unknown device", ErrUnknownDevice, true},
      {"identity changed", base::errorf("bob: %w", Error(store::ErrPinnedIdentityMismatch)), true},
      {"offline", offline(), false},
      {"closed", transport::connectionClosed(), false},
      {"deadline", base::ErrDeadlineExceeded, false},
      {"list changing", ErrDeviceListChanging, false},
      {"forbidden", base::ErrForbidden, false},
      {"no session", Error::msg("engine: no session for bob/x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(permanent(c.err), c.permanent) << c.name;
}

TEST(Texts, StuckAndDropMessages) {
  // The fields are set by position: kind, message id, recipients, user, device, group, content.
  // Which of the middle four are filled depends on the kind, and the texts below name the target
  // from those.
  OutboxItem fanout{OutboxKind::Fanout, "m1", {"bob", "carol"}, "", "", "", {}};
  OutboxItem single{OutboxKind::Single, "m2", {}, "bob", "d1", "", {}};
  OutboxItem group{OutboxKind::Group, "m3", {}, "", "", "g-1", {}};
  OutboxItem attach{OutboxKind::Attach, "m4", {"bob"}, "", "", "", {}};
  EXPECT_EQ(stuckMessage(5, fanout), "message m1 to [bob carol] failed 5 times; still retrying");
  EXPECT_EQ(dropMessage(fanout), "message m1 to [bob carol] could not be sent and was dropped");
  EXPECT_EQ(stuckMessage(5, single), "control message m2 to bob/d1 failed 5 times; still retrying");
  EXPECT_EQ(dropMessage(group), "message m3 to group g-1 could not be sent and was dropped");
  EXPECT_EQ(dropMessage(attach), "attachment m4 could not be sent and was dropped");
}

TEST(OutboxItems, JsonRoundTripInFixedKeyOrder) {
  OutboxItem it{OutboxKind::Single, "m1", {}, "bob", "d1", "", base::SecretBytes(base::bytesOf("\x01\x02"))};
  auto json = marshalItem(it);
  ASSERT_TRUE(json);
  // Empty fields are left out, here the recipients and the group. The content is base64, so the
  // bytes 01 02 become AQI=.
  EXPECT_EQ(json->view(), R"({"kind":"single","msg_id":"m1","user":"bob","device":"d1","content":"AQI="})");
  auto back = parseItem(json->span());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->kind, OutboxKind::Single);
  EXPECT_EQ(back->user, "bob");
  EXPECT_EQ(back->device, "d1");
  EXPECT_EQ(str(back->content.span()), "\x01\x02");
  // In turn: not an object, no id or content, an unknown kind, content that is not base64,
  // recipients given as a string instead of a list, and no JSON at all. Each has to fail as a
  // whole rather than yield a half-filled item.
  for (const char* bad : {"[]", R"({"kind":"fanout"})", R"({"kind":"weird","msg_id":"m","content":"AQI="})",
                          R"({"kind":"fanout","msg_id":"m","content":"!!"})",
                          R"({"kind":"fanout","msg_id":"m","content":"AQI=","recipients":"bob"})", "not json"}) {
    EXPECT_FALSE(parseItem(base::bytesOf(bad))) << bad;
  }
}

TEST(OutboxItems, KindsKeepTheirStoredNames) {
  // Rows already queued by earlier versions carry these names: they must keep reading back as the same kind.
  const std::pair<OutboxKind, std::string_view> cases[] = {
      {OutboxKind::Fanout, "fanout"},
      {OutboxKind::Single, "single"},
      {OutboxKind::Group, "group"},
      {OutboxKind::Attach, "attach"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outboxKindName(kind), name);
    auto back = outboxKindFromName(name);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, kind);
  }
  // Names match exactly, upper and lower case included, and the empty name is no default for any
  // kind. The error is ErrBadJson, so an unknown kind reads as a row that cannot be parsed.
  for (std::string_view unknown : {"", "Fanout", "carrier-pigeon"}) {
    auto back = outboxKindFromName(unknown);
    ASSERT_FALSE(back) << unknown;
    EXPECT_TRUE(back.error().is(base::ErrBadJson));
  }
}

// ---- fan-out ----

class OutboxTest : public ::testing::Test {
 protected:
  // The devices in the tests are locals that work against this hub, so they are destroyed before
  // it. A second device of an account is made with sameAccount, which gives it the same identity.
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
};

TEST_F(OutboxTest, FanoutTargetsEveryOtherDeviceInOrder) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  // SendText refuses a user with whom there is no conversation, so the direct conversation has to
  // exist before the first text.
  alice.startDirect("bob");
  auto m = alice.send("bob", "hello");
  alice.peer().flush(bg());

  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 1u);
  const auto& s = sends[0].send();
  EXPECT_EQ(s.msg_id(), m.id);
  EXPECT_FALSE(s.single());
  ASSERT_EQ(s.recipients_size(), 1);  // the item's list unchanged: the own account is not added
  EXPECT_EQ(s.recipients(0), "bob");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : s.targets()) {
    got.emplace_back(t.username(), t.device_id());
    // No session exists yet with any of the three devices, so each envelope is of the prekey type,
    // which opens one.
    EXPECT_EQ(t.type(), wire::ENVELOPE_PREKEY);
  }
  // Users sorted, each user's devices in the directory's order; never the sending device.
  std::vector<std::pair<std::string, std::string>> want = {{"alice", alice2.id}, {"bob", bob.id}, {"bob", bob2.id}};
  // The recipient list names bob alone, yet the sender's other device is a target too: that is how
  // a second device of the same account gets a copy of what was sent.
  EXPECT_EQ(got, want);
  EXPECT_EQ(alice.outboxRows(), 0u);
  auto msgs = alice.messages("bob");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].status, store::MessageStatus::Sent);
  auto updated = alice.ofCase(apipb::Event::kMessageUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].message_updated().message().status(), apipb::STATUS_SENT);
}

TEST_F(OutboxTest, NoTargetsCountsAsSent) {
  Dev alice(hub, aliceAcct, t0());
  {
    // The account gets an identity key, so a conversation with bob can start, but no device. Alice
    // has no second device either, which leaves the target list completely empty.
    std::lock_guard lk(hub.mu_);
    hub.accounts["bob"].ik = bobAcct.Public();  // bob exists with no device at all
  }
  alice.startDirect("bob");
  alice.send("bob", "anyone?");
  alice.peer().flush(bg());
  // With nobody to address, no request is made, and the row is settled as if the send had
  // succeeded. Treated as a failure it would stay at the head and hold up later rows.
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_EQ(alice.messages("bob")[0].status, store::MessageStatus::Sent);
}

TEST_F(OutboxTest, SendTextOfflineWaitsThenSendsOnce) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  // The text is stored and queued without a connection. The flush then leaves the row alone and
  // arms no timer, because a retry could do nothing before onConnected, which flushes by itself.
  alice.net->connected = false;
  auto m = alice.send("bob", "later");
  EXPECT_EQ(m.status, store::MessageStatus::Sending);
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_FALSE(alice.peer().retryArmed());  // the next connection flushes
  alice.net->connected = true;
  alice.peer().onConnected(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 1u);
  EXPECT_EQ(bob.deliver(), 1u);
  ASSERT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(bob.messages("alice")[0].body, "later");
}

TEST_F(OutboxTest, TextLimits) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  std::string fourByte;
  // 4096 characters of four bytes make 16384 bytes, the same size as the longest accepted run of
  // 'a'. One byte more is refused.
  for (int i = 0; i < 4096; ++i) fourByte += "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{std::string(16384, 'a'), true}, {fourByte, true},       {std::string(16385, 'a'), false}, {"", false},
               {"bad \xc3\x28", false},         {"\xed\xa0\x80", false}};
  // The last two cases are invalid UTF-8: 0xc3 must be followed by a continuation byte, which 0x28
  // is not, and ed a0 80 encodes a surrogate, which UTF-8 forbids.
  for (const auto& c : cases) {
    auto m = alice.eng->SendText(bg(), "bob", c.text);
    EXPECT_EQ(bool(m), c.ok) << c.text.size();
    if (!m) {
      EXPECT_TRUE(m.error().is(base::ErrInvalidArgument));
    }
  }
  // Just the two accepted texts are queued; a refused one leaves no row behind.
  EXPECT_EQ(alice.outboxRows(), 2u);
  auto unknown = alice.eng->SendText(bg(), "carol", "hi");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(base::ErrInvalidArgument));
  EXPECT_EQ(unknown.error().text(), "invalid argument: unknown conversation");
}

TEST_F(OutboxTest, RetryScheduleAndStillRetryingEvent) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "stubborn");
  // Seven failures cover the whole schedule: the flush below uses up the first and the six rounds
  // of the loop the others.
  alice.net->fail(wire::Request::kSend, wire::ERR_RATE_LIMITED, 7);
  alice.take();

  alice.peer().flush(bg());
  for (int i = 1; i < 7; ++i) {
    // The timer does not flush by itself; it queues a job, and runJobs makes the attempt. Exactly
    // one of each per round shows that a failure arms one timer and not several.
    ASSERT_EQ(alice.timers->fire(), 1u);
    ASSERT_EQ(alice.peer().runJobs(bg()), 1u);
  }
  std::vector<milliseconds> want = {milliseconds(500),  milliseconds(1000),  milliseconds(2000), milliseconds(4000),
                                    milliseconds(8000), milliseconds(16000), milliseconds(30000)};
  auto armed = alice.timers->armed();
  // Delays of 60000 ms do not belong to this schedule. It doubles from 500 ms, and the seventh
  // step, which would be 32000 ms, is held at 30000.
  armed.erase(std::remove(armed.begin(), armed.end(), std::chrono::milliseconds(60000)), armed.end());
  EXPECT_EQ(armed, want);
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);  // once, at the fifth failure
  EXPECT_EQ(errors[0].error().code(), apipb::API_SERVER);
  EXPECT_NE(errors[0].error().message().find("failed 5 times; still retrying"), std::string::npos);
  EXPECT_EQ(alice.outboxRows(), 1u);

  // The eighth attempt succeeds; the delay starts again at 500 ms.
  ASSERT_EQ(alice.timers->fire(), 1u);
  alice.peer().runJobs(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(alice.peer().retryDelay(), milliseconds(0));
  EXPECT_EQ(bob.deliver(), 1u);
}

TEST_F(OutboxTest, NetworkFailuresReportNetworkCode) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "x");
  alice.net->fail(wire::Request::kSend, wire::ERR_OK, 5);  // connection closed each time
  alice.take();
  alice.peer().flush(bg());
  // The flush was the first failure, so four rounds bring the count to five, where the event is
  // raised. The code follows the latest kind of error: a closed connection gives API_NETWORK, a
  // refusal by the server API_SERVER.
  for (int i = 1; i < 5; ++i) {
    alice.timers->fire();
    alice.peer().runJobs(bg());
  }
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error().code(), apipb::API_NETWORK);
}

TEST_F(OutboxTest, PermanentFailureDropsWithEventAndMarksTheMessageFailed) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto m1 = alice.send("bob", "too big");
  alice.send("bob", "fine");
  // One failure is set up, so it meets the first row. The flush goes on after the drop and sends
  // the second row in the same pass.
  alice.net->fail(wire::Request::kSend, wire::ERR_PAYLOAD_TOO_LARGE);
  alice.take();
  alice.peer().flush(bg());
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error().code(), apipb::API_SERVER);
  EXPECT_EQ(errors[0].error().message(), "message " + m1.id + " to [bob] could not be sent and was dropped");
  EXPECT_EQ(alice.outboxRows(), 0u);  // the second row went out behind it
  for (const auto& m : alice.messages("bob")) {
    EXPECT_EQ(m.status, m.id == m1.id ? store::MessageStatus::Failed : store::MessageStatus::Sent) << m.body;
  }
  auto updated = alice.ofCase(apipb::Event::kMessageUpdated);
  // One update per message, in queue order: the failure of the first, then the success of the
  // second.
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0].message_updated().message().msg_id(), m1.id);
  EXPECT_EQ(updated[0].message_updated().message().status(), apipb::STATUS_FAILED);
  EXPECT_FALSE(alice.peer().retryArmed());
}

TEST_F(OutboxTest, HeadCountingRestartsForTheNextRow) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "first");
  alice.send("bob", "second");
  alice.take();
  // Four failures bring the first row to one short of the count that raises the "still retrying"
  // event. The second row is not tried meanwhile, or it would use up some of them.
  alice.net->fail(wire::Request::kSend, wire::ERR_INTERNAL, 4);
  alice.peer().flush(bg());
  for (int i = 1; i < 4; ++i) {
    alice.timers->fire();
    alice.peer().runJobs(bg());
  }
  // Row 1 is dropped at its fifth attempt, row 2 fails once: no "still retrying" event.
  alice.net->fail(wire::Request::kSend, wire::ERR_BAD_REQUEST, 1);
  // Failures are used up in the order they were set up: the bad request meets the first row, this
  // one the second row within the same flush. If the count of four carried over, this would be
  // failure five and raise a second event.
  alice.net->fail(wire::Request::kSend, wire::ERR_INTERNAL, 1);
  alice.timers->fire();
  alice.peer().runJobs(bg());
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].error().message().find("was dropped"), std::string::npos);
  EXPECT_EQ(alice.outboxRows(), 1u);
}

TEST_F(OutboxTest, DeviceListsAreFetchedOncePerBurstWhileFresh) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  // Starting the conversation may fetch lists too, so the fetches are counted from here on.
  const size_t before = alice.net->count(wire::Request::kGetDevices);
  auto fetches = [&] { return alice.net->count(wire::Request::kGetDevices) - before; };
  auto sendOne = [&](const std::string& text) {
    alice.send("bob", text);
    alice.peer().flush(bg());
  };
  // Three texts waiting together, then two more one by one: one fetch for all.
  alice.send("bob", "one");
  alice.send("bob", "two");
  alice.send("bob", "three");
  alice.peer().flush(bg());
  sendOne("four");
  sendOne("five");
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 5u);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The cases run in turn on the same devices. Each ends with a send that needed no fetch, so the
  // next one starts from a fresh list and a new fetch can be put down to its own change.
  const std::vector<Case> cases = {
      {"the list grew old", [&] { alice.clock->advance(kDeviceListFresh); }},
      {"the server says bob's devices changed",
       [&] {
         wire::Push p;
         p.mutable_peer_devices_changed()->set_username("bob");
         alice.peer().push(bg(), p);
       }},
      {"an own device was added",
       [&] {
         wire::Push p;
         p.mutable_own_device_added();
         alice.peer().push(bg(), p);
       }},
      {"a new connection", [&] { alice.peer().onConnected(bg()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next send goes by a list fetched after the change (by the send, or by the push itself).
    size_t at = fetches();
    c.change();
    sendOne("after: " + c.name);
    // More than one fetch is allowed here, since the push or the connection may fetch before the
    // send does. What matters is that the old list is not used again.
    EXPECT_GT(fetches(), at);
    at = fetches();
    sendOne("and again");
    EXPECT_EQ(fetches(), at);
  }
  // A device mismatch fetches again at once, within the same send.
  const size_t at = fetches();
  // The refused attempt does not use up the row: the list is fetched, the envelopes are made anew
  // and the row goes out in the same flush, without waiting for the retry timer.
  alice.net->fail(wire::Request::kSend, wire::ERR_DEVICE_MISMATCH, 1);
  sendOne("mismatch");
  EXPECT_EQ(fetches(), at + 1);
  EXPECT_EQ(alice.outboxRows(), 0u);
  // Five texts at first, two in each of the four cases and one after the mismatch: 5 + 8 + 1 = 14.
  // The refused attempt delivered nothing.
  EXPECT_EQ(bob.deliver(), 14u);
}

TEST_F(OutboxTest, ATextNextInLineIsSealedWithTheCommitThatQueuesIt) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "first");  // starts the session from a bundle, in the flush
  alice.peer().flush(bg());
  int commits = 0;
  // The transaction that installs the counter may be counted as well, so the count is set back to
  // zero before the first send that is measured.
  alice.inTx([&](store::Tx& t) -> Error {
    store::testing::countCommits(t, commits);
    return Error();
  });
  // The text's commit holds its session advance; the flush sends it and settles it: two commits, not three.
  commits = 0;
  // This works because the session is already open, the connection is up and no row is waiting in
  // front. The envelope and the session state it was made with are then stored together with the
  // text, so the flush has nothing to write before it sends.
  alice.send("bob", "second");
  EXPECT_EQ(commits, 1);
  alice.peer().flush(bg());
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(alice.outboxRows(), 0u);

  // Sealed ahead, then refused for a changed device list: sealed again for the fetched list, sent once.
  alice.send("bob", "third");
  // The envelopes sealed with the commit belong to the old list, so they must not be sent again
  // after the refusal.
  alice.net->fail(wire::Request::kSend, wire::ERR_DEVICE_MISMATCH, 1);
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  // Offline: nothing is sealed ahead, and the text goes out sealed by the flush after the connection.
  alice.net->connected = false;
  alice.send("bob", "fourth");
  alice.net->connected = true;
  alice.peer().onConnected(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);

  EXPECT_EQ(bob.deliver(), 4u);
  std::vector<std::string> got;
  for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) got.push_back(e.message_added().message().text());
  // Sealing ahead, sealing again and sealing in the flush must all keep the order of the queue,
  // and the receiver must be able to open every one of the four.
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  for (const auto& m : alice.messages("bob")) EXPECT_EQ(m.status, store::MessageStatus::Sent) << m.body;
}

TEST_F(OutboxTest, DeviceListChangingThreeTimesIsTransient) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "x");
  // A flush makes three rounds of fetching the list and sending before it gives up. It then fails
  // with a transient error, so the row stays queued with the timer armed instead of being lost.
  alice.net->fail(wire::Request::kSend, wire::ERR_DEVICE_MISMATCH, 3);
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 3u);
  EXPECT_EQ(alice.net->count(wire::Request::kGetBundle), 1u);  // the session made in round one is reused
  EXPECT_EQ(alice.outboxRows(), 1u);
  EXPECT_TRUE(alice.peer().retryArmed());
}

TEST_F(OutboxTest, MissingBundlesThreeTimesIsTransient) {
  Dev alice(hub, aliceAcct, t0());
  Dev carol(hub, newAccount("carol"), t0());
  alice.startDirect("carol");
  alice.send("carol", "x");
  // By itself ERR_NOT_FOUND is permanent, as the classification table shows. Coming from a bundle
  // request it means that a listed device may just have gone, so the round is repeated, and after
  // three the failure counts as a changing list and the row is kept.
  alice.net->fail(wire::Request::kGetBundle, wire::ERR_NOT_FOUND, 3);
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kGetBundle), 3u);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_EQ(alice.outboxRows(), 1u);
  EXPECT_TRUE(alice.peer().retryArmed());
}

// Each hook breaks one thing that is checked before a session starts: the device asked for, the
// signature of the signed prekey, the known identity key and its length. The last one keeps the
// right 32 bytes and adds one, so comparing just the first 32 would let it pass.
TEST_F(OutboxTest, BundleForAnotherDeviceOrWithBadSignaturesFailsPermanently) {
  struct Case {
    const char* name;
    std::function<void(wire::Bundle&)> hook;
  } cases[] = {
      {"other device", [](wire::Bundle& b) { b.mutable_device()->set_device_id(std::string(32, 'f')); }},
      {"bad prekey signature", [](wire::Bundle& b) { b.mutable_spk()->set_sig(std::string(64, '\0')); }},
      {"identity key changed", [](wire::Bundle& b) { b.set_ik_sign_pub(std::string(32, 'k')); }},
      {"identity key of 33 bytes", [](wire::Bundle& b) { b.set_ik_sign_pub(b.ik_sign_pub() + "k"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub with new accounts for each case, so that no session or remembered identity from
    // the case before can decide the outcome.
    FakeHub h;
    Dev alice(h, newAccount("alice"), t0());
    Dev bob(h, newAccount("bob"), t0());
    alice.startDirect("bob");
    h.bundleHook = c.hook;
    alice.send("bob", "x");
    alice.peer().flush(bg());
    EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
    EXPECT_EQ(alice.outboxRows(), 0u);
    ASSERT_EQ(alice.ofCase(apipb::Event::kError).size(), 1u);
    // The message does not wait as sending for good: it shows as failed, to be sent again.
    EXPECT_EQ(alice.messages("bob").back().status, store::MessageStatus::Failed);
    // Nothing of the failed start stays: once the server behaves, the next message opens a session.
    h.bundleHook = nullptr;
    // The dropped message is not sent again by itself: the one delivery below is this new text
    // alone.
    alice.send("bob", "y");
    alice.peer().flush(bg());
    EXPECT_EQ(bob.deliver(), 1u);
  }
}

TEST_F(OutboxTest, UnknownKindAndBrokenPayloadAreDropped) {
  Dev alice(hub, aliceAcct, t0());
  // The row is written as raw JSON because marshalItem takes an OutboxKind and so could not
  // produce an unknown name.
  alice.inTx([](store::Tx& t) {
    return t.enqueueOutbox(base::bytesOf(R"({"kind":"carrier-pigeon","msg_id":"m9","content":"AQI="})")).error();
  });
  alice.inTx([](store::Tx& t) { return t.enqueueOutbox(base::bytesOf("{broken")).error(); });
  // Both rows go in a single flush. Neither can ever succeed, so keeping one for a retry would
  // block the queue for good.
  alice.peer().flush(bg());
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 2u);
  // An item of a kind this version does not know is named by it; one that cannot be read at all is not.
  EXPECT_EQ(errors[0].error().message(), "outbox item carrier-pigeon could not be sent and was dropped");
  EXPECT_EQ(errors[1].error().message(), kUnreadableDropMessage);
  EXPECT_EQ(alice.outboxRows(), 0u);
}

TEST_F(OutboxTest, SingleRowChangesNoStatus) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto m = alice.send("bob", "hi");
  alice.net->connected = false;
  content::Content c;
  c.mutable_reset();
  // An Error converts to true when something failed, so false means that the item was queued. It
  // carries the id of the text on purpose, to tempt the settling into updating that message twice.
  ASSERT_FALSE(
      alice.peer().enqueueContent(bg(), c, OutboxItem{OutboxKind::Single, m.id, {}, "alice", alice2.id, "", {}}));
  // Send the single item alone first by dropping the fan-out row's content from the picture: flush both.
  alice.net->connected = true;
  alice.take();
  // One flush sends both rows in the order they were queued: the fan-out first, then the single
  // one with its one target.
  alice.peer().flush(bg());
  // Only the fan-out raised the status, once.
  EXPECT_EQ(alice.ofCase(apipb::Event::kMessageUpdated).size(), 1u);
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_TRUE(sends[1].send().single());
  EXPECT_EQ(sends[1].send().targets_size(), 1);
}

TEST_F(OutboxTest, SingleRowLeavesTheStatusOfAMessageWithItsId) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto m = alice.send("bob", "hi");
  content::Content c;
  c.mutable_reset();
  ASSERT_FALSE(
      alice.peer().enqueueContent(bg(), c, OutboxItem{OutboxKind::Single, m.id, {}, "alice", alice2.id, "", {}}));
  // The fan-out row is gone, so only the single row could still raise the message.
  alice.inTx([](store::Tx& t) -> Error {
    auto rows = t.listOutbox();
    if (!rows) return rows.error();
    // The list starts with the oldest row, which is the fan-out of the text queued first.
    return t.deleteOutbox(rows->front().id);
  });
  alice.take();
  alice.peer().flush(bg());
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].send().single());
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_TRUE(alice.ofCase(apipb::Event::kMessageUpdated).empty());
  // Settling a single row goes by its kind and not just by the id: the control message went out,
  // but the text it shares the id with was not sent and must not show as sent.
  EXPECT_EQ(alice.messages("bob")[0].status, store::MessageStatus::Sending);
}

TEST_F(OutboxTest, QueuedContentThatNoLongerDecodesIsDroppedNotRetried) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  OutboxItem broken{
      OutboxKind::Single, "m-broken", {}, "alice", alice2.id, "", base::SecretBytes(base::bytesOf("\xff\xff\xff"))};
  // The item itself is well formed, since marshalItem encodes the content without looking into it.
  // The failure comes later, when the flush decodes it: three 0xff bytes are a number that never
  // ends.
  auto json = marshalItem(broken);
  ASSERT_TRUE(json);
  alice.inTx([&](store::Tx& t) { return t.enqueueOutbox(json->span()).error(); });
  alice.send("bob", "behind it");
  alice.take();
  alice.peer().flush(bg());
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error().message(),
            "control message m-broken to alice/" + alice2.id + " could not be sent and was dropped");
  // Decoding the same bytes again gives the same result, so the row is dropped at the first
  // attempt and no timer is armed.
  EXPECT_FALSE(alice.peer().retryArmed());
  EXPECT_EQ(alice.outboxRows(), 0u);  // the text behind it went out
  EXPECT_EQ(bob.deliver(), 1u);
}

// ---- settling a sent row ----

// Counts the commits that write to a device's database, from its creation on.
class Commits {
 public:
  // SQLite keeps the address of the counter, so this object must stay where it is until its
  // destructor has removed the hook, and the device must outlive it. A connection has one commit
  // hook, so a second counter on the same device would replace the first.
  explicit Commits(Dev& d) : d_(d) {
    d_.inTx([&](store::Tx& t) -> Error {
      sqlite3_commit_hook(store::testing::connection(t), &Commits::hook, &n_);
      return Error();
    });
    // Leaves out the transaction that installed the hook, which may have been counted itself.
    n_ = 0;
  }
  ~Commits() {
    d_.inTx([&](store::Tx& t) -> Error {
      sqlite3_commit_hook(store::testing::connection(t), nullptr, nullptr);
      return Error();
    });
  }
  int count() const { return n_; }

 private:
  // Called by SQLite just before a commit is made final. Any other return value would turn the
  // commit into a rollback.
  static int hook(void* n) {
    ++*static_cast<int*>(n);
    return 0;  // go on with the commit
  }
  Dev& d_;
  int n_ = 0;
};

// An unknown id gives None, so a missing message fails a comparison with Sending or Sent instead
// of passing unnoticed.
store::MessageStatus statusOf(Dev& d, const std::string& conv, const std::string& id) {
  for (const auto& m : d.messages(conv)) {
    if (m.id == id) return m.status;
  }
  return store::MessageStatus::None;
}

TEST_F(OutboxTest, SentTextLeavesTheOutboxWithTheNextTextsCommit) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto one = alice.send("bob", "one");
  // Sends the row but leaves the database as it is: that the row went out is kept in memory, and
  // the next transaction that succeeds writes it down. This saves a commit when a job is about to
  // follow.
  alice.peer().flushBeforeAJob(bg());
  ASSERT_EQ(alice.net->count(wire::Request::kSend), 1u);
  // Sent, not settled yet: on disk the row is still queued and the message still sending.
  EXPECT_EQ(alice.outboxRows(), 1u);
  EXPECT_EQ(statusOf(alice, "bob", one.id), store::MessageStatus::Sending);

  // A job whose transaction fails takes nothing with it, and another flush does not send the row again.
  EXPECT_FALSE(alice.eng->SendText(bg(), "carol", "nobody"));
  // The settling was rolled back along with the failed job, so it has to stay pending for the next
  // one. The flush after it sees from memory that the row has already gone out.
  EXPECT_EQ(alice.outboxRows(), 1u);
  alice.peer().flushBeforeAJob(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 1u);

  alice.take();
  Commits commits(alice);
  auto two = alice.send("bob", "two");
  EXPECT_EQ(commits.count(), 1);  // the next text and the settling of the one before it
  EXPECT_EQ(statusOf(alice, "bob", one.id), store::MessageStatus::Sent);
  EXPECT_EQ(statusOf(alice, "bob", two.id), store::MessageStatus::Sending);
  // One row went and one came within the same commit: the first text's row was deleted and the
  // second text's added.
  EXPECT_EQ(alice.outboxRows(), 1u);
  auto updated = alice.ofCase(apipb::Event::kMessageUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].message_updated().message().msg_id(), one.id);
  EXPECT_EQ(updated[0].message_updated().message().status(), apipb::STATUS_SENT);

  // The settled row never goes out again; the next flush sends only the new text.
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 2u);
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(bob.deliver(), 2u);
  EXPECT_EQ(bob.messages("alice").size(), 2u);
}

TEST_F(OutboxTest, CrashBetweenTheSendAndItsSettlingRepeatsTheRowOnce) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto one = alice.send("bob", "one");
  alice.peer().flushBeforeAJob(bg());
  ASSERT_EQ(alice.net->count(wire::Request::kSend), 1u);

  // A restart loses what was kept only in memory, here the fact that the row went out. The
  // database still says queued, so the row is sent again. Settling before sending would avoid the
  // repeat, but a crash in between would then lose the message.
  alice.restart();
  EXPECT_EQ(alice.outboxRows(), 1u);
  alice.peer().flush(bg());
  // The row went out once more under the same id, and is settled now.
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].send().msg_id(), one.id);
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(statusOf(alice, "bob", one.id), store::MessageStatus::Sent);
  // The receiver keeps one copy.
  EXPECT_EQ(bob.deliver(), 2u);
  // Both envelopes arrive and open, but they carry the same message id, and by that the receiver
  // knows the second for a repeat. A new id on the second send would show the text twice.
  ASSERT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(bob.messages("alice")[0].body, "one");
}

}  // namespace
}  // namespace quorl::engine
