// Attachments between whole clients over the stand-in server, with stores on disk: the pieces and progress of
// an upload, the outbox held behind it, 20 MiB both ways byte for byte, connections dropped in the middle of
// either transfer, a sender restarted in the middle of its upload, and a group image.

#include <gtest/gtest.h>

#include "core/attach/attach.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using harness::Client;
using namespace std::chrono_literals;

base::Bytes pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

class AttachStandInTest : public harness::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    alice = registered("alice", newAccount("alice"));
    bob = registered("bob", newAccount("bob"));
    ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get()}));
    ASSERT_FALSE(alice->startDirect("bob"));
    ASSERT_FALSE(bob->startDirect("alice"));
  }

  static Result<store::Message> sendFile(Client& c, const std::string& conv, const base::Bytes& data,
                                         apipb::MessageKind kind = apipb::MSG_FILE) {
    std::optional<store::Message> out;
    Error err = c.run([&](const Context& ctx) -> Error {
      AttachmentSpec spec;
      spec.kind = kind;
      spec.data = data;
      spec.fileName = kind == apipb::MSG_FILE ? "data.bin" : "photo.jpg";
      auto m = c.engine().SendAttachment(ctx, conv, spec);
      if (!m) return m.error();
      out = *m;
      return Error();
    });
    if (err) return err;
    return *out;
  }

  static Error download(Client& c, const std::string& id) {
    return c.run([&](const Context& ctx) { return c.engine().DownloadAttachment(ctx, id); });
  }

  static std::optional<base::Bytes> stored(Client& c, const std::string& id) {
    std::optional<base::Bytes> out;
    (void)c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto d = t.attachmentData(id);
        if (d) out = std::move(*d);
        return Error();
      });
    });
    return out;
  }

  static std::function<bool(const apipb::Event&)> added(const std::string& id) {
    return [id](const apipb::Event& e) { return e.has_message_added() && e.message_added().message().msg_id() == id; };
  }
  static std::function<bool(const apipb::Event&)> downloadedEv(const std::string& id) {
    return [id](const apipb::Event& e) {
      return e.has_message_updated() && e.message_updated().message().msg_id() == id &&
             e.message_updated().message().attachment().downloaded();
    };
  }
  static std::function<bool(const apipb::Event&)> sentEv(const std::string& id) {
    return [id](const apipb::Event& e) {
      return e.has_message_updated() && e.message_updated().message().msg_id() == id &&
             e.message_updated().message().status() == apipb::STATUS_SENT;
    };
  }

  // The progress of one message's transfer, in the order the events came.
  static std::vector<apipb::AttachmentProgress> progress(Client& c, const std::string& id) {
    std::vector<apipb::AttachmentProgress> out;
    for (const auto& e : c.events()) {
      if (e.has_attachment_progress() && e.attachment_progress().msg_id() == id) out.push_back(e.attachment_progress());
    }
    return out;
  }

  // Sends `data` from `from` and has `to` download it; checks the bytes that arrive.
  void roundTrip(Client& from, Client& to, const base::Bytes& data) {
    auto m = sendFile(from, to.username(), data);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(from.waitEvent(sentEv(m->id), 60s));
    ASSERT_TRUE(to.waitEvent(added(m->id), 30s));
    ASSERT_FALSE(download(to, m->id));
    ASSERT_TRUE(to.waitEvent(downloadedEv(m->id), 60s));
    auto got = stored(to, m->id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
  }

  std::unique_ptr<Client> alice, bob;
};

