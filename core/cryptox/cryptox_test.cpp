/*
 * Checks hashing, key derivation, sealing, key agreement, signing, padding and wiping, first
 * against published answers and then against the failure rules that callers rely on. Known-answer
 * files pass through `readBlocks` or a colon splitter, become bytes through `hex`, and the results
 * return through `hexOf`, so that a mismatch prints readable text. A missing vector file skips its
 * test, while the answers written in the source run everywhere. The nonce test is the one that
 * needs a strict order: threads first, then draws on the main thread, then a fork. Each test
 * builds its own keys and buffers, so the tests can run in any order.
 */
#include "core/cryptox/cryptox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/cryptox/labels.h"

namespace quorl::cryptox {
namespace {

using base::bytesOf;

// A malformed string is recorded as a failure and gives an empty buffer. EXPECT is used because
// ASSERT returns without a value, which a function returning Bytes cannot do.
Bytes hex(std::string_view s) {
  auto r = base::hexDecode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : Bytes{};
}

std::string hexOf(ByteView b) { return base::hexEncode(b); }

// Copies the key into plain Bytes so that it can stand in one table beside keys of wrong lengths.
Bytes bytesOfSecret(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

// The known-answer files of Debian's python3-cryptography-vectors.
std::string vectorPath(std::string_view rel) {
  // The variable replaces the whole directory, and the relative path is appended after a slash.
  const char* dir = std::getenv("QUORL_CRYPTO_VECTORS");
  std::string base = dir ? dir : "/usr/lib/python3/dist-packages/cryptography_vectors";
  return base + "/" + std::string(rel);
}

// Reads "KEY = value" blocks separated by blank lines or COUNT lines.
std::vector<std::map<std::string, std::string>> readBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> cur;
  std::string line;
  // An empty block is not stored, so a COUNT line at the very start of the file adds nothing.
  auto flush = [&] {
    if (!cur.empty()) blocks.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    // Blank lines, # lines and lines without an equals sign are passed over without closing the
    // block; only a COUNT key or the end of the file closes it.
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      // A value of nothing but spaces ends up empty: the first search finds nothing and erases the
      // whole string, then the second gives npos, and npos + 1 is 0, which is a valid position in
      // an empty string.
      s.erase(0, s.find_first_not_of(" \t\r"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // The old block is closed before the key is stored, so COUNT belongs to the block it
    // introduces.
    if (key == "COUNT") flush();
    cur[key] = value;
  }
  // The last block has no COUNT line after it and would be lost without this call.
  flush();
  return blocks;
}

// GTEST_SKIP returns from the enclosing function, so the macro has to stand in the test body
// itself; inside a helper it would leave only the helper.
#define SKIP_WITHOUT(path) \
  if (!std::ifstream(path)) GTEST_SKIP() << "vector file missing (python3-cryptography-vectors): " << path

TEST(CryptoxKnownAnswer, X25519Rfc7748) {
  std::string path = vectorPath("asymmetric/X25519/rfc7748.txt");
  SKIP_WITHOUT(path);
  auto blocks = readBlocks(path);
  // Without a minimum, a file that parsed to nothing would let the loop below pass without
  // checking anything.
  ASSERT_GE(blocks.size(), 2u);
  for (auto& b : blocks) {
    // The scalar goes in exactly as the file has it, since wrapping accepts any 32 bytes and
    // clamping happens when the key is used.
    auto key = X25519Private(hex(b["INPUT_SCALAR"]));
    ASSERT_TRUE(key.ok());
    auto shared = DH(*key, hex(b["INPUT_U"]));
    ASSERT_TRUE(shared.ok()) << b["COUNT"];
    EXPECT_EQ(hexOf(shared->span()), b["OUTPUT_U"]) << "COUNT " << b["COUNT"];
  }
}

TEST(CryptoxKnownAnswer, Ed25519Rfc8032) {
  std::string path = vectorPath("asymmetric/Ed25519/sign.input");
  SKIP_WITHOUT(path);
  std::ifstream in(path);
  std::string line;
  // Each line: secret||public : public : message : signature||message :
  for (int n = 0; n < 8 && std::getline(in, line); ++n) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // An empty message stays as an empty field, so the later indexes hold: "a:b::c:" splits into
    // "a", "b", "" and "c". The closing colon adds no fifth field.
    for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
    ASSERT_GE(f.size(), 4u);
    Bytes sk = hex(f[0]), pub = hex(f[1]), msg = hex(f[2]), sigmsg = hex(f[3]);
    // The fourth field is the signature followed by the message, so only its first 64 bytes are
    // the expected signature.
    Bytes want(sigmsg.begin(), sigmsg.begin() + 64);
    // Only the seed goes in. Comparing the full 64 bytes with the first field then also proves
    // that the public key was derived and appended correctly.
    SecretBytes priv = Ed25519FromSeed(ByteView(sk).first(32));
    EXPECT_EQ(hexOf(priv.span()), f[0]) << "line " << n;
    EXPECT_EQ(Ed25519Public(priv), pub);
    EXPECT_EQ(hexOf(Ed25519Sign(priv, msg)), hexOf(want)) << "line " << n;
    EXPECT_TRUE(Ed25519Verify(pub, want, msg));
    // An appended byte makes a different message even when the original is empty, where there
    // would be no byte to alter.
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(Ed25519Verify(pub, want, other));
  }
}

TEST(CryptoxKnownAnswer, HkdfSha256Rfc5869) {
  std::string path = vectorPath("KDF/rfc-5869-HKDF-SHA256.txt");
  SKIP_WITHOUT(path);
  int checked = 0;
  for (auto& b : readBlocks(path)) {
    // Blocks for another hash, or without a Hash key, are passed over; the counter makes sure that
    // enough blocks remain.
    if (b["Hash"] != "SHA-256") continue;
    size_t n = std::stoul(b["L"]);
    SecretBytes okm = HKDF(hex(b["IKM"]), hex(b["salt"]), hex(b["info"]), n);
    EXPECT_EQ(hexOf(okm.span()), b["OKM"]) << "COUNT " << b["COUNT"];
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

// Appendix A.3.1 of the IRTF draft "XChaCha: eXtended-nonce ChaCha and AEAD_XChaCha20_Poly1305"
// (draft-irtf-cfrg-xchacha-03), copied by hand.
TEST(CryptoxKnownAnswer, XChaCha20Poly1305Draft) {
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ct =
      hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
          "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
          "12f615c68b13b52e");
  Bytes tag = hex("c0875924c1c7987947deafd8780acf49");

  // Seal draws its own nonce and so cannot reproduce a fixed ciphertext. The published box is
  // therefore assembled by hand in the nonce, ciphertext, tag layout and checked through Open.
  Bytes box = nonce;
  box.insert(box.end(), ct.begin(), ct.end());
  box.insert(box.end(), tag.begin(), tag.end());
  auto opened = Open(key, box, ad);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->view(), plain);

  // Our own boxes round-trip with the same key and associated data.
  auto sealed = Seal(key, bytesOf(plain), ad);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
  auto back = Open(key, *sealed, ad);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->view(), plain);
}

// RFC 4231, copied by hand: a short key, a key of one block, a key longer than a block (hashed first).
TEST(CryptoxKnownAnswer, Hmac256Rfc4231) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  std::vector<Case> cases = {
      {base::toBytes("Jefe"), base::toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0x0b), base::toBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes(131, 0xaa), base::toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // Two more boundaries, computed with Python's hmac module: a key of exactly one block, an empty key.
  cases.push_back(
      {Bytes(64, 0x11), base::toBytes("x"), "583812b1fafb74c0758058316df305bda81c05674df3313f9e2c792f1a2299c1"});
  cases.push_back({Bytes{}, base::toBytes("x"), "4cbc96099a6467ce002461f10549b4898265ebe6188b45efacc44293516e62c4"});
  for (auto& c : cases) EXPECT_EQ(hexOf(HMAC256(c.key, c.data).span()), c.mac) << c.key.size() << "-byte key";
  EXPECT_EQ(hexOf(SHA256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// From the test suite of the Argon2 reference implementation (version 0x13, t=2, m=2^8 KiB, p=1).
TEST(CryptoxKnownAnswer, Argon2idReference) {
  // The salt is exactly 8 bytes long, the shortest that Argon2 accepts.
  auto out = Argon2id(bytesOf("password"), bytesOf("somesalt"), 2, 256, 1, 32);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(hexOf(out->span()), "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
  // Lanes change the output (one reason the one-lane libsodium variant cannot serve).
  auto lanes = Argon2id(bytesOf("password"), bytesOf("somesalt"), 2, 256, 4, 32);
  ASSERT_TRUE(lanes.ok());
  EXPECT_NE(hexOf(lanes->span()), hexOf(out->span()));
  // This salt has 5 bytes, under Argon2's minimum of 8, so the refusal must come back as an error
  // value and not as output.
  auto refused = Argon2id(bytesOf("password"), bytesOf("short"), 2, 256, 1, 32);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrArgon2)) << refused.error().text();
}

// ---- Sealed boxes ----

TEST(CryptoxSeal, SizesAndFailures) {
  SecretBytes key = RandomSecret(32);
  Bytes ad = base::toBytes("ad");

  // With no plaintext the box is only the 24-byte nonce and the 16-byte tag, 40 bytes, which is
  // the smallest box that can open.
  auto empty = Seal(key.span(), {}, ad);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 40u);
  auto opened = Open(key.span(), *empty, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  // One byte too short to hold both nonce and tag. Open must reject it by length, because 39 - 40
  // in an unsigned size would wrap to a huge plaintext length.
  Bytes short39(empty->begin(), empty->begin() + 39);
  EXPECT_TRUE(Open(key.span(), short39, ad).error().is(ErrDecryptionFailed));

  Bytes plain = base::toBytes("hello");
  auto a = Seal(key.span(), plain, ad);
  auto b = Seal(key.span(), plain, ad);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "every box needs a fresh nonce";
  EXPECT_TRUE(Open(key.span(), *a, ad).ok());
  EXPECT_TRUE(Open(key.span(), *b, ad).ok());
  EXPECT_EQ(plain, base::toBytes("hello")) << "Seal must not change its input";

  // Each row changes one input of a call that is known to succeed, so a failure can be traced to
  // that input alone.
  struct Case {
    const char* name;
    Bytes key;
    Bytes box;
    Bytes ad;
  };
  Bytes k = bytesOfSecret(key);
  // The box is taken by value, so the original stays intact for the other rows. With 5 bytes of
  // plaintext, bytes 0 to 23 are the nonce, 24 to 28 the ciphertext and 29 to 44 the tag.
  auto flip = [](Bytes v, size_t i) {
    v[i] ^= 1;
    return v;
  };
  std::vector<Case> failures = {
      {"other associated data", k, *a, base::toBytes("other")},
      {"16-byte key", Bytes(16, 1), *a, ad},
      {"33-byte key", Bytes(33, 1), *a, ad},
      {"wrong key", Bytes(32, 1), *a, ad},
      {"altered nonce", k, flip(*a, 0), ad},
      {"altered ciphertext", k, flip(*a, 24), ad},
      {"altered tag", k, flip(*a, a->size() - 1), ad},
  };
  for (auto& c : failures) {
    auto r = Open(c.key, c.box, c.ad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(ErrDecryptionFailed)) << c.name;
    // The text is compared as well as the sentinel, so that no added detail can tell a caller
    // which input was wrong.
    EXPECT_EQ(r.error().text(), "cryptox: decryption failed") << c.name;
  }

  // The same 16-byte key that gives ErrDecryptionFailed in Open has its own error in Seal, where
  // there is no box whose failure has to stay uniform.
  auto badKey = Seal(Bytes(16, 1), plain, ad);
  ASSERT_FALSE(badKey.ok());
  EXPECT_FALSE(badKey.error().is(ErrDecryptionFailed));
  EXPECT_TRUE(badKey.error().is(ErrBadKeyLength));
}

// Nonces come from a per-thread pool: across refills, threads and a fork, none may repeat.
// SealPadded is Seal over Pad in one buffer; OpenPadded gives back the data before the padding.
TEST(CryptoxSeal, PaddedSealing) {
  const Bytes key(32, 3);
  const auto ad = bytesOf(labels::kAttachment);
  // The sizes lie around the block boundary: 255 bytes plus the marker fill 256, giving a box of
  // 296, while 256 bytes need a second block, giving 552. 1000 bytes pad to 1024 and give 1064.
  for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}}) {
    SCOPED_TRACE(n);
    const Bytes data(n, 0x11);
    auto box = SealPadded(key, data, ad);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), SealedPaddedSize(n));
    // Plain Open shows the padded form, which proves that the box holds exactly what Pad would
    // have produced.
    auto opened = Open(key, *box, ad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), Pad(data).view());
    auto plain = OpenPadded(key, *box, ad);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain->span().begin(), plain->span().end()), data);
  }
  EXPECT_TRUE(SealPadded(Bytes(31, 3), {}, ad).error().is(ErrBadKeyLength));
  // This box is authentic, but its 16 zero bytes contain no 0x80 marker. Decryption succeeds and
  // only the unpadding fails, and the caller must see the same error as for a wrong key.
  auto unpadded = Seal(key, Bytes(16, 0), ad);
  ASSERT_TRUE(unpadded);
  EXPECT_TRUE(OpenPadded(key, *unpadded, ad).error().is(ErrDecryptionFailed));
}

