// The cost of the session and sender-key layers, each beside a reference run alternately in the same loop on
// the same message sizes (100 bytes, encrypted and decrypted per operation), timed on the thread's CPU clock:
//
//   */vs_olm     the same operation of the reference library libolm (Debian's libolm-dev); megolm for the
//                sender key
//   */vs_raw     the cryptography no implementation of this message format can avoid, called straight on
//                the libraries ours uses (libsodium; OpenSSL's SHA-256 under HMAC and HKDF, as ours): for a
//                same-chain message two chain steps, two body keys, header and body sealed and opened; for
//                each wrapper of ours the one call it wraps
//
// Columns: ours_us and ref_us per operation, and last vs_ref, ours over the reference (below 1: faster).

#include <benchmark/benchmark.h>
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
// Read once at start-up, so that our side does not pay for a clock call with each message.
const base::WallTime kNow = base::Clock::real()->wallNow();

// Returns void so that a void benchmark can report and leave in one statement, as paired does.
void fail(benchmark::State& st, const std::string& what) { st.SkipWithError(what.c_str()); }

// ---- Pairing ----

double cpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // A double holds whole nanoseconds exactly up to 2^53, about 104 days of CPU time, so the
  // differences taken in paired lose nothing.
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `ours` and `ref` alternately, a batch of each per iteration, and reports the CPU time of one operation
// of each and, last, their ratio. Either returns false on failure.
template <class Ours, class Ref>
void paired(benchmark::State& st, Ours&& ours, Ref&& ref) {
  // Eight operations share each clock reading, which keeps the cost of the clock small beside the
  // work. Alternating such short batches exposes both sides to the same changes in processor
  // speed.
  constexpr int kBatch = 8;
  double oursNs = 0, refNs = 0;
  for (auto _ : st) {
    const double t0 = cpuNanos();
    for (int i = 0; i < kBatch; ++i) {
      // SkipWithError does not end a range-for loop, so the function has to return by itself. No
      // counters are set in that case.
      if (!ours()) return fail(st, "ours failed");
    }
    // One reading ends our batch and starts the reference's, so no time falls between the two.
    const double t1 = cpuNanos();
    for (int i = 0; i < kBatch; ++i) {
      if (!ref()) return fail(st, "reference failed");
    }
    const double t2 = cpuNanos();
    oursNs += t1 - t0;
    refNs += t2 - t1;
  }
  // For example, 1,000 iterations are 8,000 operations; 40,000,000 ns spent on our side then give
  // 5,000 ns each, reported as 5 us. The benchmark library's own time column covers both sides
  // together.
  const double ops = static_cast<double>(st.iterations()) * kBatch;
  st.counters["ours_us"] = oursNs / ops / 1000;
  st.counters["ref_us"] = refNs / ops / 1000;
  // Both sides ran the same number of operations, so the count cancels out.
  st.counters["vs_ref"] = oursNs / refNs;
}

// ---- Ours ----

struct SameChain {
  testing::Pair p;
  bool ok = testing::setUp(p);
  // Alice sends each message and Bob does not answer, so neither side turns the ratchet. Each
  // message is opened before the next is made, so no key is skipped.
  bool operator()() {
    auto m = p.a.Encrypt(base::bytesOf(kPlain));
    auto plain = p.b.Decrypt(&*m, kNow);
    // Keeps the compiler from dropping work whose result is not used otherwise.
    benchmark::DoNotOptimize(plain);
    return plain.ok();
  }
};

// The speaker changes with each call, so each message begins a new sending chain and makes its
// receiver take a ratchet step.
struct RatchetTurn {
  testing::Pair p;
  bool ok = testing::setUp(p) && first();
  bool aliceSends = false;
  // Bob cannot send until he has opened a message. This one comes from Alice and is not timed,
  // which is why aliceSends starts as false.
  bool first() {
    auto m = p.a.Encrypt(base::bytesOf(kPlain));
    return p.b.Decrypt(&*m, kNow).ok();
  }
  bool operator()() {
    State& from = aliceSends ? p.a : p.b;
    State& to = aliceSends ? p.b : p.a;
    aliceSends = !aliceSends;
    auto m = from.Encrypt(base::bytesOf(kPlain));
    auto plain = to.Decrypt(&*m, kNow);
    benchmark::DoNotOptimize(plain);
    return plain.ok();
  }
};

