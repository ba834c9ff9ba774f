// The device directory with identity pinning, own devices and provisioning, and prekey maintenance.

#include <gtest/gtest.h>

#include "core/base/bigendian.h"
#include "core/cryptox/labels.h"
#include "core/engine/engine_testing.h"
#include "core/engine/history.h"
#include "core/engine/prekeys.h"
#include "proto/sig/sig.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;
using namespace std::chrono_literals;

class DirectoryTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  size_t storedDevices(Dev& d, const std::string& user) {
    size_t n = 0;
    d.inTx([&](store::Tx& t) -> Error {
      auto r = t.peerDevices(user);
      if (!r) return r.error();
      n = r->size();
      return Error();
    });
    return n;
  }
};

TEST_F(DirectoryTest, PinsOnFirstContactAndAnnouncesLaterDevices) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  auto first = alice.peer().fetchDevices(bg(), {"bob"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["bob"].size(), 2u);
  EXPECT_TRUE(alice.ofCase(apipb::Event::kDeviceAdded).empty());  // first contact announces nothing

  Dev bob3(hub, sameAccount(bobAcct), t0());
  ASSERT_TRUE(alice.peer().fetchDevices(bg(), {"bob"}));
  auto added = alice.ofCase(apipb::Event::kDeviceAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].device_added().username(), "bob");
  EXPECT_EQ(added[0].device_added().device_id(), bob3.id);
  EXPECT_FALSE(added[0].device_added().own());
  wire::DeviceRecord rec = bob3.eng->self().Record;
  EXPECT_EQ(added[0].device_added().fingerprint(), deviceFingerprint("bob", &rec));
  EXPECT_EQ(added[0].device_added().fingerprint().size(), 64u);

  // A device that leaves the answer leaves the store without an event.
  {
    std::lock_guard lk(hub.mu_);
    auto& acct = hub.accounts["bob"];
    acct.order.erase(std::remove(acct.order.begin(), acct.order.end(), bob2.id), acct.order.end());
  }
  alice.take();
  ASSERT_TRUE(alice.peer().fetchDevices(bg(), {"bob"}));
  EXPECT_EQ(storedDevices(alice, "bob"), 2u);
  EXPECT_TRUE(alice.take().empty());
}

TEST_F(DirectoryTest, ChangedIdentityRefusesTheWholeAnswer) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  auto carolAcct = newAccount("carol");
  Dev carol(hub, carolAcct, t0());
  ASSERT_TRUE(alice.peer().fetchDevices(bg(), {"bob", "carol"}));
  // Bob's account now answers with another key (and carol, in the same answer, gets a new device).
  auto impostor = newAccount("bob");
  {
    std::lock_guard lk(hub.mu_);
    hub.accounts["bob"].ik = impostor.Public();
  }
  Dev carol2(hub, sameAccount(carolAcct), t0());
  auto r = alice.peer().fetchDevices(bg(), {"bob", "carol"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(store::ErrPinnedIdentityMismatch));
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error().code(), apipb::API_IDENTITY_MISMATCH);
  EXPECT_EQ(errors[0].error().message(), "bob: store: pinned identity mismatch");
  EXPECT_EQ(storedDevices(alice, "bob"), 1u);
  EXPECT_EQ(storedDevices(alice, "carol"), 1u);  // nothing of that answer was stored
  // Sending to bob is refused for good: the message is dropped, not retried.
  alice.startDirect("carol");
  alice.inTx([](store::Tx& t) {
    store::Conversation c;
    c.id = "bob";
    c.kind = store::ConvKind::Direct;
    c.title = "bob";
    return t.upsertConversation(c);
  });
  alice.send("bob", "are you you?");
  alice.take();
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
}

