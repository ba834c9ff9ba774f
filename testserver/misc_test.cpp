// Blobs, presence, user search, the media probe, call requests, and state that survives a restart.

#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"
#include "testserver/fixture.h"

namespace quorl::testserver {
namespace {

using namespace std::chrono_literals;
// Counted in milliseconds, 86,400,000 of them, to match shift(). The type is 64 bits wide because
// 25 days' worth already exceeds a 32-bit int.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;

wire::Request blobCreateReq(uint64_t size) {
  wire::Request r;
  r.mutable_blob_create()->set_size(size);
  return r;
}
wire::Request blobWriteReq(const std::string& id, uint64_t offset, std::string data) {
  wire::Request r;
  r.mutable_blob_write()->set_blob_id(id);
  r.mutable_blob_write()->set_offset(offset);
  r.mutable_blob_write()->set_data(std::move(data));
  return r;
}
wire::Request blobFinishReq(const std::string& id) {
  wire::Request r;
  r.mutable_blob_finish()->set_blob_id(id);
  return r;
}
// The default length, 512 KiB, equals the largest piece the server accepts in a write. A read near
// the end may ask for more than is left and gets a shorter answer.
wire::Request blobReadReq(const std::string& id, uint64_t offset, uint32_t length = 524'288) {
  wire::Request r;
  r.mutable_blob_read()->set_blob_id(id);
  r.mutable_blob_read()->set_offset(offset);
  r.mutable_blob_read()->set_length(length);
  return r;
}

// Each byte is 7 more than the one before, cut to eight bits: seed 3 gives 3, 10, 17 and so on. As
// 7 is odd, the sequence passes through 256 different values before it repeats.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class Misc : public ServerFixture {
 protected:
  // A clock that tests move; it starts at the real time so that authentication proofs pass.
  void useClock() {
    // Takes the place of start() in a test that needs to move time, and comes before any account
    // or session. The start time is kept because shift() counts from it.
    clock = std::make_shared<base::testing::FakeClock>();
    startedAt = clock->wallNow();
    start();
  }
  // Sets the server's date this far from where the clock started.
  void shift(std::chrono::milliseconds d) { clock->setWall(startedAt + d); }
  base::WallTime startedAt;
};

// Alice owns the upload and Bob is the outsider: he can neither read the blob before it is
// finished nor write to it, yet he can read it afterwards with nothing but its id.
TEST_F(Misc, BlobPieceRules) {
  auto alice = account("alice");
  auto bob = account("bob");
  auto a = session(*alice, *alice->devices[0]);
  auto b = session(*bob, *bob->devices[0]);

  EXPECT_EQ(codeOf(a->call(blobCreateReq(0))), "ERR_BAD_REQUEST");
  EXPECT_EQ(codeOf(a->call(blobCreateReq(21'037'057))), "ERR_PAYLOAD_TOO_LARGE");
  // Two full pieces of 524,288 bytes plus one byte, so that the rows below can try a full piece, a
  // piece that crosses the end and a last piece of a single byte.
  auto created = a->call(blobCreateReq(1'048'577));
  ASSERT_EQ(codeOf(created), "ERR_OK");
  const std::string id = created->blob_created().blob_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string data = pattern(1'048'577, 3);
  // One request, the client that sends it and the code expected back. The client pointer is not
  // owned; a and b outlive the table.
  struct Row {
    const char* name;
    wire::Request req;
    WireClient* by;
    const char* want;
  };
  // The rows run in order against one upload and depend on what the earlier ones left behind. A
  // piece must start exactly where the accepted bytes end: after the first piece that is 524,288,
  // so offset 0 is refused as a repeat and 524,289 as a gap. A refused row must not move that
  // point, or the next good piece would fail too.
  std::vector<Row> rows = {
      {"read before finish", blobReadReq(id, 0), b.get(), "ERR_NOT_FOUND"},
      {"finish before all is written", blobFinishReq(id), a.get(), "ERR_BAD_REQUEST"},
      {"someone else's upload", blobWriteReq(id, 0, data.substr(0, 524'288)), b.get(), "ERR_NOT_FOUND"},
      {"unknown upload", blobWriteReq("ffffffffffffffffffffffffffffffff", 0, "x"), a.get(), "ERR_NOT_FOUND"},
      {"empty piece", blobWriteReq(id, 0, ""), a.get(), "ERR_BAD_REQUEST"},
      {"piece over 512 KiB", blobWriteReq(id, 0, data.substr(0, 524'289)), a.get(), "ERR_BAD_REQUEST"},
      {"first piece", blobWriteReq(id, 0, data.substr(0, 524'288)), a.get(), "ERR_OK"},
      {"same offset again", blobWriteReq(id, 0, data.substr(0, 524'288)), a.get(), "ERR_BAD_REQUEST"},
      {"a gap", blobWriteReq(id, 524'289, data.substr(524'289, 10)), a.get(), "ERR_BAD_REQUEST"},
      {"second piece", blobWriteReq(id, 524'288, data.substr(524'288, 524'288)), a.get(), "ERR_OK"},
      {"past the end", blobWriteReq(id, 1'048'576, "xy"), a.get(), "ERR_BAD_REQUEST"},
      {"last byte", blobWriteReq(id, 1'048'576, data.substr(1'048'576)), a.get(), "ERR_OK"},
      {"finish", blobFinishReq(id), a.get(), "ERR_OK"},
      {"finish again", blobFinishReq(id), a.get(), "ERR_OK"},
      {"write after finish", blobWriteReq(id, 1'048'577, "x"), a.get(), "ERR_NOT_FOUND"},
      {"read past the end", blobReadReq(id, 1'048'577), b.get(), "ERR_BAD_REQUEST"},
      {"read of nothing", blobReadReq(id, 0, 0), b.get(), "ERR_BAD_REQUEST"},
      {"read of an unknown blob", blobReadReq("ffffffffffffffffffffffffffffffff", 0), b.get(), "ERR_NOT_FOUND"},
  };
  for (auto& row : rows) EXPECT_EQ(codeOf(row.by->call(row.req)), row.want) << row.name;

  // Anyone holding the id reads it back as the client does: offset by offset until `size` bytes are in.
  std::string got;
  // The next offset is the number of bytes received so far. The size in each answer is that of the
  // whole blob, not of the piece, and the check for an empty piece keeps this loop from running
  // forever when no progress is made.
  while (got.size() < data.size()) {
    auto r = b->call(blobReadReq(id, got.size()));
    ASSERT_EQ(codeOf(r), "ERR_OK");
    EXPECT_EQ(r->blob_data().size(), data.size());
    ASSERT_FALSE(r->blob_data().data().empty());
    got += r->blob_data().data();
  }
  EXPECT_EQ(got, data);
  // One byte is left at this offset, so a request for 524,288 bytes is answered with just that
  // one.
  auto tail = b->call(blobReadReq(id, 1'048'576));
  EXPECT_EQ(tail->blob_data().data().size(), 1u);
}

// Both uploads are created at the same moment, so age cannot explain why one goes and the other
// stays; only finishing sets them apart.
TEST_F(Misc, UnfinishedUploadsExpireAfterAnHour) {
  useClock();
  auto alice = account("alice");
  auto a = session(*alice, *alice->devices[0]);
  auto stale = a->call(blobCreateReq(10));
  auto done = a->call(blobCreateReq(3));
  ASSERT_EQ(codeOf(a->call(blobWriteReq(stale->blob_created().blob_id(), 0, "12345"))), "ERR_OK");
  ASSERT_EQ(codeOf(a->call(blobWriteReq(done->blob_created().blob_id(), 0, "abc"))), "ERR_OK");
  ASSERT_EQ(codeOf(a->call(blobFinishReq(done->blob_created().blob_id()))), "ERR_OK");

  shift(59min);
  // Called directly because the server's own timer follows real time and would not notice the
  // moved clock. At 59 minutes both ids are still listed, which also shows that blobIds() includes
  // unfinished uploads.
  srv->maintenance();
  EXPECT_EQ(srv->blobIds().size(), 2u);
  shift(61min);
  srv->maintenance();
  EXPECT_EQ(srv->blobIds(), std::vector<std::string>{done->blob_created().blob_id()});
  // The file has to go along with the entry, while the finished blob keeps its content.
  EXPECT_FALSE(std::filesystem::exists(dir / "blobs" / stale->blob_created().blob_id()));
  EXPECT_EQ(*srv->blobData(done->blob_created().blob_id()), "abc");
}

TEST_F(Misc, Presence) {
  useClock();
  auto alice = account("alice");
  std::map<std::string, std::unique_ptr<TestAccount>> others;
  std::map<std::string, std::unique_ptr<WireClient>> sessions;
  // Everyone starts online, and erin is the only one who asks to be hidden.
  for (auto name : {"bob", "carol", "dave", "erin", "frank"}) {
    others[name] = account(name);
    sessions[name] = session(*others[name], *others[name]->devices[0]);
    wire::Request r;
    r.mutable_set_presence()->set_visible(std::string(name) != "erin");
    ASSERT_EQ(codeOf(sessions[name]->call(r)), "ERR_OK");
  }
  auto a = session(*alice, *alice->devices[0]);
  // Alice has to show her own presence first, since a user who hides it is told nothing about
  // others, as the end of this test checks.
  wire::Request shown;
  shown.mutable_set_presence()->set_visible(true);
  ASSERT_EQ(codeOf(a->call(shown)), "ERR_OK");
  // Last seen when the session ends: dave 10 days ago, carol 5, bob 1; erin hides; frank stays online.
  for (auto [name, daysAgo] : std::vector<std::pair<std::string, int>>{{"dave", 10}, {"carol", 5}, {"bob", 1}}) {
    // The clock is moved before the session closes, because last seen is taken from it at that
    // moment. The dates run from the oldest to the newest, so time only moves forward from one
    // close to the next.
    shift(std::chrono::milliseconds(-daysAgo * kDay));
    const size_t before = srv->connections().size();
    sessions[name].reset();
    // The server notices a closed connection on its own threads. Without this wait the clock could
    // move on first and the user would get the wrong last-seen date.
    ASSERT_TRUE(waitConnections(before - 1));
  }
  shift(0ms);

  wire::Request q;
  // Seven names go in and five come back: "nobody" has no account and "Frank" differs in case from
  // the registered name, so both are left out without an error. The answer keeps the order of the
  // question.
  for (auto n : {"frank", "bob", "nobody", "carol", "dave", "erin", "Frank"})
    q.mutable_get_presence()->add_usernames(n);
  auto r = a->call(q);
  ASSERT_EQ(codeOf(r), "ERR_OK");
  std::vector<std::string> got;
  for (const auto& p : r->presences().items()) got.push_back(p.username() + "=" + wire::PresenceState_Name(p.state()));
  EXPECT_EQ(got,
            (std::vector<std::string>{"frank=PRESENCE_ONLINE", "bob=PRESENCE_RECENTLY", "carol=PRESENCE_WITHIN_WEEK",
                                      "dave=PRESENCE_LONG_AGO", "erin=PRESENCE_UNKNOWN"}));

  // Alice hides her own presence: she sees no one's, until she shows hers again.
  auto presences = [&] {
    std::vector<std::string> states;
    auto answer = a->call(q);
    if (codeOf(answer) != "ERR_OK") return std::vector<std::string>{codeOf(answer)};
    for (const auto& p : answer->presences().items()) states.push_back(wire::PresenceState_Name(p.state()));
    return states;
  };
  // Hiding comes first and showing second, so the second round proves that the states return. In
  // both rounds all five entries are present; hiding changes the states, not the length of the
  // list.
  for (bool visible : {false, true}) {
    wire::Request own;
    own.mutable_set_presence()->set_visible(visible);
    ASSERT_EQ(codeOf(a->call(own)), "ERR_OK");
    const std::string frank = visible ? "PRESENCE_ONLINE" : "PRESENCE_UNKNOWN";
    const std::string bob = visible ? "PRESENCE_RECENTLY" : "PRESENCE_UNKNOWN";
    EXPECT_EQ(presences()[0], frank) << "alice visible " << visible;
    EXPECT_EQ(presences()[1], bob) << "alice visible " << visible;
    EXPECT_EQ(presences().size(), 5u);
  }

  wire::Request none;
  // Touching the field selects the request kind while its list of names stays empty.
  none.mutable_get_presence();
  EXPECT_EQ(codeOf(a->call(none)), "ERR_BAD_REQUEST");
  wire::Request tooMany;
  // The limit is 100 names and counts entries, not different users: 101 times "bob" is refused,
  // and the same list with one entry removed is accepted.
  for (int i = 0; i < 101; ++i) tooMany.mutable_get_presence()->add_usernames("bob");
  EXPECT_EQ(codeOf(a->call(tooMany)), "ERR_BAD_REQUEST");
  tooMany.mutable_get_presence()->mutable_usernames()->RemoveLast();
  EXPECT_EQ(codeOf(a->call(tooMany)), "ERR_OK");
}

TEST_F(Misc, SearchUsers) {
  auto sam = account("sam");
  // The returned accounts are dropped at once; the search only needs the users registered on the
  // server. "bob" is there as a name that must not match.
  for (auto n : {"sandy", "sara", "samuel", "bob", "sa_1"}) account(n);
  auto s = session(*sam, *sam->devices[0]);
  auto search = [&](const std::string& query, uint32_t limit) {
    wire::Request r;
    r.mutable_search_users()->set_query(query);
    r.mutable_search_users()->set_limit(limit);
    return s->call(r);
  };
  // "sa_1" comes first because an underscore sorts before lowercase letters in ASCII. "sam"
  // matches the prefix too but is the one searching.
  auto r = search("sa", 10);
  ASSERT_EQ(codeOf(r), "ERR_OK");
  EXPECT_EQ(std::vector<std::string>(r->user_list().usernames().begin(), r->user_list().usernames().end()),
            (std::vector<std::string>{"sa_1", "samuel", "sandy", "sara"}))
      << "prefix matches in order, the searcher left out";
  r = search("sa", 2);
  EXPECT_EQ(r->user_list().usernames_size(), 2);
  r = search("zz", 5);
  ASSERT_EQ(codeOf(r), "ERR_OK");
  EXPECT_EQ(r->user_list().usernames_size(), 0);
  // One row for each way to be refused: an empty query, an uppercase letter, a hyphen, 33
  // characters, and limits just outside the range of 1 to 10.
  for (auto [query, limit] : std::vector<std::pair<std::string, uint32_t>>{
           {"", 5}, {"Sa", 5}, {"s-a", 5}, {std::string(33, 's'), 5}, {"sa", 0}, {"sa", 11}})
    EXPECT_EQ(codeOf(search(query, limit)), "ERR_BAD_REQUEST") << query << " " << limit;
}

TEST_F(Misc, MediaProbeOffersNoCandidatesByDefaultAndUnknownCallsAreNotFound) {
  // This connection never completes a login; authentication is begun and no more, and that is
  // enough for the probes below.
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", "00000000000000000000000000000000"))), "ERR_OK");
  wire::Request probe;
  probe.mutable_media_probe();
  // The connectivity test sends two probes at once.
  uint64_t first = c->send(probe), second = c->send(probe);
  auto r1 = c->await(first), r2 = c->await(second);
  ASSERT_EQ(codeOf(r1), "ERR_OK");
  ASSERT_EQ(codeOf(r2), "ERR_OK");
  EXPECT_NE(r1->media_probe_offer().probe_id(), r2->media_probe_offer().probe_id());
  const std::string& sdp = r1->media_probe_offer().sdp();
  EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
  EXPECT_NE(sdp.find("m=audio "), std::string::npos);
  EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);

  wire::Request answer;
  // Only the first probe is answered. Answering uses up its id, so the same request sent again
  // finds nothing.
  answer.mutable_media_probe_answer()->set_probe_id(r1->media_probe_offer().probe_id());
  answer.mutable_media_probe_answer()->set_sdp("v=0\r\n");
  EXPECT_EQ(codeOf(c->call(answer)), "ERR_OK");
  EXPECT_EQ(codeOf(c->call(answer)), "ERR_NOT_FOUND") << "each probe is answered once";

  auto alice = account("alice");
  auto s = session(*alice, *alice->devices[0]);
  std::vector<wire::Request> calls(4);
  // The registration fails for want of a kind, so call "c" never comes into being, and the three
  // requests after it must report an unknown call.
  calls[0].mutable_call_register()->set_call_id("c");
  calls[1].mutable_call_join()->set_call_id("c");
  calls[2].mutable_sfu_answer()->set_call_id("c");
  calls[3].mutable_call_leave()->set_call_id("c");
  EXPECT_EQ(codeOf(s->call(calls[0])), "ERR_BAD_REQUEST") << "a call without a kind";
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(codeOf(s->call(calls[i])), "ERR_NOT_FOUND");
}

// Puts one item of each stored sort on the server, restarts it on the same directory and compares.
// Everything before stop() is set-up for a check after it.
TEST_F(Misc, StateAndCertificateSurviveARestart) {
  Options first = options();
  first.serverId = "custom-7";
  start(std::move(first));
  const std::string print = srv->fingerprint();

  // Two devices for alice, so that one can be revoked while the other keeps working, and 25
  // prekeys per device, so that the one handed out below shows as 24.
  auto alice = account("alice", 2, 25);
  auto bob = account("bob", 1, 25);
  const TestDevice& a1 = *alice->devices[0];
  const TestDevice& b1 = *bob->devices[0];
  auto a = session(*alice, a1);
  wire::Request vis;
  vis.mutable_set_presence()->set_visible(true);
  ASSERT_EQ(codeOf(a->call(vis)), "ERR_OK");
  for (auto id : {"m1", "m2", "m3"})
    ASSERT_EQ(codeOf(a->call(sendReq(id, {"bob"}, {{"bob", b1.id}, {"alice", alice->devices[1]->id}}))), "ERR_OK");
  wire::Request bundle;
  bundle.mutable_get_bundle()->set_username("bob");
  bundle.mutable_get_bundle()->set_device_id(b1.id);
  auto taken = a->call(bundle);
  ASSERT_EQ(codeOf(taken), "ERR_OK");
  auto blob = a->call(blobCreateReq(4));
  const std::string blobId = blob->blob_created().blob_id();
  ASSERT_EQ(codeOf(a->call(blobWriteReq(blobId, 0, "data"))), "ERR_OK");
  ASSERT_EQ(codeOf(a->call(blobFinishReq(blobId))), "ERR_OK");
  // Left unfinished on purpose, with 4 of 8 bytes written: the restart has to keep the upload and
  // its position, not just finished blobs.
  auto partial = a->call(blobCreateReq(8));
  ASSERT_EQ(codeOf(a->call(blobWriteReq(partial->blob_created().blob_id(), 0, "half"))), "ERR_OK");
  ASSERT_EQ(codeOf(a->call(revokeReq(*alice, alice->devices[1]->id, unixNow()))), "ERR_OK");
  const std::string gid = "g-0123456789abcdef0123456789abcdef";
  wire::Request g;
  auto* m = g.mutable_group_create();
  m->set_group_id(gid);
  m->add_members("alice");
  m->add_members("bob");
  m->set_version(1);
  // The signature covers the group id, the operation, a hash of the members and the version, so
  // these values must equal the ones set in the request above.
  auto gsig =
      sig::Sign(a1.signPriv, labels::kGroupOp, {gid, "create", sig::MembersHash({"alice", "bob"}), sig::U64(1)});
  m->set_sig(std::string(gsig.begin(), gsig.end()));
  ASSERT_EQ(codeOf(a->call(g)), "ERR_OK");
  a.reset();

  srv->stop();
  start();  // the same directory, no server id given
  // Both values can only come from the data directory this time: the certificate from its PEM
  // files and the id from server.json.
  EXPECT_EQ(srv->fingerprint(), print);
  EXPECT_EQ(srv->serverId(), "custom-7");

  auto acc = srv->account("alice");
  ASSERT_TRUE(acc);
  EXPECT_TRUE(acc->presenceVisible);
  EXPECT_TRUE(acc->devices.at(alice->devices[1]->id).revoked);
  EXPECT_EQ(srv->account("bob")->devices.at(b1.id).opks.size(), 24u);
  EXPECT_EQ(*srv->blobData(blobId), "data");
  EXPECT_TRUE(srv->blob(blobId)->finished);
  EXPECT_EQ(srv->blob(partial->blob_created().blob_id())->written, 4u);
  ASSERT_TRUE(srv->group(gid));
  EXPECT_EQ(srv->group(gid)->creator(), "alice");
  EXPECT_EQ(srv->group(gid)->members_size(), 2);

  // Bob gets the three envelopes in order; the next bundle hands out another prekey.
  auto b = session(*bob, b1);
  std::vector<std::string> got;
  for (const wire::Push& p : b->takePushes(3, 150ms, [](const wire::Push& p) { return p.has_deliver(); }))
    if (p.has_deliver()) got.push_back(p.deliver().msg_id());
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3"}));
  auto again = session(*alice, a1);
  auto next = again->call(bundle);
  ASSERT_EQ(codeOf(next), "ERR_OK");
  // A prekey that was handed out before the restart must not be handed out again after it.
  EXPECT_NE(next->bundle().opk().opk_id(), taken->bundle().opk().opk_id());
  EXPECT_FALSE(openSession(*srv, *alice, *alice->devices[1])) << "still revoked";

  // A second restart after more changes keeps compacting to the same state.
  ASSERT_EQ(codeOf(b->call(ackReq("m2"))), "ERR_OK");
  b.reset();
  again.reset();
  srv->stop();
  start();
  std::vector<std::string> left;
  for (const auto& e : srv->queue("bob", b1.id)) left.push_back(e.msg_id());
  EXPECT_EQ(left, (std::vector<std::string>{"m1", "m3"}));
}

}  // namespace
}  // namespace quorl::testserver