// One call is a whole session start: both sides of the key agreement, both initial states and the
// first message. The peers and the bundle are made once and reused, so their cost stays out of the
// figure.
struct SetUp {
  testing::Peer alice, bob;
  Bundle bundle = bob.bundle(true);
  bool operator()() {
    auto init = Initiate(alice.device, bundle);
    auto a = InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(), init->RemoteRatchetPub);
    auto m = a->Encrypt(base::bytesOf(kPlain));
    // Bob works from Alice's public identity key and the ephemeral key in her prekey message,
    // together with his own private keys. The first message opens only if both sides reached the
    // same secrets.
    auto resp =
        Respond(bob.device, bob.spk, &bob.opk, alice.device.DH.publicKey(), base::bytesOf(init->PreKey.ek_pub()));
    State b = InitResponder(resp->SK.span(), resp->AD, resp->HKa.span(), resp->NHKb.span(), bob.spk);
    auto plain = b.Decrypt(&*m, kNow);
    benchmark::DoNotOptimize(plain);
    return plain.ok();
  }
};

struct SenderKeyMessage {
  group::SenderKey own = group::NewOwn("g-0123456789abcdef0123456789abcdef");
  content::v1::SenderKeyDistribution d = own.Distribution();
  // A data member cannot be declared auto, so decltype names the result type. The members are
  // initialised in order: own, then its distribution, then the peer built from it, before own has
  // encrypted anything.
  decltype(group::FromDistribution(&d)) peer = group::FromDistribution(&d);
  bool operator()() {
    auto m = own.Encrypt("alice", "00112233445566778899aabbccddeeff", base::bytesOf(kPlain));
    auto plain = peer->DecryptAt("alice", "00112233445566778899aabbccddeeff", &*m, kNow);
    benchmark::DoNotOptimize(plain);
    return plain.ok();
  }
};

// ---- Straight on the libraries ----

// HMAC-SHA-256 on OpenSSL's SHA-256, the hash ours uses (with the processor's SHA instructions where it has
// them; libsodium's own HMAC has a portable SHA-256 that is several times slower): the floor pays for the same
// hash as ours, no more. The key pads to one 64-byte block; the keys here are 32 bytes or shorter.
void rawHmac(const uint8_t* key, size_t keyLen, std::initializer_list<ByteView> pieces, uint8_t out[32]) {
  constexpr size_t kBlock = 64;
  // Fetched once and kept for the life of the process, so the lookup is not paid for in each hash.
  // The context is shared by all calls, so only one thread may use this function at a time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD_CTX* const ctx = EVP_MD_CTX_new();
  uint8_t pad[kBlock] = {};
  std::memcpy(pad, key, std::min(keyLen, kBlock));
  for (uint8_t& b : pad) b ^= 0x36;
  uint8_t inner[32];
  EVP_DigestInit_ex(ctx, sha256, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  // Hashing the pieces one after another gives the same digest as hashing them joined, without a
  // copy.
  for (ByteView p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner, nullptr);
  // Turns the inner pad into the outer one without reading the key again: 0x36 cancels and 0x5c
  // remains. A zero key byte goes from 0x36 to 0x5c.
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  EVP_DigestInit_ex(ctx, sha256, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner, sizeof inner);
  EVP_DigestFinal_ex(ctx, out, nullptr);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
}

// HKDF-SHA-256 with an empty salt, 32 bytes out.
void rawHkdf32(const uint8_t ikm[32], std::string_view info, uint8_t out[32]) {
  // With length 0 no byte of this array is read; it only supplies a valid pointer. The padded key
  // is then all zeros, which is what HKDF uses when there is no salt.
  const uint8_t noSalt[1] = {0};
  uint8_t prk[32];
  rawHmac(noSalt, 0, {ByteView(ikm, 32)}, prk);
  // One SHA-256 output is 32 bytes, so a single expand step is enough: the info followed by the
  // counter byte 1. A longer output would need further steps.
  const uint8_t one[1] = {1};
  rawHmac(prk, 32, {base::bytesOf(info), ByteView(one)}, out);
  sodium_memzero(prk, sizeof prk);
}

constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

Bytes rawSeal(const uint8_t key[32], ByteView plain, ByteView ad) {
  // The layout is nonce, ciphertext, tag, in one allocation: 24 + 100 + 16 = 140 bytes for the
  // 100-byte message.
  Bytes box(kNonce + plain.size() + kTag);
  randombytes_buf(box.data(), kNonce);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kNonce, &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, box.data(), key);
  return box;
}

