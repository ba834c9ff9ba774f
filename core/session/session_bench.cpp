// The cost of the session and sender-key layers beside the primitives they are made of, and beside the same
// double-ratchet operations of the reference library libolm (Debian's libolm-dev), all in one run.
//
//   Session/*     our set-up and messages (encrypt + decrypt of 100 bytes per iteration)
//   Primitive/*   the raw operations; Primitive/RatchetMessageParts is exactly the cryptography of one
//                 common-case message (two chain steps, two body keys, header and body sealed and opened),
//                 so Session/MessageSameChain over it is our overhead
//   Olm/*         the reference: session set-up and messages with and without ratchet turns

#include <benchmark/benchmark.h>
#include <olm/olm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "core/group/senderkey.h"
#include "core/session/session_testing.h"
#include "proto/sig/sig.h"

namespace quorl::session {
namespace {

const std::string kPlain(100, 'm');
const Clock::time_point kNow = Clock::now();

void fail(benchmark::State& st, const std::string& what) {
  st.SkipWithError(what.c_str());
}

// ---- Ours ----

void BM_SessionSetUp(benchmark::State& st) {
  testing::Peer alice, bob;
  Bundle bundle = bob.bundle(true);
  for (auto _ : st) {
    auto init = Initiate(alice.device, bundle);
    auto a = InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(), init->RemoteRatchetPub);
    auto m = a->Encrypt(base::bytesOf(kPlain));
    auto resp = Respond(bob.device, bob.spk, &bob.opk, alice.device.DH.publicKey(),
                        base::bytesOf(init->PreKey.ek_pub()));
    State b = InitResponder(resp->SK.span(), resp->AD, resp->HKa.span(), resp->NHKb.span(), bob.spk);
    auto plain = b.Decrypt(&*m, kNow);
    if (!plain) return fail(st, plain.error().text());
    benchmark::DoNotOptimize(plain->data());
  }
}

void BM_SessionMessageSameChain(benchmark::State& st) {
  testing::Pair p;
  if (!testing::setUp(p)) return fail(st, "set-up");
  for (auto _ : st) {
    auto m = p.a.Encrypt(base::bytesOf(kPlain));
    auto plain = p.b.Decrypt(&*m, kNow);
    if (!plain) return fail(st, plain.error().text());
    benchmark::DoNotOptimize(plain->data());
  }
}

void BM_SessionMessageRatchetTurn(benchmark::State& st) {
  testing::Pair p;
  if (!testing::setUp(p)) return fail(st, "set-up");
  auto first = p.a.Encrypt(base::bytesOf(kPlain));
  if (!p.b.Decrypt(&*first, kNow)) return fail(st, "first message");
  bool aliceSends = false;
  for (auto _ : st) {
    State& from = aliceSends ? p.a : p.b;
    State& to = aliceSends ? p.b : p.a;
    auto m = from.Encrypt(base::bytesOf(kPlain));
    auto plain = to.Decrypt(&*m, kNow);
    if (!plain) return fail(st, plain.error().text());
    benchmark::DoNotOptimize(plain->data());
    aliceSends = !aliceSends;
  }
}

void BM_SenderKeyMessage(benchmark::State& st) {
  group::SenderKey own = group::NewOwn("g-0123456789abcdef0123456789abcdef");
  auto d = own.Distribution();
  auto peer = group::FromDistribution(&d);
  for (auto _ : st) {
    auto m = own.Encrypt("alice", "00112233445566778899aabbccddeeff", base::bytesOf(kPlain));
    auto plain = peer->DecryptAt("alice", "00112233445566778899aabbccddeeff", &*m, kNow);
    if (!plain) return fail(st, plain.error().text());
    benchmark::DoNotOptimize(plain->data());
  }
}

// ---- Primitives ----

void BM_PrimitiveX25519(benchmark::State& st) {
  auto a = cryptox::NewX25519();
  auto b = cryptox::NewX25519().publicKey();
  for (auto _ : st) benchmark::DoNotOptimize(cryptox::DH(a, b));
}

void BM_PrimitiveEd25519Sign(benchmark::State& st) {
  SecretBytes priv = cryptox::NewEd25519();
  for (auto _ : st) benchmark::DoNotOptimize(cryptox::Ed25519Sign(priv, base::bytesOf(kPlain)));
}

void BM_PrimitiveEd25519Verify(benchmark::State& st) {
  SecretBytes priv = cryptox::NewEd25519();
  Bytes pub = cryptox::Ed25519Public(priv);
  Bytes sig = cryptox::Ed25519Sign(priv, base::bytesOf(kPlain));
  for (auto _ : st) benchmark::DoNotOptimize(cryptox::Ed25519Verify(pub, sig, base::bytesOf(kPlain)));
}

void BM_PrimitiveSealOpen100(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  for (auto _ : st) {
    auto box = cryptox::Seal(key.span(), base::bytesOf(kPlain), {});
    benchmark::DoNotOptimize(cryptox::Open(key.span(), *box, {}));
  }
}

void BM_PrimitiveHMACStep(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  const uint8_t one[1] = {1};
  for (auto _ : st) benchmark::DoNotOptimize(cryptox::HMAC256(key.span(), one));
}

void BM_PrimitiveHKDF32(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  for (auto _ : st) benchmark::DoNotOptimize(cryptox::HKDF(key.span(), {}, labels::kMessageKey, 32));
}

// One common-case message, sender and receiver: what no implementation of this message format can avoid.
void BM_PrimitiveRatchetMessageParts(benchmark::State& st) {
  SecretBytes ck = cryptox::RandomSecret(32), hk = cryptox::RandomSecret(32);
  Bytes ad(64, 7);
  uint8_t header[40] = {};
  const uint8_t one[1] = {1}, two[1] = {2};
  for (auto _ : st) {
    // Sender: chain step, body key, header and body sealed.
    SecretBytes mk = cryptox::HMAC256(ck.span(), one);
    SecretBytes next = cryptox::HMAC256(ck.span(), two);
    SecretBytes bk = cryptox::HKDF(mk.span(), {}, labels::kMessageKey, 32);
    auto h = cryptox::Seal(hk.span(), header, {});
    Bytes bodyAD = ad;
    bodyAD.insert(bodyAD.end(), h->begin(), h->end());
    auto body = cryptox::Seal(bk.span(), base::bytesOf(kPlain), bodyAD);
    // Receiver: header opened, chain step, body key, body opened.
    auto plainHeader = cryptox::Open(hk.span(), *h, {});
    SecretBytes mk2 = cryptox::HMAC256(ck.span(), one);
    SecretBytes next2 = cryptox::HMAC256(ck.span(), two);
    SecretBytes bk2 = cryptox::HKDF(mk2.span(), {}, labels::kMessageKey, 32);
    auto plain = cryptox::Open(bk2.span(), *body, bodyAD);
    benchmark::DoNotOptimize(plainHeader);
    benchmark::DoNotOptimize(plain);
  }
}

// ---- libolm reference ----

struct OlmAccountBox {
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_account_size());
  OlmAccount* acc = olm_account(mem.data());
  OlmAccountBox() {
    Bytes r = cryptox::Random(olm_create_account_random_length(acc));
    olm_create_account(acc, r.data(), r.size());
    Bytes r2 = cryptox::Random(olm_account_generate_one_time_keys_random_length(acc, 1));
    olm_account_generate_one_time_keys(acc, 1, r2.data(), r2.size());
  }
  ~OlmAccountBox() { olm_clear_account(acc); }
  // The value of the first "key" in a JSON object of the given kind.
  std::string curveKey() {
    std::string json(olm_account_identity_keys_length(acc), '\0');
    olm_account_identity_keys(acc, json.data(), json.size());
    return valueAfter(json, "\"curve25519\":\"");
  }
  std::string oneTimeKey() {
    std::string json(olm_account_one_time_keys_length(acc), '\0');
    olm_account_one_time_keys(acc, json.data(), json.size());
    return valueAfter(json.substr(json.find("{", 1)), ":\"");
  }
  static std::string valueAfter(const std::string& json, const std::string& marker) {
    size_t at = json.find(marker) + marker.size();
    return json.substr(at, json.find('"', at) - at);
  }
};