TEST(CryptoxSeal, NoncesNeverRepeat) {
  SecretBytes key = RandomSecret(32);
  // An empty plaintext is enough, since the nonce is the first 24 bytes of the box. A failed Seal
  // is recorded and gives an empty buffer.
  auto nonceOf = [&] {
    auto box = Seal(key.span(), {}, {});
    EXPECT_TRUE(box.ok());
    return box.ok() ? Bytes(box->begin(), box->begin() + kNonceSize) : Bytes{};
  };
  std::set<Bytes> seen;
  std::mutex mu;
  auto draw = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // The nonce is drawn before the lock is taken, so that the threads really seal at the same
      // time; the mutex guards only the shared set.
      Bytes nonce = nonceOf();
      std::lock_guard lk(mu);
      EXPECT_TRUE(seen.insert(nonce).second) << "nonce repeated";
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(draw, 1000);  // several refills each
  // Joining before the fork matters: a child inherits only the forking thread, and a mutex held by
  // another thread would stay locked in it.
  for (auto& t : threads) t.join();
  // Draws on the main thread, which is the one that forks, so that its pool is already in use when
  // the child receives a copy of it.
  draw(10);

  // A child must not hand out what its parent's pool still holds.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the rest of the tests nor flushes output
  // buffers inherited from the parent. If its Seal fails, it writes zero bytes and the parent's
  // read below comes up short.
  if (child == 0) {
    Bytes nonce = nonceOf();
    _exit(write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size()) ? 0 : 1);
  }
  // While the parent holds its own write end open, read would wait forever for a child that died
  // without writing; once it is closed, read returns 0.
  close(fds[1]);
  Bytes fromChild(kNonceSize);
  ASSERT_EQ(read(fds[0], fromChild.data(), fromChild.size()), static_cast<ssize_t>(kNonceSize));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Drawn after the fork, so with a pool shared by copy both processes would hand out the same
  // next nonce here.
  Bytes fromParent = nonceOf();
  EXPECT_NE(fromChild, fromParent) << "the child reused its parent's nonces";
  EXPECT_FALSE(seen.count(fromChild)) << "the child reused a nonce";
}