// 20 MiB both ways, identical bytes at the receiver. Each upload writes 512 KiB pieces back to back (the server
// refuses a piece at any other offset or above 512 KiB), as many as the sealed size needs, each followed by
// its progress event in order.
TEST_F(AttachStandInTest, TwentyMebibytesBothWays) {
  const base::Bytes data = pattern(attach::kMaxSize, 1);
  ASSERT_NO_FATAL_FAILURE(roundTrip(*alice, *bob, data));
  const uint64_t sealed = attach::SealedSize(data.size());
  const uint64_t pieces = (sealed + kBlobPiece - 1) / kBlobPiece;
  EXPECT_EQ(srv_->requestCount(wire::Request::kBlobWrite), pieces);
  EXPECT_EQ(srv_->requestCount(wire::Request::kBlobRead), pieces);
  EXPECT_EQ(srv_->requestCount(wire::Request::kBlobFinish), 1u);

  const std::string id = alice->messages("bob").back().id;
  std::vector<uint64_t> up, want;
  for (const auto& p : progress(*alice, id)) {
    EXPECT_EQ(p.total(), sealed);
    up.push_back(p.done());
  }
  for (uint64_t k = 1; k < pieces; ++k) want.push_back(k * kBlobPiece);
  want.push_back(sealed);
  EXPECT_EQ(up, want);
  std::vector<uint64_t> down;
  for (const auto& p : progress(*bob, id)) down.push_back(p.done());
  EXPECT_EQ(down, want);

  ASSERT_NO_FATAL_FAILURE(roundTrip(*bob, *alice, pattern(attach::kMaxSize, 2)));
  // One byte more is refused before anything is stored or sent.
  const size_t before = alice->messages("bob").size();
  auto over = sendFile(*alice, "bob", base::Bytes(attach::kMaxSize + 1, 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(base::ErrInvalidArgument));
  EXPECT_EQ(alice->messages("bob").size(), before);
}

// A text sent after a file waits in the outbox until the file's upload is done, and arrives after it.
TEST_F(AttachStandInTest, TheOutboxWaitsForAnUploadInProgress) {
  const base::Bytes data = pattern(3'000'000, 3);
  std::atomic<bool> held{false};
  // The server holds the answer to the upload's second piece while the test looks at it.
  alice->setOnEvent([&](const apipb::Event& e) {
    if (e.has_attachment_progress() && !held.exchange(true)) srv_->delayNext(wire::Request::kBlobWrite, 3000ms);
  });
  auto file = sendFile(*alice, "bob", data);
  ASSERT_TRUE(file);
  auto text = alice->sendText("bob", "after the file");
  ASSERT_TRUE(text);
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kBlobWrite) >= 2; }, 30s));
  // The text is queued behind the upload: nothing of it has reached the server.
  EXPECT_EQ(srv_->queue("bob", bob->deviceId()).size(), 0u);
  EXPECT_EQ(srv_->requestCount(wire::Request::kSend), 0u);

  ASSERT_TRUE(bob->waitMessage("after the file", 30s));
  std::vector<std::string> order;
  for (const auto& e : bob->events()) {
    if (e.has_message_added()) order.push_back(e.message_added().message().msg_id());
  }
  EXPECT_EQ(order, (std::vector<std::string>{file->id, text->id}));
}

// The connection drops under the upload's second piece: the upload starts again on the next connection and
// the file arrives once, whole.
TEST_F(AttachStandInTest, AnUploadCutByADroppedConnectionStartsAgain) {
  const base::Bytes data = pattern(2'000'000, 4);
  std::atomic<bool> cut{false};
  alice->setOnEvent([&](const apipb::Event& e) {
    if (e.has_attachment_progress() && !cut.exchange(true)) srv_->dropNext(wire::Request::kBlobWrite);
  });
  auto m = sendFile(*alice, "bob", data);
  ASSERT_TRUE(m);
  ASSERT_TRUE(alice->waitEvent(sentEv(m->id), 60s));
  EXPECT_EQ(srv_->requestCount(wire::Request::kBlobCreate), 2u);
  ASSERT_TRUE(bob->waitEvent(added(m->id), 30s));
  ASSERT_FALSE(download(*bob, m->id));
  ASSERT_TRUE(bob->waitEvent(downloadedEv(m->id), 30s));
  EXPECT_TRUE(*stored(*bob, m->id) == data);
  EXPECT_EQ(bob->messages("alice").size(), 1u);
}

// The connection drops under the download's second piece: the row says it is not downloaded and not failed,
// and the download starts again by itself once the connection is back.
TEST_F(AttachStandInTest, ADownloadCutByADroppedConnectionResumes) {
  const base::Bytes data = pattern(2'000'000, 5);
  auto m = sendFile(*alice, "bob", data);
  ASSERT_TRUE(m);
  ASSERT_TRUE(bob->waitEvent(added(m->id), 60s));
  std::atomic<bool> cut{false};
  bob->setOnEvent([&](const apipb::Event& e) {
    if (e.has_attachment_progress() && !cut.exchange(true)) srv_->dropNext(wire::Request::kBlobRead);
  });
  ASSERT_FALSE(download(*bob, m->id));
  EXPECT_TRUE(bob->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == m->id &&
           !e.message_updated().message().attachment().downloaded() &&
           !e.message_updated().message().attachment().failed();
  }));
  ASSERT_TRUE(bob->waitEvent(downloadedEv(m->id), 30s));
  EXPECT_TRUE(*stored(*bob, m->id) == data);
}