bool rawOpen(const uint8_t key[32], const Bytes& box, ByteView ad, Bytes& plain) {
  // The box must hold at least a nonce and a tag, 40 bytes, because the subtraction is unsigned.
  // The boxes passed here come from rawSeal, which adds both.
  plain.resize(box.size() - kNonce - kTag);
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, box.data() + kNonce, box.size() - kNonce,
                                                    ad.data(), ad.size(), box.data(), key) == 0;
}

// One common-case message, sender and receiver: two chain steps, two body keys, a 40-byte header and the body
// sealed and opened (the body's associated data holds the sealed header).
struct RawMessageParts {
  // The chain key is not replaced by the next one computed below, so each call does the same work
  // from the same start.
  uint8_t ck[32], hk[32];
  Bytes ad = Bytes(64, 7);
  uint8_t header[40] = {};
  RawMessageParts() {
    randombytes_buf(ck, sizeof ck);
    randombytes_buf(hk, sizeof hk);
  }
  bool operator()() {
    const uint8_t one[1] = {1}, two[1] = {2};
    uint8_t mk[32], next[32], bk[32];
    rawHmac(ck, 32, {ByteView(one)}, mk);
    rawHmac(ck, 32, {ByteView(two)}, next);
    rawHkdf32(mk, labels::kMessageKey, bk);
    Bytes h = rawSeal(hk, ByteView(header, sizeof header), {});
    // The body's associated data is the 64 fixed bytes followed by the sealed header of 24 + 40 +
    // 16 = 80 bytes, 144 in all. A changed header therefore makes the body fail too.
    Bytes bodyAD = ad;
    bodyAD.insert(bodyAD.end(), h.begin(), h.end());
    Bytes body = rawSeal(bk, base::bytesOf(kPlain), bodyAD);
    Bytes plainHeader, plain;
    bool ok = rawOpen(hk, h, {}, plainHeader);
    // The receiver's half derives the same keys again instead of reusing the sender's, because two
    // devices would each do this work.
    rawHmac(ck, 32, {ByteView(one)}, mk);
    rawHmac(ck, 32, {ByteView(two)}, next);
    rawHkdf32(mk, labels::kMessageKey, bk);
    ok = ok && rawOpen(bk, body, bodyAD, plain);
    sodium_memzero(mk, sizeof mk);
    sodium_memzero(next, sizeof next);
    sodium_memzero(bk, sizeof bk);
    benchmark::DoNotOptimize(plain.data());
    return ok;
  }
};

// ---- libolm reference ----

struct OlmAccountBox {
  // libolm builds its object inside memory the caller provides. The buffer is declared before the
  // pointer so that it exists first, and a box must not be copied, since the copy's pointer would
  // still lead into the first buffer.
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_account_size());
  OlmAccount* acc = olm_account(mem.data());
  OlmAccountBox() {
    // libolm draws no random numbers itself; it says how many bytes it needs and the caller
    // supplies them.
    Bytes r = cryptox::Random(olm_create_account_random_length(acc));
    olm_create_account(acc, r.data(), r.size());
    Bytes r2 = cryptox::Random(olm_account_generate_one_time_keys_random_length(acc, 1));
    olm_account_generate_one_time_keys(acc, 1, r2.data(), r2.size());
  }
  // The destructor body runs before the members are destroyed, so the account is cleared while its
  // memory is still there.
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
    // The JSON has the form {"curve25519":{"id":"key"}}. Searching from index 1 skips the outer
    // brace, and in the rest the first :" stands before the key, whatever the id is.
    return valueAfter(json.substr(json.find("{", 1)), ":\"");
  }
  static std::string valueAfter(const std::string& json, const std::string& marker) {
    // Takes the text from behind the marker up to the next quote. In {"id":"abc"} the marker :" is
    // at 5, so the value starts at 7, ends before the quote at 10 and is abc.
    size_t at = json.find(marker) + marker.size();
    return json.substr(at, json.find('"', at) - at);
  }
};

