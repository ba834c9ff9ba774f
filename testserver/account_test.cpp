// Connection states, authentication, registration, device addition and revocation, and prekeys.

#include <functional>

#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"
#include "testserver/fixture.h"

namespace quorl::testserver {
namespace {

using R = wire::Request;
using base::Bytes;

// Sends wire requests to a test server and compares the answer codes, the pushes other sessions
// receive and the accounts the server stores with what is expected. A connection opens with
// auth_begin, whose challenge supplies a nonce, and goes on with a proof or a registration signed
// over that nonce; a new device of an existing account opens with add_device instead. Many tests
// are tables whose rows take a good request and spoil one part of it. Pushes collect on a session
// until they are read, so tests drain it before the step they measure.
const char* kProbeDevice = "00000000000000000000000000000000";

// Protobuf keeps bytes fields in std::string. Building from the iterator range copies zero bytes
// too, where a C-string constructor would stop at the first one.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The `expected` pushes and any that follow within a short time, as "case:detail" texts.
std::vector<std::string> drain(WireClient& c, size_t expected) {
  // With `expected` at 0 a call just clears what the setup caused, so the next drain shows the
  // effects of the step under test alone.
  std::vector<std::string> out;
  for (const wire::Push& p : c.takePushes(expected)) {
    switch (p.body_case()) {
      case wire::Push::kDeliver:
        out.push_back("deliver:" + p.deliver().msg_id());
        break;
      case wire::Push::kPrekeyLow:
        out.push_back("prekey_low:" + std::to_string(p.prekey_low().remaining()));
        break;
      case wire::Push::kOwnDeviceAdded:
        out.push_back("own_device_added:" + p.own_device_added().device().device_id());
        break;
      case wire::Push::kOwnDeviceRevoked:
        out.push_back("own_device_revoked:" + p.own_device_revoked().device_id());
        break;
      case wire::Push::kOwnDeviceOnline:
        out.push_back("own_device_online:" + p.own_device_online().device_id());
        break;
      case wire::Push::kPeerDevicesChanged:
        out.push_back("peer_devices_changed:" + p.peer_devices_changed().username());
        break;
      default:
        // A kind without a case of its own still adds an entry, so a stray push makes a comparison
        // with the expected list fail instead of going unnoticed.
        out.push_back("other");
        break;
    }
  }
  return out;
}

// Recognises a refusal by its text because the code is not enough: ERR_BAD_REQUEST also answers
// malformed content. The server's wording is therefore part of what the state table relies on; a
// reworded refusal would count here as a content error. A call that got no response at all gives
// false.
bool isStateRefusal(const base::Result<wire::Response>& r) {
  static const std::set<std::string> texts = {"not authenticated", "no challenge on this connection",
                                              "already authenticated", "add_device must open the connection"};
  return r && texts.count(r->error_message());
}

class Accounts : public ServerFixture {};

// Which request each connection state lets through. Bodies are empty: a request that passes the state check
// fails later for its content, never with a state refusal.
TEST_F(Accounts, ConnectionStateTable) {
  auto alice = account("alice");
  const TestDevice& phone = *alice->devices[0];

  // The order matters: the values 0 to 3 index Rule::allowed, so a new or moved state needs the
  // same change in each rule.
  enum State { New, Challenged, Authenticated, Login };
  // Builds a new connection and brings it into state `s`. A request under test may itself change
  // the state or close the connection, so a connection is not shared between table entries.
  auto open = [&](State s) -> std::unique_ptr<WireClient> {
    auto c = connect();
    switch (s) {
      case New:
        break;
      case Challenged:
        EXPECT_EQ(codeOf(c->call(authBeginReq("alice", phone.id))), "ERR_OK");
        break;
      case Authenticated:
        // authenticate returns an error that tests true when set, so EXPECT_FALSE here means
        // success.
        EXPECT_FALSE(authenticate(*c, *alice, phone, srv->serverId()));
        break;
      case Login: {
        // A new device each time, because add_device refuses a device the account already has. The
        // connection then stays in the state between adding a device and authenticating as it.
        TestDevice& extra = alice->addDevice();
        EXPECT_EQ(codeOf(c->call(addDeviceReq(*alice, extra))), "ERR_OK");
        break;
      }
    }
    return c;
  };

  // Allowed in: New, Challenged, Authenticated, Login. A refusal answers `refusal`.
  struct Rule {
    bool allowed[4];
    const char* refusal;
  };
  const Rule challengedOnly{{false, true, false, false}, "ERR_UNAUTHENTICATED"};
  // Also the default for a request that has no entry in `rules`.
  const Rule sessionOnly{{false, false, true, false}, "ERR_UNAUTHENTICATED"};
  // The keys are oneof case values, which protobuf makes equal to the field numbers, so the loop
  // below can look a rule up by field->number(). Reading one entry: auth_begin passes when New,
  // Challenged or in Login, and is refused with ERR_BAD_REQUEST once Authenticated.
  std::map<int, Rule> rules = {
      {R::kAuthBegin, {{true, true, false, true}, "ERR_BAD_REQUEST"}},
      {R::kAuthProof, challengedOnly},
      {R::kRegister, challengedOnly},
      {R::kCheckUsername, challengedOnly},
      {R::kMediaProbe, challengedOnly},
      {R::kMediaProbeAnswer, challengedOnly},
      {R::kAddDevice, {{true, true, false, false}, "ERR_BAD_REQUEST"}},
      {R::kRevokeDevice, {{false, false, true, true}, "ERR_UNAUTHENTICATED"}},
  };

  const auto* desc = wire::Request::descriptor();
  const auto* oneof = desc->FindOneofByName("body");
  // Stops the test when a request type is added or removed, so that someone decides which states
  // let it through. With 29 types, 8 have rules of their own and 21 fall to sessionOnly, and 4
  // states each make 116 connections.
  ASSERT_EQ(oneof->field_count(), 29);
  for (int i = 0; i < oneof->field_count(); ++i) {
    const auto* field = oneof->field(i);
    const Rule rule = rules.count(field->number()) ? rules[field->number()] : sessionOnly;
    for (State s : {New, Challenged, Authenticated, Login}) {
      auto c = open(s);
      wire::Request req;
      // Touching the submessage through reflection selects the oneof case and leaves its fields
      // empty. Without this call the request would have no body, and every round would test the
      // same thing.
      req.GetReflection()->MutableMessage(&req, field);
      auto r = c->call(req);
      // An answer must exist before the checks below: isStateRefusal is false for a missing one,
      // so a dropped connection would otherwise look like a request that passed.
      ASSERT_TRUE(r) << field->name() << " in state " << s << ": " << r.error().text();
      if (rule.allowed[s]) {
        EXPECT_FALSE(isStateRefusal(r)) << field->name() << " must pass state " << s << ": " << r->error_message();
      } else {
        EXPECT_TRUE(isStateRefusal(r)) << field->name() << " must be refused in state " << s;
        // Text and code are checked separately, since the same state can refuse different requests
        // with different codes: an authenticated connection answers auth_begin with
        // ERR_BAD_REQUEST and auth_proof with ERR_UNAUTHENTICATED.
        EXPECT_EQ(codeOf(r), rule.refusal) << field->name() << " in state " << s;
      }
    }
  }
}

// The parts an auth proof signs, which each row spoils in its own way.
struct Proof {
  std::string serverId;
  std::string username;
  std::string deviceId;
  std::string nonce;
  // The connection's channel binding, which ties the signature to one connection.
  Bytes binding;
  int64_t ts;
  // Not owned; the key must outlive the Proof.
  const base::SecretBytes* key;
};

// Signs all the parts in this fixed order but sends just the time and the signature. The server
// has to take the other parts from its own knowledge of the connection, so a wrong server id,
// name, device, nonce or binding shows up as a signature that does not verify.
wire::Request proofReq(const Proof& p) {
  wire::Request r;
  r.mutable_auth_proof()->set_ts(p.ts);
  r.mutable_auth_proof()->set_sig(
      str(sig::Sign(*p.key, labels::kAuth, {p.serverId, p.username, p.deviceId, p.nonce, sig::I64(p.ts), p.binding})));
  return r;
}

TEST_F(Accounts, AuthProofChecks) {
  auto alice = account("alice", 2);
  const TestDevice& phone = *alice->devices[0];
  const TestDevice& gone = *alice->devices[1];
  // Revoked directly on the server, before any row runs, so the rows for `gone` meet a device that
  // the account once had.
  ASSERT_FALSE(srv->revokeDevice("alice", gone.id));
  // The rows capture this key by reference and store its address in the Proof, so it has to live
  // as long as `rows`.
  const auto otherKey = cryptox::NewEd25519();

  struct Row {
    const char* name;
    const TestDevice* device;
    std::function<void(Proof&)> spoil;
    const char* want;
  };
  // The clock rows bracket the accepted window: 200 behind passes, 400 behind or ahead fails. The
  // changed time is both sent and signed, so these rows carry a valid signature and fail for the
  // time alone. For the revoked device the signature decides the answer: its own key earns
  // ERR_DEVICE_REVOKED, another key gets the plain refusal, so the revocation is not told to
  // someone without the key.
  std::vector<Row> rows = {
      {"good", &phone, [](Proof&) {}, "ERR_OK"},
      {"clock a little behind", &phone, [](Proof& p) { p.ts -= 200; }, "ERR_OK"},
      {"signed by another key", &phone, [&](Proof& p) { p.key = &otherKey; }, "ERR_UNAUTHENTICATED"},
      {"another server id", &phone, [](Proof& p) { p.serverId = "elsewhere"; }, "ERR_UNAUTHENTICATED"},
      {"another nonce", &phone, [](Proof& p) { p.nonce = str(cryptox::Random(32)); }, "ERR_UNAUTHENTICATED"},
      {"another channel", &phone, [](Proof& p) { p.binding = cryptox::Random(32); }, "ERR_UNAUTHENTICATED"},
      {"stale", &phone, [](Proof& p) { p.ts -= 400; }, "ERR_UNAUTHENTICATED"},
      {"from the future", &phone, [](Proof& p) { p.ts += 400; }, "ERR_UNAUTHENTICATED"},
      {"revoked device", &gone, [](Proof&) {}, "ERR_DEVICE_REVOKED"},
      {"revoked device, bad signature", &gone, [&](Proof& p) { p.key = &otherKey; }, "ERR_UNAUTHENTICATED"},
  };
  for (const auto& row : rows) {
    // A proof uses up its challenge, so each row needs its own connection and nonce.
    auto c = connect();
    auto ch = c->call(authBeginReq("alice", row.device->id));
    ASSERT_EQ(codeOf(ch), "ERR_OK");
    // Starts from values that would all be accepted; `spoil` then changes at most one of them,
    // which makes that one the cause of the refusal.
    Proof p{srv->serverId(), "alice",   row.device->id,       ch->auth_challenge().nonce(),
            c->binding(),    unixNow(), &row.device->signPriv};
    row.spoil(p);
    EXPECT_EQ(codeOf(c->call(proofReq(p))), row.want) << row.name;
  }

  // An unknown device is refused like a bad proof.
  auto c = connect();
  auto ch = c->call(authBeginReq("alice", "0123456789abcdef0123456789abcdef"));
  // Signed with the phone's real key over the unknown id, so a key that belongs to the account
  // does not help a device id that does not.
  Proof p{
      srv->serverId(), "alice",        "0123456789abcdef0123456789abcdef", ch->auth_challenge().nonce(), c->binding(),
      unixNow(),       &phone.signPriv};
  EXPECT_EQ(codeOf(c->call(proofReq(p))), "ERR_UNAUTHENTICATED");
}

TEST_F(Accounts, NonceAnswersOneProof) {
  auto alice = account("alice");
  const TestDevice& phone = *alice->devices[0];
  auto c = connect();
  auto ch = c->call(authBeginReq("alice", phone.id));
  Proof good{srv->serverId(), "alice",   phone.id,       ch->auth_challenge().nonce(),
             c->binding(),    unixNow(), &phone.signPriv};
  Proof bad = good;
  // Far outside the clock window, so this proof fails while the nonce and the other parts it
  // shares with `good` are correct.
  bad.ts += 1000;
  EXPECT_EQ(codeOf(c->call(proofReq(bad))), "ERR_UNAUTHENTICATED");
  EXPECT_EQ(codeOf(c->call(proofReq(good))), "ERR_UNAUTHENTICATED") << "the nonce was used up by the failed proof";

  // A proof made for one connection does not open another.
  auto other = connect();
  ASSERT_EQ(codeOf(other->call(authBeginReq("alice", phone.id))), "ERR_OK");
  // `good` still names the first connection's nonce and binding, and neither matches this
  // connection although it has an open challenge of its own.
  EXPECT_EQ(codeOf(other->call(proofReq(good))), "ERR_UNAUTHENTICATED");

  // A new challenge on the first connection works, and a second proof after success is refused.
  ASSERT_FALSE(authenticate(*c, *alice, phone, srv->serverId()));
  // Here the state refuses it: a proof is accepted only while a challenge is open, and success has
  // ended that.
  EXPECT_EQ(codeOf(c->call(proofReq(good))), "ERR_UNAUTHENTICATED");
  EXPECT_EQ(codeOf(c->call(authBeginReq("alice", phone.id))), "ERR_BAD_REQUEST");
}

TEST_F(Accounts, SessionAuthenticationPushesAndReplacesOlderSession) {
  // Thirty one-time prekeys per device keep the stock above the low mark of 20, so no prekey_low
  // push mixes with the online pushes compared below.
  auto alice = account("alice", 2, 30);
  const TestDevice& phone = *alice->devices[0];
  const TestDevice& laptop = *alice->devices[1];
  auto lap = session(*alice, laptop);
  drain(*lap, 0);
  auto first = session(*alice, phone);
  // The laptop was connected first, so it is the one to hear that the phone came online.
  EXPECT_EQ(drain(*lap, 1), std::vector<std::string>{"own_device_online:" + phone.id});

  auto second = session(*alice, phone);
  EXPECT_TRUE(first->waitClosed()) << "one session per device";
  EXPECT_FALSE(second->closed());
  // Replacing a session announces the phone again, although it was online all along.
  EXPECT_EQ(drain(*lap, 1), std::vector<std::string>{"own_device_online:" + phone.id});
}

TEST_F(Accounts, RegisterChecksInOrder) {
  auto taken = account("taken");
  struct Row {
    const char* name;
    std::string username;
    std::function<void(wire::Register&, TestAccount&, TestDevice&)> spoil;
    const char* want;
  };
  // Puts in a well-formed signature by the account's real identity key over the given server id
  // and nonce, so a row fails for what was signed and not for a malformed signature. The signature
  // covers these three values; the device record and the signed prekey carry their own, which
  // later rows spoil.
  auto resign = [](wire::Register& m, TestAccount& a, const std::string& serverId, const std::string& nonce) {
    m.set_sig(str(sig::Sign(a.ikPriv, labels::kRegister, {serverId, a.username, nonce})));
  };
  std::string serverId = srv->serverId();
  // Rows with two faults fix the order of the checks, since the answer can name just one. A taken
  // name with profile 7 gives ERR_USERNAME_TAKEN, so the name is looked at before the profile.
  std::vector<Row> rows = {
      {"good", "newbie", [](auto&, auto&, auto&) {}, "ERR_OK"},
      {"test key profile", "tester", [](wire::Register& m, auto&, auto&) { m.set_kdf_version(255); }, "ERR_OK"},
      {"username differs from the challenge", "carol",
       [](wire::Register& m, auto&, auto&) { m.set_username("carol2"); }, "ERR_BAD_REQUEST"},
      {"device differs from the challenge", "carol",
       [](wire::Register& m, auto&, auto&) { m.mutable_device()->set_device_id("0123456789abcdef0123456789abcdef"); },
       "ERR_BAD_REQUEST"},
      {"invalid username", "Carol", [](auto&, auto&, auto&) {}, "ERR_BAD_REQUEST"},
      {"taken, with a bad profile too", "taken", [](wire::Register& m, auto&, auto&) { m.set_kdf_version(7); },
       "ERR_USERNAME_TAKEN"},
      {"reserved for the probe", "probe", [](auto&, auto&, auto&) {}, "ERR_USERNAME_TAKEN"},
      {"unknown profile, with a bad signature too", "carol",
       [](wire::Register& m, auto&, auto&) {
         // With both faults present the answer names the profile, so the profile is checked before
         // the signature.
         m.set_kdf_version(2);
         m.set_sig("bad");
       },
       "ERR_KDF_VERSION_REJECTED"},
      {"identity key of 31 bytes", "carol",
       [](wire::Register& m, auto&, auto&) { m.set_ik_sign_pub(m.ik_sign_pub().substr(1)); }, "ERR_INVALID_SIGNATURE"},
      {"registration signed over another nonce", "carol",
       [&](wire::Register& m, TestAccount& a, auto&) { resign(m, a, serverId, "other nonce"); },
       "ERR_INVALID_SIGNATURE"},
      {"registration signed for another server", "carol",
       [&](wire::Register& m, TestAccount& a, auto&) {
         m.set_sig(str(sig::Sign(a.ikPriv, labels::kRegister, {"x", a.username, "n"})));
       },
       "ERR_INVALID_SIGNATURE"},
      {"device record not signed by the identity", "carol",
       [](wire::Register& m, auto&, auto&) { m.mutable_device()->set_sig_add_dev(std::string(64, 'x')); },
       "ERR_INVALID_SIGNATURE"},
      {"signed prekey not signed by the device", "carol",
       [](wire::Register& m, auto&, auto&) { m.mutable_spk()->set_spk_id(m.spk().spk_id() + 1); },
       "ERR_INVALID_SIGNATURE"},
      {"no signed prekey", "carol", [](wire::Register& m, auto&, auto&) { m.clear_spk(); }, "ERR_INVALID_SIGNATURE"},
      {"repeated one-time prekey id", "carol",
       [](wire::Register& m, auto&, auto&) { m.mutable_opks(1)->set_opk_id(m.opks(0).opk_id()); }, "ERR_BAD_REQUEST"},
      {"one-time prekey of 31 bytes", "carol",
       [](wire::Register& m, auto&, auto&) { m.mutable_opks(0)->set_pub(std::string(31, 'k')); }, "ERR_BAD_REQUEST"},
  };
  for (const auto& row : rows) {
    // Each row makes a new identity, and most of the refused ones reuse the name carol. Should one
    // of them be accepted by mistake, the carol rows after it would start to answer
    // ERR_USERNAME_TAKEN.
    TestAccount a(row.username);
    TestDevice& d = a.addDevice();
    auto c = connect();
    auto ch = c->call(authBeginReq(row.username, d.id));
    ASSERT_EQ(codeOf(ch), "ERR_OK");
    // Five one-time prekeys: the row with a repeated id needs at least two, and the count is
    // checked on the stored account at the end.
    wire::Request req = registerReq(a, d, ch->auth_challenge().server_id(), ch->auth_challenge().nonce(), 5);
    // Spoiling comes after signing, so a changed field keeps the signature made for its old value.
    // The accessor ends in an underscore because `register` is a C++ keyword.
    row.spoil(*req.mutable_register_(), a, d);
    EXPECT_EQ(codeOf(c->call(req)), row.want) << row.name;
  }
  auto acc = srv->account("newbie");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->kdfVersion, 1u);
  EXPECT_EQ(acc->devices.size(), 1u);
  EXPECT_EQ(acc->devices.begin()->second.opks.size(), 5u);
  // The refused registrations left nothing behind, not even a reserved name.
  EXPECT_FALSE(srv->account("carol"));
  EXPECT_FALSE(srv->account("probe"));
}

TEST_F(Accounts, RegisterLeavesTheConnectionUnauthenticated) {
  TestAccount a("dora");
  TestDevice& d = a.addDevice();
  auto c = connect();
  auto ch = c->call(authBeginReq("dora", d.id));
  ASSERT_EQ(codeOf(c->call(registerReq(a, d, srv->serverId(), ch->auth_challenge().nonce()))), "ERR_OK");
  wire::Request gd;
  gd.mutable_get_devices()->add_usernames("dora");
  // get_devices needs a session, so its refusal shows that registering did not create one.
  EXPECT_EQ(codeOf(c->call(gd)), "ERR_UNAUTHENTICATED");
  // The clean-up after a local failure authenticates on the same connection and revokes the device.
  ASSERT_FALSE(authenticate(*c, a, d, srv->serverId()));
  EXPECT_EQ(codeOf(c->call(revokeReq(a, d.id, unixNow()))), "ERR_OK");
  // The device revoked itself, which ends its own session after the answer.
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(srv->account("dora")) << "the account keeps its name";
}

TEST_F(Accounts, CheckUsername) {
  auto taken = account("taken");
  auto c = connect();
  // check_username needs an open challenge, not a session. No proof follows, so neither the name
  // nor the device has to exist.
  ASSERT_EQ(codeOf(c->call(authBeginReq("probe", kProbeDevice))), "ERR_OK");
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{{"free_name", "ERR_OK"},
                                                                            {"taken", "ERR_USERNAME_TAKEN"},
                                                                            {"probe", "ERR_USERNAME_TAKEN"},
                                                                            {"Not-Valid", "ERR_BAD_REQUEST"},
                                                                            {"ab", "ERR_BAD_REQUEST"}}) {
    wire::Request r;
    r.mutable_check_username()->set_username(name);
    // All five names are asked on one connection: unlike a proof, a check does not use up the
    // challenge.
    EXPECT_EQ(codeOf(c->call(r)), want) << name;
  }
}