struct OlmSessionBox {
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_session_size());
  OlmSession* s = olm_session(mem.data());
  ~OlmSessionBox() { olm_clear_session(s); }
};

struct OlmMessage {
  size_t type;
  std::string body;
};

bool olmEncrypt(OlmSession* s, OlmMessage& out) {
  Bytes r = cryptox::Random(olm_encrypt_random_length(s));
  out.type = olm_encrypt_message_type(s);
  out.body.resize(olm_encrypt_message_length(s, kPlain.size()));
  return olm_encrypt(s, kPlain.data(), kPlain.size(), r.data(), r.size(), out.body.data(), out.body.size()) !=
         olm_error();
}

bool olmDecrypt(OlmSession* s, const OlmMessage& m, std::string& plain) {
  std::string copy = m.body;  // both calls consume their input
  size_t max = olm_decrypt_max_plaintext_length(s, m.type, copy.data(), copy.size());
  if (max == olm_error()) return false;
  plain.resize(max);
  copy = m.body;
  size_t n = olm_decrypt(s, m.type, copy.data(), copy.size(), plain.data(), plain.size());
  return n == kPlain.size();
}

struct OlmPair {
  OlmAccountBox alice, bob;
  OlmSessionBox a, b;
  std::string plain;
  bool setUp(OlmSessionBox& sa, OlmSessionBox& sb) {
    std::string idKey = bob.curveKey(), otk = bob.oneTimeKey();
    Bytes r = cryptox::Random(olm_create_outbound_session_random_length(sa.s));
    if (olm_create_outbound_session(sa.s, alice.acc, idKey.data(), idKey.size(), otk.data(), otk.size(), r.data(),
                                    r.size()) == olm_error()) {
      return false;
    }
    OlmMessage m;
    if (!olmEncrypt(sa.s, m)) return false;
    std::string copy = m.body;
    if (olm_create_inbound_session(sb.s, bob.acc, copy.data(), copy.size()) == olm_error()) return false;
    return olmDecrypt(sb.s, m, plain);
  }
};

