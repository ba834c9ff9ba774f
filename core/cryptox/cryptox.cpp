#include "core/cryptox/cryptox.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/base/scope.h"

namespace quorl::cryptox {

namespace {

[[noreturn]] void fatal(const char* what) {
  fprintf(stderr, "cryptox: fatal: %s\n", what);
  abort();
}

void ensureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fatal("libsodium cannot initialise");
    return true;
  }();
  (void)ready;
}

// HMAC-SHA-256 (RFC 2104) over OpenSSL's SHA-256. It runs on every chain step and key derivation of every
// message, and OpenSSL's own HMAC object costs twice the hashing in context set-up per call (more again when
// the context is cleared after use so that no keyed state stays behind). Each thread keeps one digest context;
// the padded keys live on the stack and are overwritten before returning. Checked against RFC 4231.
//
// After a final the context still holds the digest it produced (the hash state is the output), which for
// HMAC and HKDF is key material: every public function starts the context afresh before it returns, which
// overwrites that state for the price of one initialisation.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fatal("out of memory");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }

  void begin() {
    static EVP_MD* const md = [] {
      EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      if (!m) fatal("SHA-256 unavailable");
      return m;
    }();
    if (!EVP_DigestInit_ex(ctx_, md, nullptr)) fatal("SHA-256 failed");
  }
  void add(ByteView b) {
    if (!b.empty() && !EVP_DigestUpdate(ctx_, b.data(), b.size())) fatal("SHA-256 failed");
  }
  void end(uint8_t* out) {
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(ctx_, out, &len) || len != 32) fatal("SHA-256 failed");
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr size_t kSha256Block = 64;

Sha256& threadHash() {
  thread_local Sha256 h;
  return h;
}

// Leaves the thread's context holding no state of the last digest when the scope ends.
auto clearHashOnExit() {
  return base::ScopeExit([] { threadHash().begin(); });
}

void hmac(ByteView key, std::initializer_list<ByteView> pieces, uint8_t* out) {
  Sha256& h = threadHash();
  uint8_t k0[kSha256Block] = {};
  if (key.size() > kSha256Block) {
    h.begin();
    h.add(key);
    h.end(k0);
  } else if (!key.empty()) {
    memcpy(k0, key.data(), key.size());
  }
  uint8_t pad[kSha256Block];
  uint8_t inner[32];
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = k0[i] ^ 0x36;
  h.begin();
  h.add(pad);
  for (ByteView p : pieces) h.add(p);
  h.end(inner);
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = k0[i] ^ 0x5c;
  h.begin();
  h.add(pad);
  h.add(inner);
  h.end(out);
  base::secureZero(k0, sizeof k0);
  base::secureZero(pad, sizeof pad);
  base::secureZero(inner, sizeof inner);
}

// Nonces drawn from a per-thread pool that one call to the system generator refills with enough bytes for 170
// of them: a system call per nonce was a large part of sealing a short message. The bytes stay the system
// generator's own, so a nonce is as unpredictable as before; each byte is handed out once and wiped from the
// pool at once, a pool is wiped when its thread ends, and a forked child wipes every pool it inherited (it
// would otherwise hand out the same nonces as its parent).
class NoncePool {
 public:
  NoncePool() {
    static const bool forkHandled = [] {
      if (pthread_atfork(lockPools, unlockPools, wipePoolsInChild) != 0) fatal("cannot register the fork handler");
      return true;
    }();
    (void)forkHandled;
    std::lock_guard lk(poolsMu());
    pools().push_back(this);
  }
  ~NoncePool() {
    std::lock_guard lk(poolsMu());
    std::erase(pools(), this);
    wipe();
  }
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;

  void take(uint8_t* out, size_t n) {
    if (n > sizeof bytes_) fatal("nonce longer than the pool");
    if (sizeof bytes_ - used_ < n) {
      randombytes_buf(bytes_, sizeof bytes_);
      used_ = 0;
    }
    memcpy(out, bytes_ + used_, n);
    base::secureZero(bytes_ + used_, n);
    used_ += n;
  }

 private:
  void wipe() {
    base::secureZero(bytes_, sizeof bytes_);
    used_ = sizeof bytes_;
  }