TEST_F(Accounts, AddDeviceChecksAndPushes) {
  auto alice = account("alice");
  auto bob = account("bob");
  auto aliceSession = session(*alice, *alice->devices[0]);
  auto bobSession = session(*bob, *bob->devices[0]);
  drain(*aliceSession, 0);
  drain(*bobSession, 0);

  // Has the same username but an identity key of its own, as a login with a wrong passphrase
  // would.
  TestAccount impostor("alice");
  TestDevice& fake = impostor.addDevice();
  TestDevice& laptop = alice->addDevice();
  TestDevice& spoiled = alice->addDevice();
  // 64 bytes is the length of an Ed25519 signature, so this one fails in verification and not for
  // its size.
  spoiled.spk.set_sig(std::string(64, 'x'));

  struct Row {
    const char* name;
    wire::Request req;
    const char* want;
  };
  // Made as a good request for alice and then renamed, so the account name is its only fault.
  wire::Request unknown = addDeviceReq(*alice, laptop);
  unknown.mutable_add_device()->set_username("nobody");
  std::vector<Row> rows;
  rows.push_back({"unknown account", unknown, "ERR_NOT_FOUND"});
  rows.push_back(
      {"record of another identity (wrong passphrase)", addDeviceReq(impostor, fake), "ERR_INVALID_SIGNATURE"});
  rows.push_back({"bad signed prekey", addDeviceReq(*alice, spoiled), "ERR_INVALID_SIGNATURE"});
  rows.push_back({"replayed current device", addDeviceReq(*alice, *alice->devices[0]), "ERR_BAD_REQUEST"});
  rows.push_back({"good", addDeviceReq(*alice, laptop), "ERR_OK"});
  // Depends on the row before it, which added the laptop; the order of these two must stay.
  rows.push_back({"same device again", addDeviceReq(*alice, laptop), "ERR_BAD_REQUEST"});
  for (auto& row : rows) {
    // add_device must open its connection, so the rows cannot share one.
    auto c = connect();
    EXPECT_EQ(codeOf(c->call(row.req)), row.want) << row.name;
  }
  // Six requests give a single push: drain also collects late arrivals, so a push caused by a
  // refused row would show up here.
  EXPECT_EQ(drain(*aliceSession, 1), std::vector<std::string>{"own_device_added:" + laptop.id});
  EXPECT_EQ(drain(*bobSession, 1), std::vector<std::string>{"peer_devices_changed:alice"});

  // A revoked device's record never comes back.
  ASSERT_FALSE(srv->revokeDevice("alice", laptop.id));
  auto c = connect();
  // The record is still correctly signed, so the server has to remember the revoked id to refuse
  // it.
  EXPECT_EQ(codeOf(c->call(addDeviceReq(*alice, laptop))), "ERR_BAD_REQUEST");
}