void BM_OlmSessionSetUp(benchmark::State& st) {
  OlmPair p;
  for (auto _ : st) {
    OlmSessionBox a, b;
    if (!p.setUp(a, b)) return fail(st, "olm set-up");
  }
}

void BM_OlmMessageSameChain(benchmark::State& st) {
  OlmPair p;
  if (!p.setUp(p.a, p.b)) return fail(st, "olm set-up");
  OlmMessage m;
  // Bob replies once so that Alice's messages are plain ratchet messages, not prekey messages.
  if (!olmEncrypt(p.b.s, m) || !olmDecrypt(p.a.s, m, p.plain)) return fail(st, "olm reply");
  for (auto _ : st) {
    if (!olmEncrypt(p.a.s, m) || !olmDecrypt(p.b.s, m, p.plain)) return fail(st, "olm message");
    benchmark::DoNotOptimize(p.plain.data());
  }
}

void BM_OlmMessageRatchetTurn(benchmark::State& st) {
  OlmPair p;
  if (!p.setUp(p.a, p.b)) return fail(st, "olm set-up");
  OlmMessage m;
  bool aliceSends = false;
  for (auto _ : st) {
    OlmSession* from = aliceSends ? p.a.s : p.b.s;
    OlmSession* to = aliceSends ? p.b.s : p.a.s;
    if (!olmEncrypt(from, m) || !olmDecrypt(to, m, p.plain)) return fail(st, "olm message");
    aliceSends = !aliceSends;
  }
}

BENCHMARK(BM_SessionSetUp)->Name("Session/SetUp");
BENCHMARK(BM_SessionMessageSameChain)->Name("Session/MessageSameChain");
BENCHMARK(BM_SessionMessageRatchetTurn)->Name("Session/MessageRatchetTurn");
BENCHMARK(BM_SenderKeyMessage)->Name("Session/SenderKeyMessage");
BENCHMARK(BM_PrimitiveRatchetMessageParts)->Name("Primitive/RatchetMessageParts");
BENCHMARK(BM_PrimitiveX25519)->Name("Primitive/X25519");
BENCHMARK(BM_PrimitiveEd25519Sign)->Name("Primitive/Ed25519Sign");
BENCHMARK(BM_PrimitiveEd25519Verify)->Name("Primitive/Ed25519Verify");
BENCHMARK(BM_PrimitiveSealOpen100)->Name("Primitive/SealOpen100");
BENCHMARK(BM_PrimitiveHMACStep)->Name("Primitive/HMACStep");
BENCHMARK(BM_PrimitiveHKDF32)->Name("Primitive/HKDF32");
BENCHMARK(BM_OlmSessionSetUp)->Name("Olm/SetUp");
BENCHMARK(BM_OlmMessageSameChain)->Name("Olm/MessageSameChain");
BENCHMARK(BM_OlmMessageRatchetTurn)->Name("Olm/MessageRatchetTurn");

}  // namespace
}  // namespace quorl::session