  // The registry of every thread's pool, held across a fork so that the child finds it whole.
  // Never destroyed: a thread may end after the statics of an exiting program are gone.
  static std::mutex& poolsMu() {
    static auto* mu = new std::mutex;
    return *mu;
  }
  static std::vector<NoncePool*>& pools() {
    static auto* all = new std::vector<NoncePool*>;
    return *all;
  }
  static void lockPools() { poolsMu().lock(); }
  static void unlockPools() { poolsMu().unlock(); }
  static void wipePoolsInChild() {
    for (NoncePool* p : pools()) p->wipe();
    poolsMu().unlock();
  }

  uint8_t bytes_[170 * kNonceSize];
  size_t used_ = sizeof bytes_;  // empty until first used
};

void randomNonce(uint8_t* out) {
  thread_local NoncePool pool;
  pool.take(out, kNonceSize);
}

// A non-null pointer for zero-length inputs, which some APIs refuse.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteView b) { return b.empty() ? kEmpty : b.data(); }

bool allZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

// RFC 5869 over HMAC-SHA-256. OpenSSL's KDF object spends most of its time handling parameters (2 µs a call,
// three times the hashing), and the two callers on every message ask for 32 bytes; the construction is
// checked against the RFC's vectors.
SecretBytes HKDF(ByteView secret, ByteView salt, ByteView info, size_t n) {
  if (n > kHKDFMax) fatal("HKDF output longer than 8160 bytes");
  auto clear = clearHashOnExit();
  SecretBytes out(n);
  SecretBytes prk(32);
  hmac(salt, {secret}, prk.data());  // an empty salt is the RFC's 32 zero bytes: HMAC pads keys with zeros
  uint8_t block[32];
  size_t done = 0;
  for (uint8_t counter = 1; done < n; ++counter) {
    const uint8_t c[1] = {counter};
    ByteView previous = counter == 1 ? ByteView{} : ByteView(block, 32);
    hmac(prk.span(), {previous, info, c}, block);
    size_t take = std::min<size_t>(32, n - done);
    memcpy(out.data() + done, block, take);
    done += take;
  }
  base::secureZero(block, sizeof block);
  return out;
}

SecretBytes HMAC256(ByteView key, ByteView data) {
  auto clear = clearHashOnExit();
  SecretBytes out(32);
  hmac(key, {data}, out.data());
  return out;
}

std::array<uint8_t, 32> SHA256(ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    fatal("SHA-256 failed");
  }
  return out;
}

std::array<uint8_t, 64> SHA512(ByteView data) {
  ensureSodium();
  std::array<uint8_t, 64> out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Result<Bytes> Seal(ByteView key, ByteView plaintext, ByteView ad) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return ErrBadKeyLength;
  Bytes box(kNonceSize + plaintext.size() + kTagSize);
  randomNonce(box.data());
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kNonceSize, &clen, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, box.data(), key.data());
  return box;
}

Result<SecretBytes> Open(ByteView key, ByteView box, ByteView ad) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || box.size() < kSealOverhead) {
    return ErrDecryptionFailed;
  }
  SecretBytes plain(box.size() - kSealOverhead);
  unsigned long long mlen = 0;
  // The output pointer must be valid even for an empty plaintext.
  uint8_t empty[1];
  uint8_t* out = plain.empty() ? empty : plain.data();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, box.data() + kNonceSize, box.size() - kNonceSize,
                                                 ad.data(), ad.size(), box.data(), key.data()) != 0) {
    return ErrDecryptionFailed;
  }
  return plain;
}

Result<Bytes> SealPadded(ByteView key, ByteView plaintext, ByteView ad) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return ErrBadKeyLength;
  Bytes box(SealedPaddedSize(plaintext.size()));  // zero-filled: the padding's zeros are already there
  const size_t padded = box.size() - kSealOverhead;
  uint8_t* body = box.data() + kNonceSize;
  if (!plaintext.empty()) memcpy(body, plaintext.data(), plaintext.size());
  body[plaintext.size()] = 0x80;
  randomNonce(box.data());
  unsigned long long clen = 0;
  // In place: libsodium allows the ciphertext to overwrite the plaintext it comes from.
  crypto_aead_xchacha20poly1305_ietf_encrypt(body, &clen, body, padded, ad.data(), ad.size(), nullptr, box.data(),
                                             key.data());
  return box;
}