TEST_F(Accounts, LoginRevokesTheEarlierDevice) {
  auto alice = account("alice");
  TestDevice& old = *alice->devices[0];
  TestDevice& fresh = alice->addDevice();
  auto c = connect();
  ASSERT_EQ(codeOf(c->call(addDeviceReq(*alice, fresh))), "ERR_OK");
  // The connection that added the device goes on to become its session, with no reconnect in
  // between.
  ASSERT_FALSE(authenticate(*c, *alice, fresh, srv->serverId()));
  EXPECT_EQ(codeOf(c->call(revokeReq(*alice, old.id, unixNow()))), "ERR_OK");
  EXPECT_EQ(codeOf(c->call(revokeReq(*alice, old.id, unixNow()))), "ERR_NOT_FOUND") << "already gone";

  // Without authenticating, the login connection may still revoke (its own clean-up).
  TestDevice& third = alice->addDevice();
  auto d = connect();
  ASSERT_EQ(codeOf(d->call(addDeviceReq(*alice, third))), "ERR_OK");
  // Revocation is signed by the account's identity key, so the request carries its own proof and
  // can pass without a session.
  EXPECT_EQ(codeOf(d->call(revokeReq(*alice, third.id, unixNow()))), "ERR_OK");
  EXPECT_FALSE(d->closed()) << "the login connection is not the revoked device's session";
}

