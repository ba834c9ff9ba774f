/*
 * Passes messages between two ratchet states, Alice (p.a) and Bob (p.b), and checks what opens,
 * what is refused and what the states hold afterwards. Most steps go through three helpers: send
 * encrypts, open decrypts and compares the text, refuse expects an error and an unchanged state.
 * Alice can send at once, but Bob needs a message from her first, so the order of calls decides
 * who starts a new chain. The receive time is passed in by hand, so key expiry needs no waiting.
 * The later tests reload states from JSON, damage single fields and inspect the buffers a wipe
 * releases.
 */
#include "core/session/ratchet.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/json.h"
#include "core/base/secret_testing.h"
#include "core/session/session_testing.h"

namespace quorl::session {
namespace {

using content::v1::RatchetMessage;
using testing::sameState;

// The default receive time for open and refuse. Being fixed, it makes expiry depend on the offsets
// a test adds and not on the machine's clock.
const base::WallTime kT0 = base::WallTime(std::chrono::seconds(1'700'000'000));

// GoogleTest builds a new fixture for each TEST_F, so each test starts from a fresh pair and may
// leave its states in any condition.
class RatchetTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may rely on a complete
  // pair.
  void SetUp() override { ASSERT_TRUE(testing::setUp(p)); }

  RatchetMessage send(State& s, std::string_view text) {
    auto m = s.Encrypt(base::bytesOf(text));
    // ASSERT_TRUE needs a function that returns void, so a failure is recorded here and an empty
    // message goes back to the caller.
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : RatchetMessage{};
  }
  // Decrypts and expects the text.
  void open(State& s, const RatchetMessage& m, std::string_view want, base::WallTime now = kT0) {
    auto r = s.Decrypt(&m, now);
    // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->view(), want);
  }
  // Expects the error and an unchanged state.
  void refuse(State& s, const RatchetMessage& m, const base::Sentinel& want, base::WallTime now = kT0) {
    // The clone is compared as it stands, without pruning, so this helper fits only calls at which
    // no stored key expires.
    State before = s.Clone();
    auto r = s.Decrypt(&m, now);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(want)) << r.error().text();
    EXPECT_TRUE(sameState(before, s)) << "a failed decryption must leave the session as it was";
  }

  testing::Pair p;
};

TEST_F(RatchetTest, ConversationWithTurnsAndSizes) {
  for (std::string text : {std::string(), std::string("a"), std::string(1000, 'x')}) {
    RatchetMessage m = send(p.a, text);
    // The header is 40 bytes of plaintext; sealing adds a 24-byte nonce and a 16-byte tag, which
    // gives 80 whatever the text length.
    EXPECT_EQ(m.header().size(), 80u);
    // The same 40 bytes of sealing on the body: the empty text gives 40, "a" gives 41 and 1,000
    // characters give 1,040.
    EXPECT_EQ(m.ciphertext().size(), text.size() + 40);
    open(p.b, m, text);
  }
  for (int turn = 0; turn < 4; ++turn) {
    // Even turns are Bob's. He can go first here because he has just opened three messages from
    // Alice, and each change of speaker then starts a new chain.
    State& from = turn % 2 ? p.a : p.b;
    State& to = turn % 2 ? p.b : p.a;
    for (int i = 0; i < 3; ++i) {
      std::string text = "turn " + std::to_string(turn) + " #" + std::to_string(i);
      open(to, send(from, text), text);
    }
  }
  EXPECT_FALSE(p.a.Skipped.has_value()) << "in-order delivery never skips";
}

TEST_F(RatchetTest, ResponderCannotSendFirst) {
  // Bob's sending chain comes from the ratchet step that his first incoming message causes. Before
  // that there is nothing to derive a message key from.
  auto r = p.b.Encrypt(base::bytesOf("hi"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrNoSendingChain));
  EXPECT_EQ(r.error().text(), "ratchet: no sending chain yet");
}

TEST_F(RatchetTest, OutOfOrderUsesAndRemovesSkippedKeys) {
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1"), m2 = send(p.a, "2");
  open(p.b, m2, "2");
  ASSERT_TRUE(p.b.Skipped.has_value());
  // Message 2 came first, so the keys for 0 and 1 were stored on the way, in the order of their
  // numbers.
  ASSERT_EQ(p.b.Skipped->size(), 2u);
  EXPECT_EQ((*p.b.Skipped)[0].N, 0u);
  EXPECT_EQ((*p.b.Skipped)[1].N, 1u);
  open(p.b, m0, "0");
  open(p.b, m1, "1");
  ASSERT_TRUE(p.b.Skipped.has_value()) << "a list that once held keys stays a list";
  EXPECT_TRUE(p.b.Skipped->empty());
}

// Numbers 0 and 2 of Alice's first chain stay undelivered across a turn. Opening number 1 stores
// key 0; key 2 can be stored only once Bob learns how long that chain was.
TEST_F(RatchetTest, OldChainMessagesAfterRatchetTurns) {
  RatchetMessage late0 = send(p.a, "late 0");
  RatchetMessage first = send(p.a, "first");
  RatchetMessage late2 = send(p.a, "late 2");
  open(p.b, first, "first");
  open(p.a, send(p.b, "reply"), "reply");   // Alice turns
  RatchetMessage next = send(p.a, "next");  // new chain: Bob learns PN = 3
  // Bob has read the old chain up to number 1, so he expects 2 there. With PN = 3 he stores the
  // one key left, number 2, before he moves to the new chain.
  open(p.b, next, "next");
  ASSERT_EQ(p.b.Skipped->size(), 2u);  // 0 and 2 of the first chain
  open(p.b, late2, "late 2");
  open(p.b, late0, "late 0");
}

TEST_F(RatchetTest, ReplaysAndTamperingAreRefusedWithoutChange) {
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1");
  open(p.b, m1, "1");
  open(p.b, m0, "0");
  refuse(p.b, m0, ErrRatchetCannotDecrypt);  // from the skipped list, already used
  refuse(p.b, m1, ErrRatchetCannotDecrypt);  // current chain, already used
  // The same replay once more, to pin the text of the error as well as its kind.
  EXPECT_EQ(p.b.Decrypt(&m1, kT0).error().text(), "ratchet: cannot decrypt");

  RatchetMessage m2 = send(p.a, "2");
  struct Case {
    const char* name;
    // The positions follow the box layout of nonce, ciphertext, tag. The 80-byte header has its
    // ciphertext at 24 to 63 and its last tag byte at 79; the body of the one-character text is 24
    // + 1 + 16 = 41 bytes, so 24 is its only ciphertext byte and 40 its last tag byte.
    size_t field, at;  // field 0: header, 1: body
  };
  for (Case c : std::vector<Case>{{"header nonce", 0, 0},
                                  {"header ciphertext", 0, 30},
                                  {"header tag", 0, 79},
                                  {"body nonce", 1, 0},
                                  {"body ciphertext", 1, 24},
                                  {"body tag", 1, 40}}) {
    // A new copy for each case, so exactly one bit differs from the good message.
    RatchetMessage bad = m2;
    std::string& f = c.field == 0 ? *bad.mutable_header() : *bad.mutable_ciphertext();
    f[c.at] = static_cast<char>(f[c.at] ^ 1);
    SCOPED_TRACE(c.name);
    refuse(p.b, bad, ErrRatchetCannotDecrypt);
    // If the counter moved on a message that fails, number 2 would count as used and the good m2
    // at the end could not open.
    EXPECT_EQ(p.b.Nr, 2u);
  }
  RatchetMessage shortHeader = m2;
  shortHeader.mutable_header()->pop_back();
  refuse(p.b, shortHeader, ErrRatchetCannotDecrypt);
  State before = p.b.Clone();
  // Done by hand because refuse takes the message by reference and cannot pass a null pointer.
  auto none = p.b.Decrypt(nullptr, kT0);
  EXPECT_TRUE(none.error().is(ErrRatchetCannotDecrypt));
  EXPECT_TRUE(sameState(before, p.b));
  open(p.b, m2, "2");  // the good message still opens
}

TEST_F(RatchetTest, HeaderSealedUnderOtherKeyOrOfWrongSizeIsRefused) {
  // A header that opens under the current header key but is not 40 bytes.
  RatchetMessage m = send(p.a, "x");
  SecretBytes hk = p.a.HKs->clone();  // Alice's sending header key is Bob's first NHKr
  // Sealed with the right key and no associated data, the box authenticates. Only the check on the
  // plaintext length, 41 instead of 40, can refuse it.
  auto odd = cryptox::Seal(hk.span(), base::Bytes(41, 0), {});
  ASSERT_TRUE(odd.ok());
  RatchetMessage bad = m;
  bad.set_header(std::string(odd->begin(), odd->end()));
  refuse(p.b, bad, ErrRatchetCannotDecrypt);
  open(p.b, m, "x");
}

TEST_F(RatchetTest, GapLimitInANewChain) {
  // Alice's first chain reaches Bob first with number 1,000: accepted, 1,000 keys stored.
  std::vector<RatchetMessage> ms;
  for (int i = 0; i <= 1001; ++i) ms.push_back(send(p.a, std::to_string(i)));

  // Number 1,001 would need the keys 0 to 1,000 stored, which is 1,001 keys and one over the
  // limit. Number 1,000 needs 0 to 999, which just fits.
  refuse(p.b, ms[1001], ErrRatchetTooManySkipped);
  EXPECT_EQ(p.b.Decrypt(&ms[1001], kT0).error().text(), "ratchet: too many skipped messages");
  open(p.b, ms[1000], "1000");
  ASSERT_EQ(p.b.Skipped->size(), 1000u);
  EXPECT_EQ(p.b.Skipped->front().N, 0u);
  EXPECT_EQ(p.b.Skipped->back().N, 999u);
  // After number 1,000 this is the next expected message, so it adds no skipped key. The two after
  // it take the oldest and the newest stored key.
  open(p.b, ms[1001], "1001");
  open(p.b, ms[0], "0");
  open(p.b, ms[999], "999");
}

TEST_F(RatchetTest, SkippedListKeepsTheNewest1000AcrossChains) {
  std::vector<RatchetMessage> chain1;
  for (int i = 0; i < 601; ++i) chain1.push_back(send(p.a, "c1 " + std::to_string(i)));
  open(p.b, chain1[600], "c1 600");  // 600 skipped
  // Alice has to open a reply before she starts a second chain. Bob has already read the first
  // chain to its end, so the turn itself adds no skipped keys.
  open(p.a, send(p.b, "turn"), "turn");
  std::vector<RatchetMessage> chain2;
  for (int i = 0; i < 600; ++i) chain2.push_back(send(p.a, "c2 " + std::to_string(i)));
  open(p.b, chain2[599], "c2 599");  // 599 more: 1,199 > 1,000

  ASSERT_EQ(p.b.Skipped->size(), 1000u);
  std::set<uint32_t> chain1Left;
  // Of the 600 + 599 = 1,199 keys, 199 go. That leaves 401 of chain 1 (199 to 599) in front of 599
  // of chain 2; if number 0 of chain 2 stood among the first 401, the minimum would be 0.
  for (size_t i = 0; i < 401; ++i) chain1Left.insert((*p.b.Skipped)[i].N);
  EXPECT_EQ(*chain1Left.begin(), 199u) << "the 199 oldest keys are the ones dropped";
  refuse(p.b, chain1[198], ErrRatchetCannotDecrypt);
  open(p.b, chain1[199], "c1 199");
  open(p.b, chain2[0], "c2 0");
}

TEST_F(RatchetTest, SkippedKeysExpireAfterSevenDays) {
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1"), m2 = send(p.a, "2");
  open(p.b, m2, "2", kT0);
  const auto week = std::chrono::seconds(kSkippedKeyLifetime);

  // Pruned as a copy, because p.b still needs both keys for the decryptions below.
  State copy = p.b.Clone();
  copy.Prune(kT0 + week - std::chrono::seconds(1));
  EXPECT_EQ(copy.Skipped->size(), 2u) << "7 days minus one second: kept";
  copy.Prune(kT0 + week);
  EXPECT_EQ(copy.Skipped->size(), 0u) << "7 days exactly: dropped";

  open(p.b, m0, "0", kT0 + week - std::chrono::seconds(1));
  // Decrypt is called directly because refuse would report a change: the expired key is dropped
  // although the message does not open.
  auto r = p.b.Decrypt(&m1, kT0 + week);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrRatchetCannotDecrypt));
  EXPECT_TRUE(p.b.Skipped->empty()) << "pruning stays even when the decryption fails";
}