// ---- HKDF ----

TEST(CryptoxHKDF, SaltDefaultAndPrefix) {
  Bytes secret = base::toBytes("secret");
  SecretBytes noSalt = HKDF(secret, {}, labels::kMessageKey, 32);
  // HMAC fills a short key with zeros up to its block size, so an empty salt and 32 zero bytes
  // must give the same key.
  SecretBytes zeroSalt = HKDF(secret, Bytes(32, 0), labels::kMessageKey, 32);
  EXPECT_EQ(hexOf(noSalt.span()), hexOf(zeroSalt.span()));
  // Expansion makes 32-byte blocks in sequence, and the first does not depend on the requested
  // length, so a longer output begins with the shorter one.
  SecretBytes long96 = HKDF(secret, {}, labels::kMessageKey, 96);
  EXPECT_EQ(hexOf(noSalt.span()), hexOf(long96.span().first(32)));
  SecretBytes otherInfo = HKDF(secret, {}, labels::kX3DH, 32);
  EXPECT_NE(hexOf(noSalt.span()), hexOf(otherInfo.span()));
  // The longest permitted output, 255 * 32 = 8160 bytes, because HKDF numbers its blocks with a
  // single byte starting at 1.
  EXPECT_EQ(HKDF(secret, {}, labels::kMessageKey, kHKDFMax).size(), kHKDFMax);
}