TEST_F(Accounts, RevokeChecksAndEffects) {
  auto alice = account("alice", 3);
  auto bob = account("bob");
  TestDevice& phone = *alice->devices[0];
  TestDevice& laptop = *alice->devices[1];
  TestDevice& tablet = *alice->devices[2];
  // The phone connects before the laptop, which is why the phone has one online push to drain and
  // the laptop none.
  auto p = session(*alice, phone);
  auto l = session(*alice, laptop);
  auto b = session(*bob, *bob->devices[0]);
  drain(*p, 1);  // the laptop came online
  drain(*l, 0);
  drain(*b, 0);

  // Something queued for the laptop goes with it.
  ASSERT_EQ(
      codeOf(b->call(sendReq("m1", {"alice"}, {{"alice", phone.id}, {"alice", laptop.id}, {"alice", tablet.id}}))),
      "ERR_OK");
  // Takes the copies of m1 off the two connected devices. The tablet never connects, so its copy
  // stays queued for the check further down.
  drain(*p, 1);
  drain(*l, 1);

  TestAccount other("alice");
  struct Row {
    const char* name;
    wire::Request req;
    const char* want;
  };
  // All rows go through the phone's session and must leave the laptop in place for the real
  // revocation later. Another user's device answers the same as one that does not exist.
  std::vector<Row> rows = {
      {"signed by another identity", revokeReq(other, laptop.id, unixNow()), "ERR_INVALID_SIGNATURE"},
      {"stale", revokeReq(*alice, laptop.id, unixNow() - 700), "ERR_BAD_REQUEST"},
      {"unknown device", revokeReq(*alice, "0123456789abcdef0123456789abcdef", unixNow()), "ERR_NOT_FOUND"},
      {"bob's device", revokeReq(*alice, bob->devices[0]->id, unixNow()), "ERR_NOT_FOUND"},
  };
  for (auto& row : rows) EXPECT_EQ(codeOf(p->call(row.req)), row.want) << row.name;
  wire::Request spoiled = revokeReq(*alice, laptop.id, unixNow());
  // One second more is well within the accepted time, so the refusal comes from the signature and
  // not from the clock.
  spoiled.mutable_revoke_device()->set_ts(spoiled.revoke_device().ts() + 1);
  EXPECT_EQ(codeOf(p->call(spoiled)), "ERR_INVALID_SIGNATURE") << "the time is signed";

  EXPECT_EQ(codeOf(p->call(revokeReq(*alice, laptop.id, unixNow()))), "ERR_OK");
  EXPECT_EQ(drain(*p, 1), std::vector<std::string>{"own_device_revoked:" + laptop.id});
  EXPECT_EQ(drain(*b, 1), std::vector<std::string>{"peer_devices_changed:alice"});
  // Read before waiting for the close: the revoked device must get the push first and lose its
  // connection afterwards.
  auto lp = l->nextPush();
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->own_device_revoked().device_id(), laptop.id) << "the revoked device hears it too";
  EXPECT_TRUE(l->waitClosed());
  EXPECT_TRUE(srv->queue("alice", laptop.id).empty());
  // Revoking one device leaves the copy of m1 queued for another one.
  EXPECT_EQ(srv->queue("alice", tablet.id).size(), 1u);

  auto again = connect();
  EXPECT_EQ(codeOf(again->call(authBeginReq("alice", laptop.id))), "ERR_OK") << "no hint in the challenge";
  // A second auth_begin replaces the first challenge, so the proof has to use this nonce.
  auto ch = again->call(authBeginReq("alice", laptop.id));
  EXPECT_EQ(codeOf(again->call(authProofReq(*alice, laptop, srv->serverId(), ch->auth_challenge().nonce(),
                                            again->binding(), unixNow()))),
            "ERR_DEVICE_REVOKED");

  wire::Request gd;
  gd.mutable_get_devices()->add_usernames("alice");
  auto devs = b->call(gd);
  ASSERT_EQ(codeOf(devs), "ERR_OK");
  ASSERT_EQ(devs->devices().users_size(), 1);
  std::vector<std::string> ids;
  for (const auto& d : devs->devices().users(0).devices()) ids.push_back(d.device_id());
  // The remaining devices keep their order, with the laptop's place closed up.
  EXPECT_EQ(ids, (std::vector<std::string>{phone.id, tablet.id}));
  wire::Request gb;
  gb.mutable_get_bundle()->set_username("alice");
  gb.mutable_get_bundle()->set_device_id(laptop.id);
  EXPECT_EQ(codeOf(b->call(gb)), "ERR_NOT_FOUND");

  // A device may revoke itself and still gets the answer.
  EXPECT_EQ(codeOf(p->call(revokeReq(*alice, phone.id, unixNow()))), "ERR_OK");
  // The answer above had to arrive before this close, or the call would have failed.
  EXPECT_TRUE(p->waitClosed());
}

