#include "core/cryptox/cryptox.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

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

// Fetching an algorithm in OpenSSL 3 is slow, so each is fetched once. Contexts are freed (and cleansed)
// after every call, so no keyed state outlives it.
struct HmacTemplate {
  EVP_MAC_CTX* ctx = nullptr;
  HmacTemplate() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!mac) fatal("HMAC unavailable");
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || !EVP_MAC_CTX_set_params(ctx, params)) fatal("HMAC-SHA-256 unavailable");
  }
  ~HmacTemplate() { EVP_MAC_CTX_free(ctx); }
};

// HKDF contexts cannot be duplicated in OpenSSL 3.0, so only the algorithm is kept.
struct HkdfAlgorithm {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  HkdfAlgorithm() {
    if (!kdf) fatal("HKDF unavailable");
  }
  ~HkdfAlgorithm() { EVP_KDF_free(kdf); }
};

// OpenSSL reads these buffers without changing them; its parameter API only takes non-const pointers.
void* mut(const uint8_t* p) { return const_cast<uint8_t*>(p); }

// A non-null pointer for zero-length inputs, which some APIs refuse.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteView b) { return b.empty() ? kEmpty : b.data(); }

bool allZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

SecretBytes HKDF(ByteView secret, ByteView salt, ByteView info, size_t n) {
  if (n > kHKDFMax) fatal("HKDF output longer than 8160 bytes");
  SecretBytes out(n);
  if (n == 0) return out;
  static const HkdfAlgorithm algorithm;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(algorithm.kdf);
  if (!ctx) fatal("out of memory");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(ptr(secret)), secret.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(ptr(info)), info.size());
  params[i] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), n, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fatal("HKDF failed");
  return out;
}

SecretBytes HMAC256(ByteView key, ByteView data) {
  static const HmacTemplate tmpl;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl.ctx);
  if (!ctx) fatal("out of memory");
  SecretBytes out(32);
  size_t len = 0;
  int ok = EVP_MAC_init(ctx, ptr(key), key.size(), nullptr) && EVP_MAC_update(ctx, data.data(), data.size()) &&
           EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != 32) fatal("HMAC failed");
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
  randombytes_buf(box.data(), kNonceSize);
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
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, box.data() + kNonceSize,
                                                 box.size() - kNonceSize, ad.data(), ad.size(), box.data(),
                                                 key.data()) != 0) {
    return ErrDecryptionFailed;
  }
  return plain;
}

std::array<uint8_t, 32> X25519Key::publicKey() const {
  ensureSodium();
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

SecretBytes NewEd25519() {
  return Ed25519FromSeed(RandomSecret(crypto_sign_SEEDBYTES).span());
}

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