Result<SecretBytes> OpenPadded(ByteView key, ByteView box, ByteView ad) {
  auto plain = Open(key, box, ad);
  if (!plain) return plain.error();
  auto data = Unpad(plain->span());
  if (!data) return data.error();
  plain->truncate(data->size());
  return plain;
}

std::array<uint8_t, 32> X25519Key::publicKey() const {
  ensureSodium();
  if (priv_.size() != kKeySize) fatal("X25519 key without its 32 private bytes");
  std::array<uint8_t, 32> pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv_.data());
  return pub;
}

X25519Key X25519Key::clone() const { return X25519Key(priv_.clone()); }

X25519Key NewX25519() { return X25519Key(RandomSecret(kKeySize)); }

Result<X25519Key> X25519Private(ByteView raw) {
  if (raw.size() != kKeySize) return ErrBadPrivateKey;
  return X25519Key(SecretBytes(raw));
}

Result<SecretBytes> DH(const X25519Key& priv, ByteView peerPub) {
  ensureSodium();
  if (peerPub.size() != kKeySize) return ErrBadPublicKey;
  if (priv.bytes().size() != kKeySize) return ErrBadPrivateKey;
  SecretBytes shared(kKeySize);
  // libsodium itself refuses an all-zero result; the explicit check keeps the rule visible and independent.
  if (crypto_scalarmult_curve25519(shared.data(), priv.bytes().data(), peerPub.data()) != 0 ||
      allZero(shared.data(), shared.size())) {
    return ErrLowOrderPoint;
  }
  return shared;
}

SecretBytes NewEd25519() { return Ed25519FromSeed(RandomSecret(crypto_sign_SEEDBYTES).span()); }

SecretBytes Ed25519FromSeed(ByteView seed) {
  ensureSodium();
  if (seed.size() != crypto_sign_SEEDBYTES) fatal("Ed25519 seed is not 32 bytes");
  SecretBytes priv(crypto_sign_SECRETKEYBYTES);
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pub, priv.data(), seed.data());
  return priv;
}

Bytes Ed25519Public(const SecretBytes& priv) {
  if (priv.size() != kEd25519PrivateSize) fatal("Ed25519 private key is not 64 bytes");
  return Bytes(priv.data() + 32, priv.data() + 64);
}

Bytes Ed25519Sign(const SecretBytes& priv, ByteView message) {
  ensureSodium();
  if (priv.size() != kEd25519PrivateSize) fatal("Ed25519 private key is not 64 bytes");
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), priv.data());
  return sig;
}

bool Ed25519Verify(ByteView pub, ByteView signature, ByteView message) {
  ensureSodium();
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) == 0;
}

Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB, uint32_t threads,
                             size_t n) {
  SecretBytes out(n);
  int rc = argon2id_hash_raw(time, memoryKiB, threads, ptr(password), password.size(), ptr(salt), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) return base::errorf("%w: %s", base::Error(ErrArgon2), argon2_error_message(rc));
  return out;
}

Bytes Random(size_t n) {
  ensureSodium();
  Bytes out(n);
  if (n) randombytes_buf(out.data(), n);
  return out;
}

SecretBytes RandomSecret(size_t n) {
  ensureSodium();
  SecretBytes out(n);
  if (n) randombytes_buf(out.data(), n);
  return out;
}

SecretBytes Pad(ByteView data) {
  size_t padded = (data.size() + kPadBlock) / kPadBlock * kPadBlock;
  SecretBytes out(padded);  // zero-filled
  if (!data.empty()) memcpy(out.data(), data.data(), data.size());
  out[data.size()] = 0x80;
  return out;
}

Result<ByteView> Unpad(ByteView data) {
  size_t i = data.size();
  while (i > 0 && data[i - 1] == 0) --i;
  if (i == 0 || data[i - 1] != 0x80) return ErrDecryptionFailed;
  return data.first(i - 1);
}

}  // namespace quorl::cryptox