TEST_F(Accounts, DeviceDirectory) {
  auto alice = account("alice", 2);
  auto bob = account("bob");
  auto s = session(*alice, *alice->devices[0]);
  wire::Request gd;
  // The answer follows the first mention of each known name, giving bob and then alice from these
  // four entries.
  for (auto n : {"bob", "nobody", "alice", "bob"}) gd.mutable_get_devices()->add_usernames(n);
  auto r = s->call(gd);
  ASSERT_EQ(codeOf(r), "ERR_OK");
  ASSERT_EQ(r->devices().users_size(), 2) << "unknown names left out, repeats answered once";
  EXPECT_EQ(r->devices().users(0).username(), "bob");
  EXPECT_EQ(r->devices().users(0).ik_sign_pub(), str(bob->ikPub));
  EXPECT_EQ(r->devices().users(1).username(), "alice");
  ASSERT_EQ(r->devices().users(1).devices_size(), 2);
  // Compares the whole serialized record, since clients verify the signature in it and a changed
  // field would break that.
  EXPECT_EQ(r->devices().users(1).devices(0).SerializeAsString(), alice->devices[0]->record.SerializeAsString());
  EXPECT_EQ(r->devices().users(1).devices(1).device_id(), alice->devices[1]->id);
}

wire::Request bundleReq(const std::string& user, const std::string& device) {
  wire::Request r;
  r.mutable_get_bundle()->set_username(user);
  r.mutable_get_bundle()->set_device_id(device);
  return r;
}