TEST_F(RatchetTest, JsonRoundTripKeepsAbsentAndEmpty) {
  // A fresh responder: most fields absent, skipped never used.
  SecretBytes json = p.b.Marshal();
  std::string text(json.view());
  EXPECT_TRUE(text.starts_with("{\"dhs\":\"")) << text;
  EXPECT_NE(text.find("\"dhr\":null,\"rk\":\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"cks\":null,\"ckr\":null,\"hks\":null,\"hkr\":null,\"nhks\":\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"ns\":0,\"nr\":0,\"pn\":0,\"ad\":\"" + base::base64Encode(p.b.AD->span()) +
                             "\",\"skipped\":null}"))
      << text;
  auto back = Unmarshal(json.span());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(sameState(*back, p.b));
  EXPECT_TRUE(back->Encrypt(base::bytesOf("x")).error().is(ErrNoSendingChain));

  // A state with skipped keys, then an emptied list, then an empty byte string.
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1");
  open(p.b, m1, "1");
  SecretBytes withSkipped = p.b.Marshal();
  EXPECT_NE(std::string(withSkipped.view()).find("\"skipped\":[{\"hk\":\""), std::string::npos);
  EXPECT_NE(std::string(withSkipped.view()).find("\",\"n\":0,\"mk\":\""), std::string::npos);
  auto b2 = Unmarshal(withSkipped.span());
  ASSERT_TRUE(b2.ok());
  EXPECT_TRUE(sameState(*b2, p.b));
  // The reloaded state opens the late message, which shows that the stored key itself survived the
  // round trip and not only its place in the list.
  open(*b2, m0, "0");
  SecretBytes emptied = b2->Marshal();
  EXPECT_TRUE(std::string(emptied.view()).ends_with("\"skipped\":[]}"));
  auto b3 = Unmarshal(emptied.span());
  ASSERT_TRUE(b3.ok());
  ASSERT_TRUE(b3->Skipped.has_value());
  EXPECT_TRUE(b3->Skipped->empty());
  b3->DHr = SecretBytes();  // empty, not absent
  // The temporary that Marshal returns lives until the end of this statement, so the span stays
  // valid while Unmarshal reads it.
  auto b4 = Unmarshal(b3->Marshal().span());
  ASSERT_TRUE(b4.ok());
  ASSERT_TRUE(b4->DHr.has_value());
  EXPECT_TRUE(b4->DHr->empty());
  EXPECT_EQ(std::string(b3->Marshal().view()), std::string(b4->Marshal().view()));

  // The reader also takes missing fields as absent and refuses wrong types.
  auto minimal = Unmarshal(base::bytesOf("{}"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->RK.has_value());
  EXPECT_FALSE(minimal->Skipped.has_value());
  // 4294967296 is 2^32, one more than a 32-bit counter holds. The skipped entry lacks "at": a
  // missing field is accepted at the top level but not inside an entry.
  for (const char* bad : {"[]", "{\"rk\":5}", "{\"ns\":-1}", "{\"ns\":4294967296}", "{\"skipped\":{}}",
                          "{\"skipped\":[{\"hk\":\"\",\"n\":0,\"mk\":\"\"}]}", "{\"rk\":\"%%%\"}", "not json"}) {
    auto r = Unmarshal(base::bytesOf(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
}

// The JSON form as a general JSON writer gives it: keys in field order, compact, Base64 strings, null for an
// absent byte string. The state's own writer must match it byte for byte, so stored states read the same.
std::string generalForm(const State& s) {
  // The return type is spelled out because the two returns, nullptr and a string, have no common
  // type to deduce.
  auto bytes = [](const std::optional<SecretBytes>& b) -> base::Json {
    if (!b) return nullptr;
    return base::base64Encode(b->span());
  };
  base::Json j = base::Json::object();
  j["dhs"] = bytes(s.DHs);
  j["dhr"] = bytes(s.DHr);
  j["rk"] = bytes(s.RK);
  j["cks"] = bytes(s.CKs);
  j["ckr"] = bytes(s.CKr);
  j["hks"] = bytes(s.HKs);
  j["hkr"] = bytes(s.HKr);
  j["nhks"] = bytes(s.NHKs);
  j["nhkr"] = bytes(s.NHKr);
  j["ns"] = s.Ns;
  j["nr"] = s.Nr;
  j["pn"] = s.PN;
  j["ad"] = bytes(s.AD);
  if (!s.Skipped) {
    j["skipped"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& k : *s.Skipped) {
      base::Json e = base::Json::object();
      e["hk"] = base::base64Encode(k.HK.span());
      e["n"] = k.N;
      e["mk"] = base::base64Encode(k.MK.span());
      e["at"] = k.At;
      list.push_back(std::move(e));
    }
    j["skipped"] = std::move(list);
  }
  return j.dump();
}

TEST_F(RatchetTest, StateJsonIsTheGeneralCompactFormAndEveryLayoutReadsBack) {
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1");
  open(p.b, m1, "1");  // one skipped key
  State edge = p.b.Clone();
  edge.DHr = SecretBytes();  // empty, not absent
  edge.Ns = UINT32_MAX;
  edge.Nr = 10;
  edge.PN = 1'000'000;
  // The sizes cover each Base64 ending: 1 and 31 bytes end in two padding signs, 2 and 32 in one,
  // 33 and 0 in none. The times cover a negative value and both ends of the 64-bit range.
  edge.Skipped->push_back({SecretBytes(1), UINT32_MAX, SecretBytes(2), -1});
  edge.Skipped->push_back({SecretBytes(33), 0, SecretBytes(0), INT64_MIN});
  edge.Skipped->push_back({SecretBytes(31), 7, SecretBytes(32), INT64_MAX});
  State emptied = p.b.Clone();
  emptied.Skipped->clear();
  const State* states[] = {&p.a, &p.b, &edge, &emptied};
  const State none;  // every field absent
  std::vector<const State*> all(std::begin(states), std::end(states));
  all.push_back(&none);

  for (const State* s : all) {
    const std::string want = generalForm(*s);
    EXPECT_EQ(std::string(s->Marshal().view()), want);
    // The written form, and the same state laid out otherwise (spaced, keys in another order, counters
    // left out when zero), all read back to the same state.
    base::Json j = base::Json::parse(want);
    base::Json reordered = base::Json::object();
    for (auto it = j.rbegin(); it != j.rend(); ++it) {
      // A counter left out must read back as zero, otherwise sameState below would fail for the
      // states that have one.
      if (it->is_number() && it->get<int64_t>() == 0) continue;
      reordered[it.key()] = *it;
    }
    for (const std::string& text : std::vector<std::string>{want, j.dump(2), reordered.dump()}) {
      auto back = Unmarshal(base::bytesOf(text));
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
      EXPECT_TRUE(sameState(*back, *s)) << text;
    }
  }

  // The written layout with a value out of its range, or not as JSON allows, is refused all the same.
  const std::string good = generalForm(p.a);
  const std::string ns = "\"ns\":" + std::to_string(p.a.Ns);
  // Without a match, find would return npos and the replace below would throw instead of testing
  // the reader.
  ASSERT_NE(good.find(ns), std::string::npos);
  for (std::string value : {"\"ns\":4294967296", "\"ns\":01", "\"ns\":-1", "\"ns\":1.0"}) {
    std::string bad = good;
    bad.replace(bad.find(ns), ns.size(), value);
    EXPECT_FALSE(Unmarshal(base::bytesOf(bad)).ok()) << bad;
  }
  std::string badBytes = good;
  // The marker "rk":" is 6 characters long, so this overwrites the first Base64 character of the
  // value with one outside the alphabet.
  badBytes.replace(badBytes.find("\"rk\":\"") + 6, 1, "%");
  EXPECT_FALSE(Unmarshal(base::bytesOf(badBytes)).ok());
  EXPECT_FALSE(Unmarshal(base::bytesOf(good + "x")).ok());
  EXPECT_FALSE(Unmarshal(base::bytesOf(good.substr(0, good.size() - 1))).ok());
}

TEST_F(RatchetTest, ReloadedStateSendsItsOwnRatchetKey) {
  // Every message reloads its state; the header must carry the public half of the key the state now holds,
  // also when another state with a different key was used just before.
  auto headerKey = [](const State& s, const RatchetMessage& m) {
    // The sender's own header key opens the header it has just sealed. The first 32 of the 40
    // bytes are the ratchet public key.
    auto plain = cryptox::Open(s.HKs->span(), base::bytesOf(m.header()), {});
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? std::string(plain->view().substr(0, 32)) : std::string();
  };
  auto publicOf = [](const std::optional<SecretBytes>& priv) {
    auto k = cryptox::X25519Private(priv->span());
    auto pub = k->publicKey();
    return std::string(pub.begin(), pub.end());
  };
  // Two rounds make the keys alternate: the stored one, a new one, the stored one, another new
  // one. A public key kept from the state used before would show up as a mismatch.
  for (int round = 0; round < 2; ++round) {
    auto a = Unmarshal(p.a.Marshal().span());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(headerKey(*a, send(*a, "x")), publicOf(p.a.DHs));

    auto other = Unmarshal(p.a.Marshal().span());
    ASSERT_TRUE(other.ok());
    // Only the private key changes. The header key stays, so headerKey can still open what this
    // state sends.
    other->DHs = cryptox::NewX25519().bytes().clone();
    EXPECT_EQ(headerKey(*other, send(*other, "y")), publicOf(other->DHs));
  }
}

TEST_F(RatchetTest, BrokenStateFieldsGiveErrorsNotCrashes) {
  State s = p.a.Clone();
  s.DHs = SecretBytes(31);
  auto e = s.Encrypt(base::bytesOf("x"));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(cryptox::ErrBadPrivateKey));

  State h = p.a.Clone();
  h.HKs = SecretBytes(16);
  auto eh = h.Encrypt(base::bytesOf("x"));
  ASSERT_FALSE(eh.ok());
  EXPECT_TRUE(eh.error().is(cryptox::ErrBadKeyLength));
  EXPECT_EQ(h.Ns, 0u) << "a failed encryption does not advance the chain";

  // Bob's stored ratchet key is broken: the first message (a ratchet step) fails with the key error.
  RatchetMessage m = send(p.a, "x");
  State b = p.b.Clone();
  // The message is good and only Bob's key has a wrong length, so the error has to come from his
  // state.
  b.DHs = SecretBytes(31);
  auto d = b.Decrypt(&m, kT0);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(cryptox::ErrBadPrivateKey));
}

// Records the buffers a SecretBytes gives back instead of freeing them, so that a test can read them after.
std::vector<std::pair<uint8_t*, size_t>>* released = nullptr;
// Takes over the buffer, which the test must free itself. The pointer released has to be set
// before this hook is installed and may be cleared only after the hook is taken out.
void keepReleased(uint8_t* p, size_t n) { released->push_back({p, n}); }

TEST_F(RatchetTest, WipeZeroesEveryKey) {
  RatchetMessage m0 = send(p.a, "0"), m1 = send(p.a, "1");
  open(p.b, m1, "1");
  // Bob's reply gives him a sending chain, so all ten byte fields are filled. With the two keys of
  // his one skipped entry that makes the 12 buffers expected below.
  open(p.a, send(p.b, "turn"), "turn");
  ASSERT_TRUE(p.b.Skipped && p.b.Skipped->size() == 1);

  // Addresses and sizes are noted before the wipe, since afterwards the fields are absent and no
  // longer lead to their buffers.
  std::vector<std::pair<uint8_t*, size_t>> held;
  auto note = [&](const std::optional<SecretBytes>& f) {
    if (f && !f->empty()) held.push_back({const_cast<uint8_t*>(f->data()), f->size()});
  };
  for (auto* f : {&p.b.DHs, &p.b.DHr, &p.b.RK, &p.b.CKs, &p.b.CKr, &p.b.HKs, &p.b.HKr, &p.b.NHKs, &p.b.NHKr, &p.b.AD}) {
    note(*f);
  }
  for (auto& k : *p.b.Skipped) {
    held.push_back({k.HK.data(), k.HK.size()});
    held.push_back({k.MK.data(), k.MK.size()});
  }
  ASSERT_GE(held.size(), 12u);

  std::vector<std::pair<uint8_t*, size_t>> got;
  released = &got;
  auto previous = base::setSecretReleaseHookForTest(keepReleased);
  p.b.Wipe();
  base::setSecretReleaseHookForTest(previous);
  released = nullptr;

  // The hook kept the buffers allocated, so no address can have been reused and reading them is
  // still valid. They are freed only after these checks.
  std::set<uint8_t*> gone;
  for (auto& [ptr, n] : got) gone.insert(ptr);
  for (auto& [ptr, n] : held) {
    EXPECT_TRUE(gone.count(ptr)) << "a key buffer was not released by Wipe";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ptr[i], 0) << "a key buffer still holds key bytes";
  }
  for (auto& [ptr, n] : got) delete[] ptr;

  EXPECT_FALSE(p.b.RK.has_value());
  EXPECT_FALSE(p.b.Skipped.has_value());
  EXPECT_EQ(p.b.Nr, 0u);
}

}  // namespace
}  // namespace quorl::session