TEST(CryptoxHKDFDeathTest, OverlongOutputStopsTheProcess) {
  // This style runs the binary anew for the death check instead of continuing in a bare fork,
  // which is unreliable once a process has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HKDF(base::toBytes("s"), {}, labels::kMessageKey, kHKDFMax + 1), "8160");
}

// ---- X25519 ----

TEST(CryptoxX25519, AgreementAndBadPeerKeys) {
  X25519Key a = NewX25519(), b = NewX25519();
  auto ab = DH(a, b.publicKey());
  auto ba = DH(b, a.publicKey());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(hexOf(ab->span()), hexOf(ba->span()));

  struct Case {
    const char* name;
    Bytes peer;
    const base::Sentinel* want;
  };
  // X25519 coordinates are little-endian, so setting byte 0 makes the coordinate 1.
  Bytes one(32, 0);
  one[0] = 1;  // the point of order 1
  std::vector<Case> cases = {
      {"32 zero bytes", Bytes(32, 0), &ErrLowOrderPoint},
      {"order-1 point", one, &ErrLowOrderPoint},
      {"31 bytes", Bytes(31, 9), &ErrBadPublicKey},
      {"33 bytes", Bytes(33, 9), &ErrBadPublicKey},
      {"empty", Bytes{}, &ErrBadPublicKey},
  };
  for (auto& c : cases) {
    auto r = DH(a, c.peer);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
  }

  EXPECT_TRUE(X25519Private(Bytes(31, 1)).error().is(ErrBadPrivateKey));
  EXPECT_TRUE(X25519Private(Bytes(33, 1)).error().is(ErrBadPrivateKey));
  // Wrapping the raw bytes again must give the same public key, which is what reloading a stored
  // key depends on.
  auto wrapped = X25519Private(a.bytes().span());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->publicKey(), a.publicKey());
}