struct OlmSessionBox {
  // Only an empty session at first; olm_create_outbound_session or olm_create_inbound_session
  // fills it in OlmPair::setUp.
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_session_size());
  OlmSession* s = olm_session(mem.data());
  ~OlmSessionBox() { olm_clear_session(s); }
};

struct OlmMessage {
  // Tells a prekey message from a plain one. libolm does not take this from the body, so it has to
  // travel with it to olmDecrypt.
  size_t type;
  std::string body;
};

bool olmEncrypt(OlmSession* s, OlmMessage& out) {
  // Asked before each encryption, because the amount depends on the session: a message that starts
  // a new chain needs random bytes for a new key, others need none.
  Bytes r = cryptox::Random(olm_encrypt_random_length(s));
  out.type = olm_encrypt_message_type(s);
  out.body.resize(olm_encrypt_message_length(s, kPlain.size()));
  return olm_encrypt(s, kPlain.data(), kPlain.size(), r.data(), r.size(), out.body.data(), out.body.size()) !=
         olm_error();
}

bool olmDecrypt(OlmSession* s, const OlmMessage& m, std::string& plain) {
  std::string copy = m.body;  // both calls consume their input
  size_t max = olm_decrypt_max_plaintext_length(s, m.type, copy.data(), copy.size());
  // olm_error is the largest size_t value, so it has to be caught before it is used as a size.
  if (max == olm_error()) return false;
  plain.resize(max);
  copy = m.body;
  size_t n = olm_decrypt(s, m.type, copy.data(), copy.size(), plain.data(), plain.size());
  // The buffer may be larger than the text, so the returned length is what counts. An error value
  // is not 100 either and gives false as well.
  return n == kPlain.size();
}

struct OlmPair {
  OlmAccountBox alice, bob;
  OlmSessionBox a, b;
  std::string plain;
  bool setUp(OlmSessionBox& sa, OlmSessionBox& sb) {
    // The one-time key is neither marked as published nor removed from the account. It therefore
    // stays listed and usable, and OlmSetUp can call this repeatedly on the same accounts.
    std::string idKey = bob.curveKey(), otk = bob.oneTimeKey();
    Bytes r = cryptox::Random(olm_create_outbound_session_random_length(sa.s));
    if (olm_create_outbound_session(sa.s, alice.acc, idKey.data(), idKey.size(), otk.data(), otk.size(), r.data(),
                                    r.size()) == olm_error()) {
      return false;
    }
    OlmMessage m;
    if (!olmEncrypt(sa.s, m)) return false;
    // Creating the inbound session consumes its input, while olmDecrypt below needs the same
    // message intact to read its text.
    std::string copy = m.body;
    if (olm_create_inbound_session(sb.s, bob.acc, copy.data(), copy.size()) == olm_error()) return false;
    return olmDecrypt(sb.s, m, plain);
  }
};

struct OlmSameChain {
  OlmPair p;
  OlmMessage m;
  // Bob replies once so that Alice's messages are plain ratchet messages, not prekey messages.
  bool ok = p.setUp(p.a, p.b) && olmEncrypt(p.b.s, m) && olmDecrypt(p.a.s, m, p.plain);
  bool operator()() {
    bool done = olmEncrypt(p.a.s, m) && olmDecrypt(p.b.s, m, p.plain);
    benchmark::DoNotOptimize(p.plain.data());
    return done;
  }
};