TEST_F(DirectoryTest, IdentityKeyOfTheWrongLengthRefusesTheWholeAnswer) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev carol(hub, newAccount("carol"), t0());
  for (size_t size : {33u, 31u, 0u}) {
    SCOPED_TRACE(size);
    {
      std::lock_guard lk(hub.mu_);
      hub.accounts["bob"].ik = base::Bytes(size, 0x07);
    }
    alice.take();
    auto r = alice.peer().fetchDevices(bg(), {"carol", "bob"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(store::ErrPinnedIdentityMismatch));
    auto errors = alice.ofCase(apipb::Event::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error().code(), apipb::API_IDENTITY_MISMATCH);
    EXPECT_EQ(errors[0].error().message(), "store: pinned identity mismatch");
    EXPECT_EQ(storedDevices(alice, "carol"), 0u);  // nothing of that answer was stored
    alice.inTx([](store::Tx& t) -> Error {
      EXPECT_TRUE(t.pinnedIdentity("bob").error().is(store::ErrNotFound));
      return Error();
    });
  }
  // The real key is then pinned as on any first contact.
  {
    std::lock_guard lk(hub.mu_);
    hub.accounts["bob"].ik = bobAcct.Public();
  }
  auto r = alice.peer().fetchDevices(bg(), {"carol", "bob"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(storedDevices(alice, "bob"), 1u);
}

TEST_F(DirectoryTest, BadRecordsAndRevokedDevicesAreDropped) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  Dev bob3(hub, sameAccount(bobAcct), t0());
  auto stranger = newAccount("bob");
  {
    std::lock_guard lk(hub.mu_);
    // bob2's record signed by another key; bob3 recorded as revoked below.
    hub.accounts["bob"].devices[bob2.id].record = bob2.eng->self().Device.Record(stranger);
  }
  alice.inTx([&](store::Tx& t) { return t.revokeDevice("bob", bob3.id); });
  auto r = alice.peer().fetchDevices(bg(), {"bob"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)["bob"].size(), 1u);
  EXPECT_EQ((*r)["bob"][0].device_id(), bob.id);
  EXPECT_TRUE(alice.ofCase(apipb::Event::kError).empty());
  // An answer holding a user who was not asked for changes nothing for that user.
  auto other = alice.peer().fetchDevices(bg(), {"carol"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(DirectoryTest, DeviceListedTwiceKeepsTheFirstAndTheContactUsable) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  {
    std::lock_guard lk(hub.mu_);
    // The server lists bob's first device twice.
    auto& acct = hub.accounts["bob"];
    acct.order = {bob.id, bob2.id, bob.id};
  }
  auto r = alice.peer().fetchDevices(bg(), {"bob"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)["bob"].size(), 2u);
  EXPECT_EQ((*r)["bob"][0].device_id(), bob.id);
  EXPECT_EQ((*r)["bob"][1].device_id(), bob2.id);
  EXPECT_EQ(storedDevices(alice, "bob"), 2u);
  EXPECT_TRUE(alice.ofCase(apipb::Event::kError).empty());

  // The chat opens and a text reaches each of bob's devices exactly once.
  alice.startDirect("bob");
  alice.send("bob", "once each");
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].send().targets_size(), 2);
  EXPECT_EQ(bob.deliver(), 1u);
  EXPECT_EQ(bob2.deliver(), 1u);
}

TEST_F(DirectoryTest, OwnDevicesAnnouncedAfterTheFirstFetch) {
  Dev alice(hub, aliceAcct, t0());
  ASSERT_TRUE(alice.peer().fetchDevices(bg(), {"alice"}));
  EXPECT_TRUE(alice.ofCase(apipb::Event::kDeviceAdded).empty());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  ASSERT_TRUE(alice.peer().fetchDevices(bg(), {"alice"}));
  auto added = alice.ofCase(apipb::Event::kDeviceAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].device_added().own());
  EXPECT_EQ(added[0].device_added().device_id(), alice2.id);

  auto list = alice.eng->ListDevices(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].current());
  EXPECT_EQ((*list)[0].device_id(), alice.id);
  EXPECT_FALSE((*list)[1].current());
}