// ---- Padding ----

TEST(CryptoxPad, Sizes) {
  struct Case {
    size_t in, out;
  };
  // The marker always takes one byte, so 255 bytes still fit into one block, while 256 bytes grow
  // to 512 and 512 to 768.
  for (auto c : std::vector<Case>{{0, 256}, {1, 256}, {255, 256}, {256, 512}, {257, 512}, {511, 512}, {512, 768}}) {
    Bytes data(c.in, 0x41);
    SecretBytes p = Pad(data);
    ASSERT_EQ(p.size(), c.out) << c.in;
    EXPECT_EQ(p[c.in], 0x80) << c.in;
    for (size_t i = c.in + 1; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << c.in;
    auto back = Unpad(p.span());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Bytes(back->begin(), back->end()), data);
  }
}

TEST(CryptoxPad, UnpadTable) {
  struct Case {
    const char* name;
    Bytes in;
    // An optional keeps an empty result apart from a failure: the marker alone is valid padding
    // around no data.
    std::optional<Bytes> want;  // absent: must fail
  };
  std::vector<Case> cases = {
      {"data then marker then zeros", {0x41, 0x80, 0x00, 0x00}, Bytes{0x41}},
      {"marker alone", {0x80}, Bytes{}},
      {"marker inside data", {0x80, 0x41, 0x80}, Bytes{0x80, 0x41}},
      {"last non-zero is not the marker", {0x41, 0x00}, std::nullopt},
      {"zeros only", {0x00, 0x00, 0x00}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (auto& c : cases) {
    auto r = Unpad(c.in);
    if (!c.want) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().is(ErrDecryptionFailed)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(Bytes(r->begin(), r->end()), *c.want) << c.name;
      // The data pointer of an empty vector has no useful value, so the pointers are compared only
      // for non-empty input.
      if (!c.in.empty()) {
        EXPECT_EQ(r->data(), c.in.data()) << "Unpad must not copy";
      }
    }
  }
  // Data that itself ends in zeros or in the marker comes back unchanged.
  for (Bytes data : {Bytes{1, 0, 0}, Bytes{1, 0x80}, Bytes{0x80, 0}}) {
    // Unpad works from the end, so only the last marker counts: {1, 0x80} is padded to 1, 0x80,
    // 0x80, 0, ... and the marker removed is the one at index 2.
    SecretBytes p = Pad(data);
    auto back = Unpad(p.span());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Bytes(back->begin(), back->end()), data);
  }
}