// The receiver is locked (its engine stopped) while an image downloads by itself: after the next start the
// download is taken up again without being asked.
TEST_F(AttachStandInTest, AnAutomaticDownloadCutByALockResumesAfterTheNextStart) {
  const base::Bytes jpeg = pattern(300'000, 8);
  srv_->swallowNext(wire::Request::kBlobRead);
  auto m = sendFile(*alice, "bob", jpeg, apipb::MSG_IMAGE);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kBlobRead) >= 1; }, 30s));
  EXPECT_FALSE(stored(*bob, m->id));
  bob->stop();

  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(bob->waitEvent(downloadedEv(m->id), 30s));
  EXPECT_TRUE(*stored(*bob, m->id) == jpeg);
  // Nothing is left to take up at the next start.
  ASSERT_FALSE(bob->run([&](const Context& ctx) {
    return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
      auto left = autoDownloads(t);
      if (!left) return left.error();
      EXPECT_TRUE(left->empty());
      return Error();
    });
  }));
}

// The sender stops in the middle of its upload and starts again from its files: the message is neither lost
// nor sent twice.
TEST_F(AttachStandInTest, ASenderRestartedMidUploadSendsOnce) {
  const base::Bytes data = pattern(3'000'000, 6);
  std::atomic<bool> held{false};
  alice->setOnEvent([&](const apipb::Event& e) {
    if (e.has_attachment_progress() && !held.exchange(true)) srv_->swallowNext(wire::Request::kBlobWrite);
  });
  auto m = sendFile(*alice, "bob", data);
  ASSERT_TRUE(m);
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kBlobWrite) >= 2; }, 30s));
  alice->setOnEvent(nullptr);
  alice->stop();
  srv_->clearFaults();
  EXPECT_EQ(srv_->requestCount(wire::Request::kSend), 0u);

  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitEvent(sentEv(m->id), 60s));
  ASSERT_TRUE(bob->waitEvent(added(m->id), 30s));
  ASSERT_FALSE(download(*bob, m->id));
  ASSERT_TRUE(bob->waitEvent(downloadedEv(m->id), 30s));
  EXPECT_TRUE(*stored(*bob, m->id) == data);
  EXPECT_EQ(bob->messages("alice").size(), 1u);
  auto mine = alice->messages("bob");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].status, store::MessageStatus::Sent);
}

