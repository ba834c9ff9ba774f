// History synchronisation between own devices over the in-memory server: an old device (the source) approves a
// new one (the puller), which then pulls every stored message in chunks; verification commands beside it.

#include <gtest/gtest.h>

#include "core/engine/engine_testing.h"
#include "core/engine/history.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

// A fresh engine on the device's store, as after a restart of the program: nothing in memory survives.
void restart(Dev& d) {
  std::optional<SelfInfo> self;
  d.inTx([&](store::Tx& t) -> Error {
    auto s = LoadSelf(t);
    if (!s) return s.error();
    self = std::move(*s);
    return Error();
  });
  d.eng.reset();
  d.timers = std::make_shared<ManualTimers>();
  Deps deps;
  deps.Store = d.db.get();
  deps.Net = d.net;
  deps.Self = std::move(*self);
  deps.Emit = [&d](const apipb::Event& ev) { d.events.push_back(ev); };
  deps.Clock = d.clock;
  deps.Log = base::Logger([&d](std::string_view line) { d.logs.emplace_back(line); }, base::Level::Info);
  deps.Timers = d.timers;
  d.eng = Engine::New(std::move(deps));
}

// Stores n messages alternating between two conversations, every third one sent by the account itself.
void addMessages(Dev& d, int n, int64_t firstTs = 1'000) {
  d.inTx([&](store::Tx& t) -> Error {
    for (const char* conv : {"bob", "carol"}) {
      store::Conversation c;
      c.id = conv;
      c.title = conv;
      if (Error e = t.upsertConversation(c)) return e;
    }
    for (int i = 0; i < n; ++i) {
      store::Message m;
      char id[16];
      std::snprintf(id, sizeof id, "m%06d", i);
      m.id = id;
      m.convId = i % 2 ? "carol" : "bob";
      m.mine = i % 3 == 0;
      m.senderUser = m.mine ? d.user : m.convId;
      m.senderDevice = "dev";
      m.sentTs = firstTs + i;
      m.body = "text " + std::to_string(i);
      if (m.mine) m.status = store::MessageStatus::Sent;
      if (auto ok = t.insertMessage(m); !ok) return ok.error();
    }
    return Error();
  });
}

HistoryState stateOf(Dev& d) {
  HistoryState s;
  d.inTx([&](store::Tx& t) -> Error {
    auto r = loadHistory(t);
    if (!r) return r.error();
    s = *r;
    return Error();
  });
  return s;
}

std::string deviceCode(Dev& d) {
  auto info = d.eng->GetSecurity(bg(), "");
  EXPECT_TRUE(info) << info.error().text();
  return info ? info->device_fingerprint() : std::string();
}

std::vector<apipb::HistorySyncProgress> progress(const Dev& d) {
  std::vector<apipb::HistorySyncProgress> out;
  for (const auto& e : d.ofCase(apipb::Event::kHistorySync)) out.push_back(e.history_sync());
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity acct = newAccount("alice");
  Dev source{hub, acct, t0()};
  Dev puller{hub, sameAccount(acct), t0()};

  void SetUp() override {
    puller.inTx([](store::Tx& t) { return InitHistory(t, false); });
  }

  // Passes every envelope, posted job and offer wait between the devices until nothing moves. Pull timeouts
  // (15 s) are left armed: they fire only when a test says so.
  void pump(std::vector<Dev*> devs = {}) {
    if (devs.empty()) devs = {&source, &puller};
    for (int round = 0; round < 10'000; ++round) {
      size_t moved = 0;
      for (Dev* d : devs) {
        d->peer().flush(bg());
        moved += d->deliver();
        moved += d->timers->fire(std::chrono::seconds(1));
        moved += d->peer().runJobs(bg());
      }
      if (moved == 0) return;
    }
    FAIL() << "history exchange does not settle";
  }

  // One exchange: the puller's request out, the source's answer back, the puller's offer wait and jobs run.
  void exchangeOnce() {
    puller.peer().flush(bg());
    source.deliver();
    source.peer().flush(bg());
    puller.deliver();
    puller.timers->fire(std::chrono::seconds(1));
    puller.peer().runJobs(bg());
  }

  void approve(Dev& by, Dev& device) {
    Error err = by.eng->ApproveHistory(bg(), device.id, deviceCode(device));
    ASSERT_FALSE(err) << err.text();
  }

  // A history content sealed by `from` straight to the puller, outside the outbox (which would refuse it).
  void sendRaw(Dev& from, const content::HistoryCtrl& ctrl) {
    content::Content c;
    *c.mutable_history() = ctrl;
    const std::string id = from.peer().newMsgID();
    auto padded = padWithMsgID(bytes(c.SerializeAsString()), id);
    auto env = from.peer().seal(bg(), puller.user, puller.id, padded.span(), id);
    ASSERT_TRUE(env) << env.error().text();
    puller.peer().envelope(bg(), *env);
  }
};

