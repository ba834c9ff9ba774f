/*
 * Encrypts and decrypts single media frames in the SFrame layout: a header with key id and
 * counter, the AES-GCM ciphertext, then the tag. A Context holds one base key; the first frame for
 * a key id derives that id's key and salt through HKDF and keys two cipher contexts, one per
 * direction. Later frames with the same id only set a new nonce, made from salt and counter.
 * Encrypt and Decrypt share this one-entry cache and change it without a lock, so one Context must
 * not be used from two threads at once.
 */
#include "core/call/sframe/sframe.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/bigendian.h"
#include "core/base/scope.h"

namespace quorl::sframe {

namespace {

struct SuiteParams {
  uint16_t id;
  const char* hash;  // digest name of the suite's HKDF
  size_t nk;         // AES key length
};

// The table is static, so the returned pointer stays valid and a context can keep it. An unknown
// id gives null.
const SuiteParams* findSuite(uint16_t id) {
  static constexpr SuiteParams kSuites[] = {
      {kSuiteAES128GCMSHA256, "SHA256", 16},
      {kSuiteAES256GCMSHA512, "SHA512", 32},
  };
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The text of OpenSSL's oldest queued error, and an empty queue afterwards.
base::Error opensslError(std::string_view what) {
  // Takes the oldest entry, usually the root cause, and drops the rest so that a later failure
  // does not report stale errors.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "openssl: ";
  text += what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return base::Error::msg(std::move(text));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, base::Deleter<EVP_CIPHER_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, base::Deleter<EVP_KDF_CTX_free>>;

// Fetched once, on first use, and kept for the life of the process. A failed fetch is remembered
// too, so derivations would then keep failing.
EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One HKDF step (extract or expand) with the suite's hash; `out` is filled completely or an error returned.
base::Error hkdfStep(const SuiteParams& suite, bool extract, ByteView key, ByteView info, SecretBytes& out) {
  EVP_KDF* kdf = hkdfAlgorithm();
  if (!kdf) return opensslError("no HKDF");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return opensslError("HKDF context");
  // The parameter array stores the address of `mode`, so the variable must live until the derive
  // call.
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // OpenSSL takes the parameters as non-const pointers but only reads them.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(suite.hash), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!extract) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (extract) {
    // The digest must be set before the size is asked for, since the extract output is as long as
    // the hash: 32 bytes for SHA256, 64 for SHA512.
    EVP_KDF_CTX_set_params(ctx.get(), params);
    size_t size = EVP_KDF_CTX_get_kdf_size(ctx.get());
    if (size == 0 || size == SIZE_MAX) return opensslError("HKDF size");
    out = SecretBytes(size);
  }
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return opensslError("HKDF");
  return {};
}

// "SFrame 1.0 Secret key " or "... salt " followed by the KID (8 bytes) and the suite (2 bytes), big-endian.
Bytes derivationLabel(std::string_view prefix, uint64_t kid, uint16_t suite) {
  Bytes label(prefix.begin(), prefix.end());
  for (int i = 7; i >= 0; i--) label.push_back(static_cast<uint8_t>(kid >> (8 * i)));
  label.push_back(static_cast<uint8_t>(suite >> 8));
  label.push_back(static_cast<uint8_t>(suite));
  return label;
}

// OpenSSL takes lengths as int; media frames are a few hundred bytes.
constexpr size_t kMaxInput = size_t{1} << 30;

// The fewest bytes that hold `v`, at least one: 0 and 255 need 1, 256 needs 2. The n < 8 test
// comes first, so the shift never reaches 64 bits.
size_t byteLength(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) n++;
  return n;
}

// Writes the header into `out` (at least kMaxHeaderSize bytes) and returns its length.
size_t writeHeader(uint8_t* out, uint64_t kid, uint64_t ctr) {
  size_t pos = 1;
  uint8_t config = 0;
  if (kid < 8) {
    config |= static_cast<uint8_t>(kid << 4);
  } else {
    size_t n = byteLength(kid);
    config |= static_cast<uint8_t>(0x80 | ((n - 1) << 4));
    base::putBigEndian(out + pos, kid, n);
    pos += n;
  }
  if (ctr < 8) {
    config |= static_cast<uint8_t>(ctr);
  } else {
    size_t n = byteLength(ctr);
    config |= static_cast<uint8_t>(0x08 | (n - 1));
    base::putBigEndian(out + pos, ctr, n);
    pos += n;
  }
  out[0] = config;
  return pos;
}

// One extract turns the base key into a secret, and two expands with different labels turn that
// into key and salt. The labels contain key id and suite, so each pair gets its own values from
// the same base key.
Result<KeySalt> deriveWith(const SuiteParams& suite, ByteView baseKey, uint64_t kid) {
  SecretBytes secret;
  if (auto err = hkdfStep(suite, true, baseKey, {}, secret)) return err.wrap("sframe: derive key");
  KeySalt out{SecretBytes(suite.nk), SecretBytes(kNonceSize)};
  if (auto err =
          hkdfStep(suite, false, secret.span(), derivationLabel("SFrame 1.0 Secret key ", kid, suite.id), out.key)) {
    return err.wrap("sframe: derive key");
  }
  if (auto err =
          hkdfStep(suite, false, secret.span(), derivationLabel("SFrame 1.0 Secret salt ", kid, suite.id), out.salt)) {
    return err.wrap("sframe: derive salt");  // `out` zeroes the new key on the way out
  }
  return out;  // `secret` zeroes itself here
}

base::Error unsupportedSuite(uint16_t suite) {
  char text[64];
  std::snprintf(text, sizeof text, "sframe: unsupported cipher suite 0x%04x", static_cast<unsigned>(suite));
  base::Error identity(ErrSFrameUnsupportedSuite);
  return base::Error::make(text, {&identity});
}

}  // namespace

Result<KeySalt> deriveKeySalt(uint16_t suite, ByteView baseKey, uint64_t kid) {
  const SuiteParams* params = findSuite(suite);
  if (!params) return unsupportedSuite(suite);
  if (baseKey.empty()) return ErrSFrameEmptyBaseKey;
  return deriveWith(*params, baseKey, kid);
}

// The counter fills bytes 4 to 11 in big-endian order and the salt is XORed over the whole. With
// counter 5, only byte 11 differs from the salt.
std::array<uint8_t, kNonceSize> frameNonce(ByteView salt, uint64_t ctr) {
  std::array<uint8_t, kNonceSize> n{};
  base::putBigEndian(n.data() + 4, ctr, 8);
  for (size_t i = 0; i < kNonceSize && i < salt.size(); i++) n[i] ^= salt[i];
  return n;
}

Bytes EncodeHeader(uint64_t kid, uint64_t ctr) {
  std::array<uint8_t, kMaxHeaderSize> buf{};
  size_t n = writeHeader(buf.data(), kid, ctr);
  return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

// Reverses writeHeader, checking before each read that the bytes are there. For 98 01 2c 09 it
// reads two bytes for kid 300 and one for ctr 9, and reports size 4. On success the size never
// exceeds the frame's length.
Result<Header> Parse(ByteView frame) {
  if (frame.empty()) return ErrSFrameMalformedHeader;
  const uint8_t config = frame[0];
  Header h;
  size_t pos = 1;
  const size_t k = (config >> 4) & 0x07;
  if (config & 0x80) {
    if (frame.size() < pos + k + 1) return ErrSFrameMalformedHeader;
    h.kid = base::getBigEndian(frame.data() + pos, k + 1);
    pos += k + 1;
  } else {
    h.kid = k;
  }
  const size_t c = config & 0x07;
  if (config & 0x08) {
    if (frame.size() < pos + c + 1) return ErrSFrameMalformedHeader;
    h.ctr = base::getBigEndian(frame.data() + pos, c + 1);
    pos += c + 1;
  } else {
    h.ctr = c;
  }
  h.size = pos;
  return h;
}

// What a Context owns. An empty base key means closed; kid, key, salt and both ciphers are
// meaningful only while `derived` is true.
struct Context::State {
  const SuiteParams* suite = nullptr;
  SecretBytes baseKey;
  bool derived = false;
  uint64_t kid = 0;
  SecretBytes key;
  SecretBytes salt;
  CipherCtx seal;  // AES-GCM keyed with `key`, one per direction
  CipherCtx open;

  // Derives the key and salt of `kid` unless they are the cached ones; the cache changes only on success.
  base::Error makeCurrent(uint64_t want) {
    if (baseKey.empty()) return ErrSFrameContextClosed;
    if (derived && kid == want) return {};

    auto ks = deriveWith(*suite, baseKey.span(), want);
    if (!ks) return ks.error();
    SecretBytes newKey = std::move(ks->key);
    SecretBytes newSalt = std::move(ks->salt);

    // Everything new is built in locals first, so a failure below leaves the previous key usable.
    const EVP_CIPHER* cipher = suite->nk == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    CipherCtx newSeal(EVP_CIPHER_CTX_new());
    CipherCtx newOpen(EVP_CIPHER_CTX_new());
    if (!newSeal || !newOpen) return opensslError("cipher context").wrap("sframe: aes");
    // Sets cipher and key without a nonce; each frame supplies its own.
    if (EVP_EncryptInit_ex(newSeal.get(), cipher, nullptr, newKey.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(newOpen.get(), cipher, nullptr, newKey.data(), nullptr) != 1) {
      return opensslError("AES-GCM key").wrap("sframe: gcm");
    }

    key = std::move(newKey);  // the move assignments zero the previous key and salt
    salt = std::move(newSalt);
    seal = std::move(newSeal);
    open = std::move(newOpen);
    kid = want;
    derived = true;
    return {};
  }

  std::array<uint8_t, kNonceSize> nonce(uint64_t ctr) const { return frameNonce(salt.span(), ctr); }

  // `suite` stays, so a closed context still reports its suite.
  void wipe() {
    baseKey.clear();
    key.clear();
    salt.clear();
    seal.reset();
    open.reset();
    derived = false;
    kid = 0;
  }
};

Context::Context(std::unique_ptr<State> s) : s_(std::move(s)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    // Wipes the old keys before the other state takes their place.
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
Context::~Context() { Close(); }

uint16_t Context::suite() const { return s_ ? s_->suite->id : 0; }

// May be called repeatedly, and on a moved-from context, where there is no state left to wipe.
void Context::Close() {
  if (s_) s_->wipe();
}

// The caller must never repeat a counter for the same key id and base key: the nonce depends on
// nothing else, and AES-GCM loses its protection when a nonce is reused.
Result<Bytes> Context::Encrypt(uint64_t kid, uint64_t ctr, ByteView metadata, ByteView plaintext) {
  if (!s_) return ErrSFrameContextClosed;
  // Keeps the later casts of these lengths to int in range.
  if (plaintext.size() > kMaxInput || metadata.size() > kMaxInput) {
    return base::errorf("sframe: encrypt: %w: input too long", base::Error(base::ErrInvalidArgument));
  }
  if (auto err = s_->makeCurrent(kid)) return err;

  std::array<uint8_t, kMaxHeaderSize> header{};
  const size_t hlen = writeHeader(header.data(), kid, ctr);
  Bytes out(hlen + plaintext.size() + kTagSize);
  std::memcpy(out.data(), header.data(), hlen);

  EVP_CIPHER_CTX* c = s_->seal.get();
  const auto iv = s_->nonce(ctr);
  int len = 0;
  // A null cipher and key keep those already set and change only the nonce. A null output marks
  // the input as authenticated but not encrypted: first the header, then the metadata, the order
  // Decrypt must follow.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, header.data(), static_cast<int>(hlen)) == 1 &&
            (metadata.empty() ||
             EVP_EncryptUpdate(c, nullptr, &len, metadata.data(), static_cast<int>(metadata.size())) == 1);
  // An empty plaintext is allowed and gives a frame of header and tag only.
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(c, out.data() + hlen, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
         static_cast<size_t>(len) == plaintext.size();
  }
  // The tag exists only after the final call, which adds no ciphertext in GCM mode.
  ok = ok && EVP_EncryptFinal_ex(c, out.data() + hlen + plaintext.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + hlen + plaintext.size()) ==
           1;
  if (!ok) return opensslError("AES-GCM seal").wrap("sframe: encrypt");
  return out;
}

Result<SecretBytes> Context::Decrypt(ByteView frame, ByteView metadata) {
  auto h = Parse(frame);
  if (!h) return h.error();
  // Parse has ensured that the header lies within the frame, so the subtraction cannot wrap. A
  // frame too short for a tag gets the same error as one that fails authentication.
  if (frame.size() - h->size < kTagSize || frame.size() > kMaxInput || metadata.size() > kMaxInput) {
    return ErrSFrameDecryption;
  }
  if (!s_) return ErrSFrameContextClosed;
  if (auto err = s_->makeCurrent(h->kid)) return err;

  const ByteView header = frame.first(h->size);
  const ByteView body = frame.subspan(h->size, frame.size() - h->size - kTagSize);
  const ByteView tag = frame.last(kTagSize);
  SecretBytes plain(body.size());

  EVP_CIPHER_CTX* c = s_->open.get();
  const auto iv = s_->nonce(h->ctr);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1 &&
            (metadata.empty() ||
             EVP_DecryptUpdate(c, nullptr, &len, metadata.data(), static_cast<int>(metadata.size())) == 1);
  if (ok && !body.empty()) {
    ok = EVP_DecryptUpdate(c, plain.data(), &len, body.data(), static_cast<int>(body.size())) == 1 &&
         static_cast<size_t>(len) == body.size();
  }
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds the decrypted bytes are unverified, so they are not returned.
  ok =
      ok &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(c, plain.data() + plain.size(), &len) == 1;
  if (!ok) {
    // A failed frame must not leave entries in OpenSSL's queue, where they would be blamed on a
    // later operation.
    ERR_clear_error();
    return ErrSFrameDecryption;  // `plain` zeroes itself
  }
  return plain;
}

// Checks suite and base key but derives nothing yet, so derivation errors surface at the first
// Encrypt or Decrypt.
Result<Context> newContextSuite(uint16_t suite, ByteView baseKey) {
  const SuiteParams* params = findSuite(suite);
  if (!params) return unsupportedSuite(suite);
  if (baseKey.empty()) return ErrSFrameEmptyBaseKey;
  auto s = std::make_unique<Context::State>();
  s->suite = params;
  s->baseKey = SecretBytes(baseKey);
  return Context(std::move(s));
}

Result<Context> NewContext(ByteView baseKey) { return newContextSuite(kSuiteAES256GCMSHA512, baseKey); }

}  // namespace quorl::sframe