TEST_F(DirectoryTest, StartDirectNormalisesAndRefusesOwnName) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  auto c = alice.eng->StartDirect(bg(), "  BOB ");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id, "bob");
  EXPECT_EQ(c->title, "bob");
  for (const char* bad : {"ALICE", "a", "no way", ""}) {
    auto r = alice.eng->StartDirect(bg(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(base::ErrInvalidArgument));
    EXPECT_EQ(r.error().text(), "invalid argument: invalid username");
  }
  alice.net->connected = false;
  auto off = alice.eng->StartDirect(bg(), "bob");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrOffline));
  EXPECT_TRUE(off.error().is(transport::ErrNetwork));
}

TEST_F(DirectoryTest, RevokeDeviceChecksAndRecordsOnceTheServerConfirms) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  auto other = newAccount("alice");
  Error wrong = alice.eng->RevokeDevice(bg(), other, alice2.id);
  EXPECT_TRUE(wrong.is(ErrWrongPassphrase));
  EXPECT_TRUE(wrong.is(base::ErrInvalidArgument));
  Error self = alice.eng->RevokeDevice(bg(), aliceAcct, alice.id);
  EXPECT_EQ(self.text(), "invalid argument: cannot remove the current device");
  EXPECT_TRUE(alice.eng->RevokeDevice(bg(), aliceAcct, "").is(base::ErrInvalidArgument));
  EXPECT_EQ(alice.net->count(wire::Request::kRevokeDevice), 0u);

  auto revoked = [&](const std::string& dev) {
    bool out = false;
    alice.inTx([&](store::Tx& t) -> Error {
      auto r = t.deviceRevoked("alice", dev);
      if (!r) return r.error();
      out = *r;
      return Error();
    });
    return out;
  };
  auto pendingOf = [&]() {
    std::map<std::string, bool> out;
    auto list = alice.eng->ListDevices(bg());
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& d : *list) out[d.device_id()] = d.removal_pending();
    }
    return out;
  };

  // Offline: the removal waits, and the device stays what the server still lists, so fan-outs still match.
  alice.net->connected = false;
  Error off = alice.eng->RevokeDevice(bg(), aliceAcct, alice2.id);
  EXPECT_TRUE(off.is(ErrOffline));
  EXPECT_FALSE(revoked(alice2.id));
  alice.net->connected = true;
  auto before = pendingOf();
  EXPECT_EQ(before, (std::map<std::string, bool>{{alice.id, false}, {alice2.id, true}}));

  // The next connection sends the signed request again; once confirmed, the device is revoked here.
  alice.peer().onConnected(bg());
  auto req = alice.net->sent(wire::Request::kRevokeDevice);
  ASSERT_EQ(req.size(), 1u);
  const auto& rd = req[0].revoke_device();
  EXPECT_EQ(rd.device_id(), alice2.id);
  EXPECT_EQ(rd.ts(), 1'700'000'000);
  EXPECT_FALSE(
      sig::Verify(aliceAcct.Public(), bytes(rd.sig()), labels::kRevokeDevice, {rd.device_id(), sig::I64(rd.ts())}));
  EXPECT_TRUE(revoked(alice2.id));
  EXPECT_EQ(pendingOf(), (std::map<std::string, bool>{{alice.id, false}}));
  alice.peer().onConnected(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kRevokeDevice), 1u);  // nothing left to send

  // Refused at once: nothing is recorded and nothing waits.
  Dev alice3(hub, sameAccount(aliceAcct), t0());
  alice.net->fail(wire::Request::kRevokeDevice, wire::ERR_BAD_REQUEST);
  EXPECT_TRUE(transport::IsCode(alice.eng->RevokeDevice(bg(), aliceAcct, alice3.id), wire::ERR_BAD_REQUEST));
  EXPECT_FALSE(revoked(alice3.id));
  EXPECT_FALSE(pendingOf()[alice3.id]);

  // A passing failure keeps it; a refusal on a later connection drops it and tells the person.
  alice.net->fail(wire::Request::kRevokeDevice, wire::ERR_INTERNAL);
  EXPECT_TRUE(transport::IsCode(alice.eng->RevokeDevice(bg(), aliceAcct, alice3.id), wire::ERR_INTERNAL));
  EXPECT_TRUE(pendingOf()[alice3.id]);
  alice.net->fail(wire::Request::kRevokeDevice, wire::ERR_BAD_REQUEST);
  alice.take();
  alice.peer().onConnected(bg());
  auto errors = alice.ofCase(apipb::Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error().code(), apipb::API_SERVER);
  EXPECT_EQ(errors[0].error().message(),
            "removal of device " + alice3.id + " was refused by the server; remove it again");
  EXPECT_FALSE(revoked(alice3.id));
  EXPECT_FALSE(pendingOf()[alice3.id]);
}