TEST_F(Accounts, BundlesHandOutEachOneTimePrekeyOnce) {
  auto alice = account("alice", 1, 21);
  auto bob = account("bob");
  TestDevice& phone = *alice->devices[0];
  auto a = session(*alice, phone);
  // The low mark is below 20, so neither 21 nor 20 left causes a push.
  EXPECT_TRUE(drain(*a, 0).empty()) << "21 prekeys are not low";
  auto b = session(*bob, *bob->devices[0]);

  std::set<uint32_t> seen;
  for (int i = 0; i < 21; ++i) {
    auto r = b->call(bundleReq("alice", phone.id));
    ASSERT_EQ(codeOf(r), "ERR_OK");
    EXPECT_EQ(r->bundle().username(), "alice");
    EXPECT_EQ(r->bundle().device().device_id(), phone.id);
    EXPECT_EQ(r->bundle().ik_sign_pub(), str(alice->ikPub));
    EXPECT_EQ(r->bundle().spk().SerializeAsString(), phone.spk.SerializeAsString());
    ASSERT_TRUE(r->bundle().has_opk());
    // insert returns false in `second` for an id already in the set, so 21 successes mean 21
    // different prekeys.
    EXPECT_TRUE(seen.insert(r->bundle().opk().opk_id()).second) << "handed out twice";
  }
  auto empty = b->call(bundleReq("alice", phone.id));
  ASSERT_EQ(codeOf(empty), "ERR_OK");
  // An empty stock is no error: the bundle still comes, with the signed prekey alone.
  EXPECT_FALSE(empty->bundle().has_opk()) << "none left";

  // The connected owner hears it each time the stock is below 20 after a hand-out.
  auto low = drain(*a, 21);
  // The first hand-out leaves 20 and is silent, the next twenty leave 19 down to 0, and the
  // request that found nothing left reports 0 once more: 20 + 1 = 21 pushes.
  ASSERT_EQ(low.size(), 21u);
  EXPECT_EQ(low.front(), "prekey_low:19");
  EXPECT_EQ(low.back(), "prekey_low:0");

  // And again at its next authentication, until it uploads.
  auto again = session(*alice, phone);
  EXPECT_EQ(drain(*again, 1), std::vector<std::string>{"prekey_low:0"});
  wire::Request up;
  for (auto& k : phone.makeOpks(100)) *up.mutable_upload_prekeys()->add_opks() = k;
  EXPECT_EQ(codeOf(again->call(up)), "ERR_OK");
  auto third = session(*alice, phone);
  // With 100 prekeys in stock the next authentication brings no warning.
  EXPECT_TRUE(drain(*third, 0).empty());

  // The last pair joins a real user with a real device of someone else, which must be refused like
  // an unknown one.
  for (auto [user, device] : std::vector<std::pair<std::string, std::string>>{
           {"nobody", phone.id}, {"alice", "0123456789abcdef0123456789abcdef"}, {"bob", phone.id}})
    EXPECT_EQ(codeOf(b->call(bundleReq(user, device))), "ERR_NOT_FOUND") << user;
}