// ---- Zero and Random ----

TEST(CryptoxZero, ClearsEveryBufferAndSkipsAbsentOnes) {
  SecretBytes s = SecretBytes::fromString("secret");
  Bytes b = base::toBytes("bytes");
  std::string t = "text";
  std::optional<SecretBytes> none;
  Bytes* nothing = nullptr;
  Zero(s, b, none, nothing, t, nullptr);
  // Zero overwrites the contents and keeps the length, so the loops below have real bytes to look
  // at and do not pass on empty buffers.
  EXPECT_EQ(s.size(), 6u);
  for (auto x : s.span()) EXPECT_EQ(x, 0);
  for (auto x : b) EXPECT_EQ(x, 0);
  for (char x : t) EXPECT_EQ(x, 0);
}

TEST(CryptoxRandom, SizesAndDistinct) {
  EXPECT_EQ(Random(0).size(), 0u);
  EXPECT_EQ(Random(24).size(), 24u);
  // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality here means a
  // broken source.
  EXPECT_NE(Random(32), Random(32));
  EXPECT_EQ(RandomSecret(16).size(), 16u);
}

TEST(CryptoxLabels, DistinctAndPrefixed) {
  // The list is kept by hand, so a new label is checked only once it has been added here. Two uses
  // sharing one label would lose the separation between their derived keys or signatures.
  std::vector<std::string_view> all = {labels::kAddDevice,
                                       labels::kSignedPreKey,
                                       labels::kRegister,
                                       labels::kRevokeDevice,
                                       labels::kAuth,
                                       labels::kGroupState,
                                       labels::kGroupOp,
                                       labels::kSenderKeyMsg,
                                       labels::kMembers,
                                       labels::kIdentityFingerprint,
                                       labels::kDeviceFingerprint,
                                       labels::kPassphraseEntropy,
                                       labels::kIdentitySalt,
                                       labels::kIdentitySign,
                                       labels::kX3DH,
                                       labels::kRatchetRoot,
                                       labels::kMessageKey,
                                       labels::kSenderKeyMsgKey,
                                       labels::kSenderKeyAD,
                                       labels::kVaultKEK,
                                       labels::kVault,
                                       labels::kAttachment,
                                       labels::kSFrameRatchet};
  std::set<std::string_view> seen;
  for (auto l : all) {
    EXPECT_TRUE(l.starts_with("quorl/v1/")) << l;
    EXPECT_EQ(l.find('\0'), std::string_view::npos) << l;
    // Permits 0x21 to 0x7e, so no spaces or control characters. Bytes from 0x80 up fail whether
    // char is signed, being negative, or unsigned, being above the upper limit.
    for (char c : l) EXPECT_TRUE(c > 0x20 && c < 0x7f) << l;
    EXPECT_TRUE(seen.insert(l).second) << "duplicate label " << l;
  }
}

}  // namespace
}  // namespace quorl::cryptox