TEST_F(DirectoryTest, NewOwnDeviceGetsActiveGroupsOnly) {
  Dev alice(hub, aliceAcct, t0());
  alice.inTx([](store::Tx& t) -> Error {
    store::Group active{"g-00000000000000000000000000000001",     "team", "alice",
                        std::vector<std::string>{"alice", "bob"}, 3,      true};
    store::Group left{"g-00000000000000000000000000000002", "old", "bob", std::vector<std::string>{"bob"}, 1, false};
    if (Error e = t.putGroup(active)) return e;
    return t.putGroup(left);
  });
  // The push naming this very device does nothing.
  wire::Push self;
  *self.mutable_own_device_added()->mutable_device() = alice.eng->self().Record;
  alice.peer().push(bg(), self);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);

  Dev alice2(hub, sameAccount(aliceAcct), t0());
  wire::Push p;
  *p.mutable_own_device_added()->mutable_device() = alice2.eng->self().Record;
  alice.peer().push(bg(), p);
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].send().single());
  ASSERT_EQ(alice2.deliver(), 1u);  // applied by the group code later; acknowledged now
  EXPECT_EQ(hub.acks("alice", alice2.id).size(), 1u);
}

// ---- provisioning and prekeys ----

TEST(Provisioning, StoresSelfPinAndFirstPrekeys) {
  TempDir dir;
  auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
  ASSERT_TRUE(st);
  auto acct = newAccount("dora");
  std::optional<Provisioned> prov;
  Error err = st->tx(bg(), [&](store::Tx& t) -> Error {
    auto p = Provision(t, acct, identity::NewDevice(), t0());
    if (!p) return p.error();
    prov = std::move(*p);
    if (Error e = InitHistory(t, false)) return e;
    auto self = LoadSelf(t);
    if (!self) return self.error();
    EXPECT_EQ(self->Username, "dora");
    EXPECT_EQ(self->IKSignPub, acct.Public());
    EXPECT_EQ(self->KDFVersion, identity::ProfileTest.Version);
    EXPECT_EQ(self->Record.SerializeAsString(), prov->Self.Record.SerializeAsString());
    EXPECT_EQ(self->Device.ID, prov->Self.Device.ID);
    EXPECT_EQ(self->Device.KeyPub(), prov->Self.Device.KeyPub());
    auto pinned = t.pinnedIdentity("dora");
    EXPECT_TRUE(pinned && *pinned == acct.Public());
    auto spk = t.currentSPK();
    EXPECT_TRUE(spk && spk->id == 1);
    auto up = t.getKV(kSPKUploaded);
    EXPECT_TRUE(up && readBe32(up->span()) == 1u);
    auto next = t.getKV(kOPKNext);
    EXPECT_TRUE(next && readBe32(next->span()) == 101u);
    EXPECT_TRUE(t.getOPK(1) && t.getOPK(100));
    EXPECT_FALSE(t.getOPK(101));
    auto hist = loadHistory(t);
    EXPECT_TRUE(hist && hist->status == HistoryStatus::Pending && hist->done == 0);
    auto raw = t.getKV("history");
    EXPECT_TRUE(raw && raw->view() == R"({"status":"pending","cursor":"","source":"","done":0,"total":0})");
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(prov->OPKs.size(), 100u);
  EXPECT_FALSE(sig::VerifySPK(prov->Self.Device.KeyPub(), &prov->SPK));
}

TEST(Provisioning, HistoryStateOfANewAccountIsDone) {
  TempDir dir;
  auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
  ASSERT_TRUE(st);
  Error err = st->tx(bg(), [](store::Tx& t) -> Error {
    if (Error e = InitHistory(t, true)) return e;
    auto raw = t.getKV("history");
    EXPECT_TRUE(raw && raw->view() == R"({"status":"done","cursor":"","source":"","done":0,"total":0})");
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
}

TEST(Provisioning, HistoryStatusesKeepTheirStoredNames) {
  const std::pair<HistoryStatus, std::string_view> cases[] = {
      {HistoryStatus::Done, "done"}, {HistoryStatus::Pending, "pending"}, {HistoryStatus::Pulling, "pulling"}};
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(historyStatusName(status), name);
    auto back = historyStatusFromName(name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, status);
  }

  // A status this version does not know is a clear error, not a guess.
  TempDir dir;
  auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
  ASSERT_TRUE(st);
  Error err = st->tx(bg(), [](store::Tx& t) -> Error {
    std::string_view raw = R"({"status":"paused","cursor":"","source":"","done":0,"total":0})";
    if (Error e = t.putKV("history", base::bytesOf(raw))) return e;
    auto hist = loadHistory(t);
    EXPECT_FALSE(hist);
    EXPECT_TRUE(hist.error().is(base::ErrBadJson));
    EXPECT_EQ(hist.error().text(), "bad json: unknown history status \"paused\"");
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
}

TEST(Provisioning, LoadSelfWithoutRecord) {
  TempDir dir;
  auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
  ASSERT_TRUE(st);
  Error err = st->tx(bg(), [](store::Tx& t) { return LoadSelf(t).error(); });
  EXPECT_TRUE(err.is(store::ErrNotFound));
  EXPECT_EQ(err.text(), "engine: load self: store: not found");
}

class PrekeyTest : public DirectoryTest {
 protected:
  std::optional<store::SPK> spk(Dev& d, uint32_t id) {
    std::optional<store::SPK> out;
    d.inTx([&](store::Tx& t) -> Error {
      auto r = t.getSPK(id);
      if (r) out = std::move(*r);
      return r || r.error().is(store::ErrNotFound) ? Error() : r.error();
    });
    return out;
  }
  void setUploaded(Dev& d, std::optional<uint32_t> id) {
    d.inTx([&](store::Tx& t) {
      return t.putKV(kSPKUploaded, id ? std::span<const uint8_t>(base::bigEndian32(*id)) : base::bytesOf(""));
    });
  }
};

TEST_F(PrekeyTest, SignedPrekeyUploadAndRotation) {
  Dev alice(hub, aliceAcct, t0());
  // Fresh and confirmed: nothing to send, also just before the week is over.
  alice.clock->setWall(t0() + 7 * 24h - 1h);
  alice.peer().maintainPrekeys(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kUploadPrekeys), 0u);

  // Not confirmed: uploaded again unchanged, then recorded.
  setUploaded(alice, std::nullopt);
  alice.peer().maintainPrekeys(bg());
  auto up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].upload_prekeys().spk().spk_id(), 1u);
  EXPECT_EQ(up[0].upload_prekeys().opks_size(), 0);
  alice.peer().maintainPrekeys(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kUploadPrekeys), 1u);

  // Exactly a week old: rotated, even while offline; the upload waits for a connection.
  alice.clock->setWall(t0() + 7 * 24h);
  alice.net->connected = false;
  alice.peer().maintainPrekeys(bg());
  auto old = spk(alice, 1);
  auto fresh = spk(alice, 2);
  ASSERT_TRUE(old && fresh);
  EXPECT_EQ(old->retiredAt, 1'700'000'000 + 7 * 86400);
  EXPECT_EQ(fresh->retiredAt, 0);
  alice.net->connected = true;
  alice.peer().maintainPrekeys(bg());
  up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].upload_prekeys().spk().spk_id(), 2u);
  EXPECT_FALSE(sig::VerifySPK(alice.eng->self().Device.KeyPub(), &up[1].upload_prekeys().spk()));

  // Retired prekeys stay 48 hours.
  alice.clock->setWall(t0() + 7 * 24h + 47h);
  alice.peer().maintainPrekeys(bg());
  EXPECT_TRUE(spk(alice, 1));
  alice.clock->setWall(t0() + 7 * 24h + 49h);
  alice.peer().maintainPrekeys(bg());
  EXPECT_FALSE(spk(alice, 1));
  EXPECT_TRUE(spk(alice, 2));
}