TEST_F(HistoryTest, ApprovedDeviceReceivesEveryMessageInChunks) {
  addMessages(source, 1001);
  source.peer().onConnected(bg());
  puller.peer().onConnected(bg());
  pump();
  // Without a grant the source ignores the request: nothing moves, the puller waits.
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Pending);
  EXPECT_GE(source.logged("history: ignored a device without a grant"), 1u);
  ASSERT_FALSE(progress(puller).empty());
  EXPECT_TRUE(progress(puller).back().waiting());
  puller.take();

  // The wrong code approves nothing.
  EXPECT_TRUE(source.eng->ApproveHistory(bg(), puller.id, std::string(64, 'a')).is(store::ErrPinnedIdentityMismatch));
  EXPECT_EQ(source.outboxRows(), 0u);
  approve(source, puller);
  EXPECT_EQ(source.outboxRows(), 1u);  // the unasked offer
  pump();

  const HistoryState s = stateOf(puller);
  EXPECT_EQ(s.status, HistoryStatus::Done);
  EXPECT_EQ(s.source, source.id);
  EXPECT_EQ(s.done, 1001u);
  EXPECT_EQ(s.total, 1001u);
  std::vector<std::pair<uint64_t, bool>> steps;
  for (const auto& p : progress(puller)) steps.push_back({p.done(), p.complete()});
  EXPECT_EQ(steps, (std::vector<std::pair<uint64_t, bool>>{{500, false}, {1000, false}, {1001, true}}));

  for (const char* conv : {"bob", "carol"}) {
    auto want = source.messages(conv);
    auto got = puller.messages(conv);
    ASSERT_EQ(got.size(), want.size()) << conv;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].body, want[i].body);
      EXPECT_EQ(got[i].sentTs, want[i].sentTs);
      EXPECT_EQ(got[i].mine, want[i].mine);
      EXPECT_EQ(got[i].status, want[i].mine ? store::MessageStatus::Sent : store::MessageStatus::None);
    }
  }
  // History raises no unread count and no message events.
  puller.inTx([](store::Tx& t) -> Error {
    auto convs = t.listConversations();
    if (!convs) return convs.error();
    EXPECT_EQ(convs->size(), 2u);
    for (const auto& c : *convs) EXPECT_EQ(c.unread, 0) << c.id;
    return Error();
  });
  EXPECT_TRUE(puller.ofCase(apipb::Event::kMessageAdded).empty());
  EXPECT_FALSE(puller.ofCase(apipb::Event::kConversationUpdated).empty());

  // A "done" device never asks again.
  const size_t sends = puller.net->count(wire::Request::kSend);
  puller.peer().onConnected(bg());
  puller.peer().flush(bg());
  EXPECT_EQ(puller.net->count(wire::Request::kSend), sends);
}