TEST_F(Accounts, UploadPrekeys) {
  auto alice = account("alice", 1, 5);
  TestDevice& phone = *alice->devices[0];
  auto a = session(*alice, phone);

  auto spkReq = [](const wire::SignedPreKey& s) {
    wire::Request r;
    *r.mutable_upload_prekeys()->mutable_spk() = s;
    return r;
  };
  auto opkReq = [](const std::vector<wire::OneTimePreKey>& ks) {
    wire::Request r;
    for (const auto& k : ks) *r.mutable_upload_prekeys()->add_opks() = k;
    return r;
  };
  // A copy, taken before the rotation, so the old prekey can be offered again after the new one.
  const wire::SignedPreKey first = phone.spk;
  const wire::SignedPreKey second = phone.rotateSpk();
  // Keeps the id and signature of `second` but swaps the key under them.
  wire::SignedPreKey forged = second;
  forged.set_pub(std::string(32, 'f'));
  wire::Request both = spkReq(second);
  *both.mutable_upload_prekeys()->add_opks() = phone.makeOpks(1)[0];
  auto dup = phone.makeOpks(2);
  dup[1].set_opk_id(dup[0].opk_id());
  auto known = phone.makeOpks(1);
  known[0].set_opk_id(1);  // still in stock from registration

  struct Row {
    const char* name;
    wire::Request req;
    const char* want;
  };
  // The rows run in order on one session and build on each other: the old signed prekey is refused
  // because the rotated one was stored two rows earlier, and sending the current one again is
  // accepted, so a client may repeat an upload whose answer it lost.
  std::vector<Row> rows = {
      {"neither", wire::Request(), "ERR_BAD_REQUEST"},
      {"both", both, "ERR_BAD_REQUEST"},
      {"forged signed prekey", spkReq(forged), "ERR_INVALID_SIGNATURE"},
      {"rotated signed prekey", spkReq(second), "ERR_OK"},
      {"the same again", spkReq(second), "ERR_OK"},
      {"an older one", spkReq(first), "ERR_BAD_REQUEST"},
      {"repeated ids in a batch", opkReq(dup), "ERR_BAD_REQUEST"},
      {"an id already in stock", opkReq(known), "ERR_BAD_REQUEST"},
      {"new batch", opkReq(phone.makeOpks(10)), "ERR_OK"},
  };
  // Selects the upload body but leaves it empty. Without this the row would send a request with no
  // body at all, which is a different error.
  rows[0].req.mutable_upload_prekeys();
  for (auto& row : rows) EXPECT_EQ(codeOf(a->call(row.req)), row.want) << row.name;
  auto acc = srv->account("alice");
  EXPECT_EQ(acc->devices.at(phone.id).spk.SerializeAsString(), second.SerializeAsString());
  // Five from registration plus the accepted batch of ten. The refused batches added none of their
  // keys, not even the valid one sent together with a signed prekey.
  EXPECT_EQ(acc->devices.at(phone.id).opks.size(), 15u);
}

}  // namespace
}  // namespace quorl::testserver