TEST_F(PrekeyTest, RefillMakesTheNextHundredAndKeepsFiveHundred) {
  Dev alice(hub, aliceAcct, t0());
  wire::Push low;
  low.mutable_prekey_low()->set_remaining(3);
  alice.peer().push(bg(), low);
  auto up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].upload_prekeys().opks_size(), 100);
  EXPECT_EQ(up[0].upload_prekeys().opks(0).opk_id(), 101u);
  EXPECT_EQ(up[0].upload_prekeys().opks(99).opk_id(), 200u);
  EXPECT_FALSE(up[0].upload_prekeys().has_spk());
  for (int i = 0; i < 4; ++i) alice.peer().push(bg(), low);  // 600 made in all
  alice.inTx([](store::Tx& t) -> Error {
    EXPECT_FALSE(t.getOPK(100));
    EXPECT_TRUE(t.getOPK(101));
    EXPECT_TRUE(t.getOPK(600));
    return Error();
  });
  // Failed uploads are logged; the keys stay and go out, all together and once, with the next maintenance.
  alice.net->connected = false;
  alice.peer().push(bg(), low);
  alice.peer().push(bg(), low);
  alice.net->connected = true;
  alice.inTx([](store::Tx& t) -> Error {
    EXPECT_TRUE(t.getOPK(800));
    return Error();
  });
  const size_t before = alice.net->count(wire::Request::kUploadPrekeys);
  alice.peer().maintainPrekeys(bg());
  up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), before + 1);
  ASSERT_EQ(up.back().upload_prekeys().opks_size(), 200);
  EXPECT_EQ(up.back().upload_prekeys().opks(0).opk_id(), 601u);
  EXPECT_EQ(up.back().upload_prekeys().opks(199).opk_id(), 800u);
  alice.peer().maintainPrekeys(bg());
  alice.peer().push(bg(), low);  // the next batch alone
  up = alice.net->sent(wire::Request::kUploadPrekeys);
  ASSERT_EQ(up.size(), before + 2);
  EXPECT_EQ(up.back().upload_prekeys().opks(0).opk_id(), 801u);
  EXPECT_EQ(up.back().upload_prekeys().opks_size(), 100);
}

TEST_F(PrekeyTest, UsedOneTimePrekeyIsSpentOnce) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "one");
  alice.send("bob", "two");
  alice.peer().flush(bg());
  auto envs = hub.take("bob", bob.id);
  ASSERT_EQ(envs.size(), 2u);
  content::PreKeyMessage a, b;
  ASSERT_TRUE(a.ParseFromString(envs[0].ciphertext()) && b.ParseFromString(envs[1].ciphertext()));
  EXPECT_EQ(a.ek_pub(), b.ek_pub());  // both carry the same prekey data
  ASSERT_TRUE(a.has_opk());
  for (const auto& e : envs) bob.peer().envelope(bg(), e);
  EXPECT_EQ(bob.messages("alice").size(), 2u);
  bob.inTx([&](store::Tx& t) -> Error {
    EXPECT_TRUE(t.getOPK(a.opk_id()).error().is(store::ErrNotFound));
    auto rows = t.sessions("alice", alice.id);
    EXPECT_TRUE(rows && rows->size() == 1u);
    return Error();
  });
}

}  // namespace
}  // namespace quorl::engine