// setUp ends with Bob having opened Alice's message, so Bob speaks first here, as in RatchetTurn.
struct OlmRatchetTurn {
  OlmPair p;
  OlmMessage m;
  bool ok = p.setUp(p.a, p.b);
  bool aliceSends = false;
  bool operator()() {
    OlmSession* from = aliceSends ? p.a.s : p.b.s;
    OlmSession* to = aliceSends ? p.b.s : p.a.s;
    aliceSends = !aliceSends;
    return olmEncrypt(from, m) && olmDecrypt(to, m, p.plain);
  }
};

struct OlmSetUp {
  OlmPair p;
  bool operator()() {
    // New sessions for each call, with the accounts kept. Allocating and clearing the sessions
    // falls inside the timed part.
    OlmSessionBox a, b;
    return p.setUp(a, b);
  }
};

// Megolm, libolm's sender keys: one outbound session and its inbound copy.
struct MegolmMessage {
  std::vector<uint8_t> outMem = std::vector<uint8_t>(olm_outbound_group_session_size());
  std::vector<uint8_t> inMem = std::vector<uint8_t>(olm_inbound_group_session_size());
  OlmOutboundGroupSession* out = olm_outbound_group_session(outMem.data());
  OlmInboundGroupSession* in = olm_inbound_group_session(inMem.data());
  // Runs before msg and plain are constructed, as they are declared below, so init must not use
  // them.
  bool ok = init();
  std::string msg, plain;
  ~MegolmMessage() {
    olm_clear_outbound_group_session(out);
    olm_clear_inbound_group_session(in);
  }
  bool init() {
    Bytes r = cryptox::Random(olm_init_outbound_group_session_random_length(out));
    if (olm_init_outbound_group_session(out, r.data(), r.size()) == olm_error()) return false;
    std::string key(olm_outbound_group_session_key_length(out), '\0');
    // The key is exported before anything is encrypted, so the inbound copy can read from the
    // first message on.
    if (olm_outbound_group_session_key(out, reinterpret_cast<uint8_t*>(key.data()), key.size()) == olm_error()) {
      return false;
    }
    return olm_init_inbound_group_session(in, reinterpret_cast<const uint8_t*>(key.data()), key.size()) != olm_error();
  }
  bool operator()() {
    msg.resize(olm_group_encrypt_message_length(out, kPlain.size()));
    if (olm_group_encrypt(out, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size(),
                          reinterpret_cast<uint8_t*>(msg.data()), msg.size()) == olm_error()) {
      return false;
    }
    std::string copy = msg;  // both calls consume their input
    size_t max = olm_group_decrypt_max_plaintext_length(in, reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    if (max == olm_error()) return false;
    plain.resize(max);
    // The length call has overwritten the first copy, so the message is copied again before it is
    // decrypted.
    copy = msg;
    uint32_t index = 0;
    size_t n = olm_group_decrypt(in, reinterpret_cast<uint8_t*>(copy.data()), copy.size(),
                                 reinterpret_cast<uint8_t*>(plain.data()), plain.size(), &index);
    return n == kPlain.size();
  }
};

// ---- The rows ----

template <class Ours, class Ref>
void pairedRow(benchmark::State& st) {
  // Both objects are built before the timed loop. The library may call this function several times
  // with growing iteration counts, and each call then starts from new sessions.
  Ours ours;
  Ref ref;
  // Passed as named objects, so paired works on references. A copy would leave the libolm pointers
  // aimed at another object's memory.
  paired(st, ours, ref);
}

void BM_SameChainVsOlm(benchmark::State& st) { pairedRow<SameChain, OlmSameChain>(st); }
void BM_SameChainVsRaw(benchmark::State& st) { pairedRow<SameChain, RawMessageParts>(st); }
void BM_RatchetTurnVsOlm(benchmark::State& st) { pairedRow<RatchetTurn, OlmRatchetTurn>(st); }
void BM_SetUpVsOlm(benchmark::State& st) { pairedRow<SetUp, OlmSetUp>(st); }
void BM_SenderKeyVsMegolm(benchmark::State& st) { pairedRow<SenderKeyMessage, MegolmMessage>(st); }

// Each wrapper of ours beside the one call it wraps.
void BM_WrapperX25519(benchmark::State& st) {
  auto a = cryptox::NewX25519();
  auto b = cryptox::NewX25519().publicKey();
  uint8_t shared[32];
  paired(
      st, [&] { return cryptox::DH(a, b).ok(); },
      [&] { return crypto_scalarmult_curve25519(shared, a.bytes().data(), b.data()) == 0; });
}

void BM_WrapperEd25519Sign(benchmark::State& st) {
  // The reference reads these bytes directly, so the private key has to be in libsodium's 64-byte
  // form, seed and public key together.
  SecretBytes priv = cryptox::NewEd25519();
  uint8_t sig[crypto_sign_BYTES];
  paired(
      st, [&] { return !cryptox::Ed25519Sign(priv, base::bytesOf(kPlain)).empty(); },
      [&] {
        return crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size(),
                                    priv.data()) == 0;
      });
}