TEST_F(HistoryTest, AnOversizedMessageTravelsAloneAtTheHeadOfItsChunk) {
  addMessages(source, 3);
  // The middle message carries 300 KB of sticker data: more than a chunk's budget by itself.
  source.inTx([](store::Tx& t) -> Error {
    content::Sticker st;
    st.set_pack("p");
    st.set_sticker_id("s");
    st.set_emoji(std::string(300'000, 'x'));
    store::Message m;
    m.id = "m000001b";
    m.convId = "bob";
    m.senderUser = "bob";
    m.sentTs = 1'001;
    m.kind = store::MessageKind::Sticker;
    const std::string extra = st.SerializeAsString();
    m.extra = base::Bytes(extra.begin(), extra.end());
    return t.insertMessage(m).error();
  });
  approve(source, puller);
  puller.peer().onConnected(bg());
  pump();
  std::vector<uint64_t> done;
  for (const auto& p : progress(puller)) {
    if (!p.waiting()) done.push_back(p.done());
  }
  // m0 and m1 (the big one would overflow them), the big one alone (m2 would overflow it), then m2.
  EXPECT_EQ(done, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Done);
  // Its 300 KB emoji is more than a sticker may carry: the puller skips it, as it skips any refused content.
  EXPECT_EQ(puller.messages("bob").size() + puller.messages("carol").size(), 3u);
}

// A text longer than this device may send, as direct delivery stored it at the source, reaches the puller
// whole, beside the other messages.
TEST_F(HistoryTest, AReceivedTextLongerThanASentOneIsCarried) {
  addMessages(source, 2);
  const std::string longText = std::string(20'000, 'l') + "ü";
  source.inTx([&](store::Tx& t) -> Error {
    store::Message m;
    m.id = "long";
    m.convId = "bob";
    m.senderUser = "bob";
    m.senderDevice = "dev";
    m.sentTs = 1'500;
    m.body = longText;
    return t.insertMessage(m).error();
  });
  approve(source, puller);
  puller.peer().onConnected(bg());
  pump();
  ASSERT_EQ(stateOf(puller).status, HistoryStatus::Done);
  auto rows = puller.messages("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().id, "long");
  EXPECT_EQ(rows.back().body, longText);
}

// Stickers and attachments travel as the content that made them and become the same rows at the puller; their
// bytes are not part of the history, and nothing downloads them by itself.
TEST_F(HistoryTest, StickersAndAttachmentsArriveAsTheirOwnKinds) {
  addMessages(source, 1);
  source.inTx([](store::Tx& t) -> Error {
    content::Sticker st;
    st.set_pack("basic");
    st.set_sticker_id("s03");
    st.set_emoji(":)");
    content::Attachment img;
    img.set_kind(content::ATTACHMENT_IMAGE);
    img.set_blob_id("b1");
    img.set_key(std::string(32, 'k'));
    img.set_size(10);
    img.set_file_name("cat.jpg");
    img.set_waveform(std::string(70, 'w'));  // beyond the 64 bars: cut, the image kept
    int i = 0;
    for (const std::string& extra : {st.SerializeAsString(), img.SerializeAsString()}) {
      store::Message m;
      m.id = "rich" + std::to_string(i);
      m.convId = "bob";
      m.senderUser = "bob";
      m.sentTs = 2'000 + i;
      m.kind = i == 0 ? store::MessageKind::Sticker : store::MessageKind::Image;
      m.extra = base::Bytes(extra.begin(), extra.end());
      if (auto ins = t.insertMessage(m); !ins) return ins.error();
      ++i;
    }
    return Error();
  });
  approve(source, puller);
  puller.peer().onConnected(bg());
  pump();
  ASSERT_EQ(stateOf(puller).status, HistoryStatus::Done);
  std::map<std::string, store::Message> rows;
  for (auto& m : puller.messages("bob")) rows[m.id] = m;
  ASSERT_EQ(rows.count("rich0"), 1u);
  ASSERT_EQ(rows.count("rich1"), 1u);
  EXPECT_EQ(rows["rich0"].kind, store::MessageKind::Sticker);
  EXPECT_EQ(MsgToAPI(rows["rich0"]).sticker().sticker_id(), "s03");
  EXPECT_EQ(rows["rich1"].kind, store::MessageKind::Image);
  EXPECT_EQ(rows["rich1"].label, "cat.jpg");
  EXPECT_FALSE(rows["rich1"].downloaded);
  EXPECT_EQ(pointer(rows["rich1"])->waveform().size(), 64u);
  EXPECT_EQ(puller.net->count(wire::Request::kBlobRead), 0u);
}

TEST_F(HistoryTest, ChunksNotAskedForChangeNothing) {
  addMessages(source, 10);
  Dev other(hub, sameAccount(acct), t0());
  approve(source, puller);
  puller.peer().onConnected(bg());
  // Up to the pull: the source has not answered yet.
  exchangeOnce();
  const HistoryState before = stateOf(puller);
  ASSERT_EQ(before.status, HistoryStatus::Pulling);
  ASSERT_EQ(before.source, source.id);

  auto chunk = [](std::string forCursor, int n) {
    content::HistoryCtrl h;
    auto* c = h.mutable_chunk();
    c->set_for_cursor(std::move(forCursor));
    c->set_total(n);
    for (int i = 0; i < n; ++i) {
      auto* m = c->add_messages();
      m->set_msg_id("x" + std::to_string(i));
      m->set_conv_id("bob");
      m->set_sender_user("bob");
      m->set_sent_ts(5);
      m->set_body("forged");
    }
    return h;
  };
  const struct {
    const char* name;
    Dev* from;
    content::HistoryCtrl ctrl;
  } cases[] = {
      {"another own device", &other, chunk("", 1)},
      {"another cursor", &source, chunk("7:m000002", 1)},
      {"more messages than a chunk holds", &source, chunk("", 501)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sendRaw(*c.from, c.ctrl);
    const HistoryState after = stateOf(puller);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.cursor, before.cursor);
    EXPECT_EQ(after.done, 0u);
    EXPECT_TRUE(puller.messages("bob").empty());
  }
  // The real answer still completes the transfer.
  pump({&source, &puller});
  EXPECT_EQ(stateOf(puller).done, 10u);
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Done);
}

TEST_F(HistoryTest, APullerRestartedBetweenChunksContinuesFromItsCursor) {
  addMessages(source, 1001);
  approve(source, puller);
  puller.peer().onConnected(bg());
  // Until the first chunk is stored.
  for (int i = 0; i < 100 && stateOf(puller).done == 0; ++i) {
    exchangeOnce();
  }
  ASSERT_EQ(stateOf(puller).done, 500u);
  const std::string cursor = stateOf(puller).cursor;
  EXPECT_EQ(cursor, cursorOf(1'499, "m000499"));

  restart(puller);
  puller.peer().onConnected(bg());
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Pending);
  EXPECT_EQ(stateOf(puller).cursor, cursor);
  pump();
  const HistoryState s = stateOf(puller);
  EXPECT_EQ(s.status, HistoryStatus::Done);
  EXPECT_EQ(puller.messages("bob").size() + puller.messages("carol").size(), 1001u);
  // A chunk that arrives twice still counts, but nothing is stored twice.
  EXPECT_GE(s.done, 1001u);
}

TEST_F(HistoryTest, AGrantLastsOneHour) {
  addMessages(source, 3);
  approve(source, puller);
  source.peer().flush(bg());
  puller.take();
  hub.take(puller.user, puller.id);  // the unasked offer is not needed here

  // A request at t + 3,599 s is answered with an offer.
  source.clock->setWall(t0() + std::chrono::seconds(3'599));
  puller.peer().onConnected(bg());
  exchangeOnce();
  ASSERT_EQ(stateOf(puller).status, HistoryStatus::Pulling);
  puller.peer().flush(bg());  // the pull is now on its way

  // At t + 3,600 s the grant has run out: the pull is refused.
  source.clock->setWall(t0() + std::chrono::seconds(3'600));
  source.deliver();
  source.peer().flush(bg());
  EXPECT_GE(source.logged("history: ignored a device without a grant"), 1u);
  EXPECT_EQ(hub.take(puller.user, puller.id).size(), 0u);

  // The puller's pull times out: it waits, asks again 15 s later, at most five times in a row.
  puller.take();
  puller.timers->fire();
  puller.peer().runJobs(bg());
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Pending);
  ASSERT_EQ(progress(puller).size(), 1u);
  EXPECT_TRUE(progress(puller)[0].waiting());
  EXPECT_FALSE(progress(puller)[0].complete());
  const size_t before = puller.net->count(wire::Request::kSend);
  puller.timers->fire();
  puller.peer().runJobs(bg());
  puller.peer().flush(bg());
  EXPECT_EQ(puller.net->count(wire::Request::kSend), before + 1);  // the request, broadcast again
}

TEST(HistorySource, OffersAreChosenByCountThenTimeThenDeviceId) {
  auto offer = [](uint64_t count, int64_t ts) {
    content::HistoryOffer o;
    o.set_message_count(count);
    o.set_newest_ts(ts);
    return o;
  };
  EXPECT_EQ(bestOffer({}), std::nullopt);
  EXPECT_EQ(bestOffer({{"c", offer(10, 5)}, {"b", offer(12, 5)}, {"a", offer(12, 5)}}), "a");
  EXPECT_EQ(bestOffer({{"a", offer(12, 5)}, {"b", offer(12, 9)}}), "b");
  EXPECT_EQ(bestOffer({{"a", offer(3, 9)}, {"b", offer(4, 1)}}), "b");
}

TEST(HistorySource, CursorsRoundTripAndBadOnesStartFromTheOldest) {
  EXPECT_EQ(cursorOf(1'700, "id-1"), "1700:id-1");
  EXPECT_EQ(parseCursor("1700:id-1"), (std::pair<int64_t, std::string>{1'700, "id-1"}));
  EXPECT_EQ(parseCursor("-5:a:b"), (std::pair<int64_t, std::string>{-5, "a:b"}));
  for (const char* bad : {"", "17", ":x", "1x:y", "+1:y", "99999999999999999999:y"}) {
    EXPECT_EQ(parseCursor(bad), (std::pair<int64_t, std::string>{-1, ""})) << bad;
  }
}

TEST_F(HistoryTest, SeveralOffersPickTheDeviceWithMostMessages) {
  Dev third(hub, sameAccount(acct), t0());
  addMessages(source, 4);
  addMessages(third, 6);
  approve(source, puller);
  approve(third, puller);
  puller.peer().onConnected(bg());
  pump({&source, &third, &puller});
  EXPECT_EQ(stateOf(puller).source, third.id);
  EXPECT_EQ(stateOf(puller).done, 6u);
  EXPECT_EQ(stateOf(puller).status, HistoryStatus::Done);
}

TEST_F(HistoryTest, AnAccountWithoutOtherDevicesIsDoneAtOnce) {
  FakeHub alone;
  Dev only(alone, newAccount("solo"), t0());
  only.inTx([](store::Tx& t) { return InitHistory(t, false); });
  only.peer().onConnected(bg());
  EXPECT_EQ(stateOf(only).status, HistoryStatus::Done);
  ASSERT_EQ(progress(only).size(), 1u);
  EXPECT_TRUE(progress(only)[0].complete());
}

// ---- verification commands ----

TEST_F(HistoryTest, VerifyingAContactAcceptsItsCodeAsTypedAndRefusesAnyOther) {
  Dev bob(hub, newAccount("bob"), t0());
  source.startDirect("bob");
  auto own = source.eng->GetSecurity(bg(), "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->device_id(), source.id);
  EXPECT_EQ(own->own_fingerprint().size(), 64u);
  EXPECT_TRUE(own->peer_fingerprint().empty());
  EXPECT_FALSE(own->verified());
  EXPECT_FALSE(own->require_verified());
  // The same account's devices share the identity code; their device codes differ.
  auto other = puller.eng->GetSecurity(bg(), "");
  EXPECT_EQ(other->own_fingerprint(), own->own_fingerprint());
  EXPECT_NE(other->device_fingerprint(), own->device_fingerprint());
  EXPECT_EQ(bob.eng->GetSecurity(bg(), "")->own_fingerprint(),
            source.eng->GetSecurity(bg(), "bob")->peer_fingerprint());

  ASSERT_FALSE(source.eng->SetRequireVerified(bg(), true));
  auto refused = source.eng->SendText(bg(), "bob", "hi");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrForbidden));

  const std::string code = source.eng->GetSecurity(bg(), "bob")->peer_fingerprint();
  std::string wrong = code;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const std::string& bad : {wrong, std::string(), code.substr(0, 63)}) {
    EXPECT_TRUE(source.eng->VerifyIdentity(bg(), "bob", bad).is(store::ErrPinnedIdentityMismatch)) << bad;
  }
  EXPECT_TRUE(source.eng->VerifyIdentity(bg(), "", code).is(store::ErrPinnedIdentityMismatch));
  EXPECT_TRUE(source.eng->VerifyIdentity(bg(), "no such!", code).is(base::ErrInvalidArgument));
  EXPECT_FALSE(source.eng->GetSecurity(bg(), "bob")->verified());

  // Upper case in four groups over two lines, as a person might type it from the screen.
  std::string typed;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i && i % 16 == 0) typed += i == 32 ? "\n" : " ";
    typed += static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
  }
  ASSERT_FALSE(source.eng->VerifyIdentity(bg(), " Bob ", typed));
  auto after = source.eng->GetSecurity(bg(), "bob");
  EXPECT_TRUE(after->verified());
  EXPECT_TRUE(after->require_verified());
  EXPECT_TRUE(source.eng->SendText(bg(), "bob", "now it goes"));
}

TEST_F(HistoryTest, ApprovalRefusesTheCurrentAndUnknownDevices) {
  const size_t asked = source.net->requests.size();
  EXPECT_TRUE(source.eng->ApproveHistory(bg(), "", "x").is(base::ErrInvalidArgument));
  EXPECT_TRUE(source.eng->ApproveHistory(bg(), source.id, deviceCode(source)).is(base::ErrInvalidArgument));
  EXPECT_EQ(source.net->requests.size(), asked);  // refused before any request
  EXPECT_TRUE(source.eng->ApproveHistory(bg(), std::string(32, 'f'), "x").is(store::ErrNotFound));
  // Upper case and any white space are accepted here too.
  std::string code = deviceCode(puller);
  for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(source.eng->ApproveHistory(bg(), puller.id, code.substr(0, 30) + "\u200b" + code.substr(30))
                  .is(store::ErrPinnedIdentityMismatch));  // a zero-width space is not white space
  ASSERT_FALSE(source.eng->ApproveHistory(bg(), puller.id, code.substr(0, 30) + " \u3000\u00a0" + code.substr(30)));
  source.inTx([&](store::Tx& t) -> Error {
    auto raw = t.getKV("security.history." + puller.id);
    if (!raw) return raw.error();
    EXPECT_EQ(std::string(raw->view()),
              R"({"Fingerprint":")" + deviceCode(puller) + R"(","Expires":)" + std::to_string(1'700'003'600) + "}");
    return Error();
  });
}

}  // namespace
}  // namespace quorl::engine