// An upload the server keeps refusing is counted like any failing send: at its fifth failure in a row the
// person hears that it is still being retried, and the file and the text behind it arrive once the server
// takes the blob. A refusal for good drops the file as failed, with its own text, and lets the text behind it
// go out.
TEST_F(AttachStandInTest, AFailingUploadIsReportedAndARefusedOneDropped) {
  struct Case {
    const char* name;
    wire::Request::BodyCase kind;
    wire::ErrorCode code;
    int failures;
    bool dropped;
  };
  const Case cases[] = {
      {"transient create", wire::Request::kBlobCreate, wire::ERR_INTERNAL, 5, false},
      {"transient write", wire::Request::kBlobWrite, wire::ERR_RATE_LIMITED, 6, false},
      {"blob refused", wire::Request::kBlobCreate, wire::ERR_PAYLOAD_TOO_LARGE, 1, true},
      {"piece refused", wire::Request::kBlobWrite, wire::ERR_BAD_REQUEST, 1, true},
  };
  // Each case's retries follow one another in a few hundredths of their real delays.
  alice->stop();
  alice->adjustDeps = [](Deps& d) { d.Timers = std::make_shared<harness::FastTimers>(50); };
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->failNext(c.kind, c.code, c.failures);
    auto m = sendFile(*alice, "bob", pattern(30'000, 8));
    ASSERT_TRUE(m);
    auto text = alice->sendText("bob", std::string("behind the file: ") + c.name);
    ASSERT_TRUE(text);
    ASSERT_TRUE(bob->waitEvent(added(text->id), 30s));
    const std::string stuck = base::sprintf("attachment %s failed 5 times; still retrying", m->id);
    const std::string dropped = base::sprintf("attachment %s could not be sent and was dropped", m->id);
    auto errors = [&](const std::string& want) {
      size_t n = 0;
      for (const auto& e : alice->events()) n += e.has_error() && e.error().message() == want;
      return n;
    };
    EXPECT_EQ(errors(stuck), c.failures >= 5 && !c.dropped ? 1u : 0u);
    EXPECT_EQ(errors(dropped), c.dropped ? 1u : 0u);
    auto mine = alice->messages("bob");
    auto row = std::find_if(mine.begin(), mine.end(), [&](const store::Message& r) { return r.id == m->id; });
    ASSERT_NE(row, mine.end());
    EXPECT_EQ(row->status, c.dropped ? store::MessageStatus::Failed : store::MessageStatus::Sent);
    auto theirs = bob->messages("alice");
    EXPECT_EQ(std::count_if(theirs.begin(), theirs.end(), [&](const store::Message& r) { return r.id == m->id; }),
              c.dropped ? 0 : 1);
  }
}

// An image to a group goes out through the group's sender key and downloads by itself at each member.
TEST_F(AttachStandInTest, AGroupImageDownloadsByItself) {
  std::optional<store::Conversation> group;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto g = alice->engine().CreateGroup(ctx, "pictures", {"bob"});
    if (!g) return g.error();
    group = *g;
    return Error();
  }));
  const base::Bytes jpeg = pattern(40'000, 7);
  auto m = sendFile(*alice, group->id, jpeg, apipb::MSG_IMAGE);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(bob->waitEvent(downloadedEv(m->id), 60s));
  EXPECT_TRUE(*stored(*bob, m->id) == jpeg);
  auto rows = bob->messages(group->id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, store::MessageKind::Image);
}


// A peer that sends many image pointers (here one blob, pointed at again and again) cannot make the receiver
// download them all at once: at most kMaxDownloads run together, the others wait in line, and every one is
// downloaded in the end.
TEST_F(AttachStandInTest, ManyImagesDownloadAFewAtATime) {
  const base::Bytes jpeg = pattern(1'000, 8);
  auto first = sendFile(*alice, "bob", jpeg, apipb::MSG_IMAGE);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(bob->waitEvent(downloadedEv(first->id), 60s));
  content::Attachment pointer;
  for (const auto& m : alice->messages("bob")) {
    if (m.id != first->id) continue;
    ASSERT_TRUE(m.extra);
    ASSERT_TRUE(pointer.ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size())));
  }
  ASSERT_FALSE(pointer.blob_id().empty());

  // The pointers wait at the server while bob is away and reach him in one burst when he is back; each read
  // is answered late, so that the downloads they start overlap.
  bob->stop();
  constexpr int kImages = 12;
  std::vector<std::string> ids;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    EngineTestPeer peer(alice->engine());
    content::Content c;
    *c.mutable_attachment() = pointer;
    const std::string ser = c.SerializeAsString();
    for (int i = 0; i < kImages; ++i) {
      ids.push_back(peer.newMsgID());
      if (Error e = peer.sendFanout(ctx, ids.back(), {"bob"}, bytes(ser))) return e;
    }
    return Error();
  }));
  srv_->delayNext(wire::Request::kBlobRead, 200ms, 1000);
  ASSERT_FALSE(bob->start());
  for (const auto& id : ids) {
    ASSERT_TRUE(bob->waitEvent(downloadedEv(id), 60s)) << id;
    EXPECT_TRUE(*stored(*bob, id) == jpeg);
  }
  size_t most = 0, queued = 0;
  ASSERT_FALSE(bob->run([&](const Context&) {
    EngineTestPeer peer(bob->engine());
    most = peer.mostDownloads();
    queued = peer.queuedDownloads();
    return Error();
  }));
  EXPECT_LE(most, kMaxDownloads);
  EXPECT_EQ(queued, 0u);
}

}  // namespace
}  // namespace quorl::engine