void BM_WrapperEd25519Verify(benchmark::State& st) {
  SecretBytes priv = cryptox::NewEd25519();
  Bytes pub = cryptox::Ed25519Public(priv);
  // One signature is made before the loop and checked by both sides, so the cost of signing is
  // left out.
  Bytes sig = cryptox::Ed25519Sign(priv, base::bytesOf(kPlain));
  paired(
      st, [&] { return cryptox::Ed25519Verify(pub, sig, base::bytesOf(kPlain)); },
      [&] {
        return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size(),
                                           pub.data()) == 0;
      });
}

void BM_WrapperSealOpen100(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  // Lives outside the lambda, so the reference allocates its plaintext buffer once and afterwards
  // only pays for the box from rawSeal.
  Bytes plain;
  paired(
      st,
      [&] {
        auto box = cryptox::Seal(key.span(), base::bytesOf(kPlain), {});
        return box.ok() && cryptox::Open(key.span(), *box, {}).ok();
      },
      [&] { return rawOpen(key.data(), rawSeal(key.data(), base::bytesOf(kPlain), {}), {}, plain); });
}

void BM_WrapperHMACStep(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  // A one-byte message under a 32-byte key is the same input as a chain step in RawMessageParts.
  const uint8_t one[1] = {1};
  uint8_t out[32];
  paired(
      st, [&] { return cryptox::HMAC256(key.span(), one).size() == 32; },
      [&] {
        rawHmac(key.data(), 32, {ByteView(one)}, out);
        return true;
      });
}

void BM_WrapperHKDF32(benchmark::State& st) {
  SecretBytes key = cryptox::RandomSecret(32);
  uint8_t out[32];
  paired(
      st, [&] { return cryptox::HKDF(key.span(), {}, labels::kMessageKey, 32).size() == 32; },
      [&] {
        rawHkdf32(key.data(), labels::kMessageKey, out);
        return true;
      });
}

// Name replaces the function's name in the output and in filters. Rows appear in the order they
// are registered here: whole operations first, then the single wrappers.
BENCHMARK(BM_SameChainVsOlm)->Name("MessageSameChain/vs_olm");
BENCHMARK(BM_SameChainVsRaw)->Name("MessageSameChain/vs_raw");
BENCHMARK(BM_RatchetTurnVsOlm)->Name("MessageRatchetTurn/vs_olm");
BENCHMARK(BM_SetUpVsOlm)->Name("SetUp/vs_olm");
BENCHMARK(BM_SenderKeyVsMegolm)->Name("SenderKeyMessage/vs_megolm");
BENCHMARK(BM_WrapperX25519)->Name("X25519/vs_raw");
BENCHMARK(BM_WrapperEd25519Sign)->Name("Ed25519Sign/vs_raw");
BENCHMARK(BM_WrapperEd25519Verify)->Name("Ed25519Verify/vs_raw");
BENCHMARK(BM_WrapperSealOpen100)->Name("SealOpen100/vs_raw");
BENCHMARK(BM_WrapperHMACStep)->Name("HMACStep/vs_raw");
BENCHMARK(BM_WrapperHKDF32)->Name("HKDF32/vs_raw");

}  // namespace
}  // namespace quorl::session
