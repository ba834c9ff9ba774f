/*
 * Derives an account's signing key from a username and a passphrase, and makes, saves and loads
 * the random keys of a device. Typed text is converted to UTF-16, folded with ICU in small steps
 * and converted back, so that different spellings of the same input reach the key derivation as
 * the same bytes. Derive then hashes the name into a salt, stretches the phrase and expands the
 * result into an Ed25519 seed. A change to the folding, the labels or the order of these steps
 * would give existing accounts a different key. The account key in turn signs the public keys of a
 * device in Device::Record.
 */
#include "core/identity/identity.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/cryptox/labels.h"
#include "core/cryptox/secretjson.h"
#include "core/identity/bip39.h"
#include "proto/sig/sig.h"

namespace quorl::identity {

namespace {

// For failures that no caller could handle, such as ICU lacking its data; being noreturn, it lets
// the helpers return plain values instead of a Result.
[[noreturn]] void fatal(const char* what) {
  fprintf(stderr, "identity: fatal: %s\n", what);
  abort();
}

// UTF-16 working text, overwritten when it goes away: it may hold a passphrase.
class U16 {
 public:
  // The capacity is fixed here and the vector never grows, so no reallocation can leave an old
  // copy of the text behind unwiped.
  explicit U16(size_t capacity = 0) : v_(capacity) {}
  ~U16() { base::secureZero(v_.data(), v_.size() * sizeof(UChar)); }
  // Moving hands over the heap buffer and leaves the source vector empty, so just one destructor
  // wipes the text. Assignment is deleted because it would release the target's old buffer without
  // wiping it.
  U16(U16&&) = default;
  U16& operator=(U16&&) = delete;
  UChar* data() { return v_.data(); }
  const UChar* data() const { return v_.data(); }
  int32_t capacity() const { return static_cast<int32_t>(v_.size()); }
  int32_t length = 0;

 private:
  std::vector<UChar> v_;
};

// Invalid UTF-8 becomes U+FFFD, which no valid username or word contains.
U16 fromUTF8(std::string_view s) {
  U16 out(s.size() + 1);  // never more UTF-16 units than UTF-8 bytes
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), out.capacity(), &out.length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) fatal("cannot convert text to UTF-16");
  return out;
}

SecretBytes toUTF8(const U16& s) {
  // One UTF-16 unit needs at most 3 bytes of UTF-8; a surrogate pair needs 4 bytes for its two
  // units. The extra byte leaves room for a terminator.
  SecretBytes out(static_cast<size_t>(s.length) * 3 + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &length, s.data(), s.length,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) fatal("cannot convert text to UTF-8");
  return SecretBytes(out.span().first(static_cast<size_t>(length)));
}

U16 nfkc(const U16& s) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) fatal("NFKC normaliser unavailable");
  // The first pass has no buffer and only measures: ICU reports the needed length together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected here. Empty input needs 0 units and gives no error.
  int32_t need = unorm2_normalize(norm, s.data(), s.length, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) fatal("NFKC normalisation failed");
  U16 out(static_cast<size_t>(need) + 1);
  // ICU functions do nothing when handed a failed status, so the overflow from measuring must be
  // cleared before the real pass.
  status = U_ZERO_ERROR;
  out.length = unorm2_normalize(norm, s.data(), s.length, out.data(), out.capacity(), &status);
  if (U_FAILURE(status)) fatal("NFKC normalisation failed");
  return out;
}

// Visits each code point.
template <class F>
void eachCodePoint(const U16& s, F f) {
  for (int32_t i = 0; i < s.length;) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.length, c);
    f(c);
  }
}

// The caller must have sized the buffer for its worst case; a code point above U+FFFF takes two
// units.
void append(U16& out, UChar32 c) {
  UBool error = false;
  U16_APPEND(out.data(), out.length, out.capacity(), c, error);
  if (error) fatal("text buffer too small");
}

// Lower case, code point by code point (the simple mapping: "İ" becomes "i", not "i" + combining dot).
U16 lowerEach(const U16& s) {
  // Each code point lower-cases to exactly one code point, hence at most two units for each unit
  // read.
  U16 out(static_cast<size_t>(s.length) * 2 + 1);
  eachCodePoint(s, [&](UChar32 c) { append(out, u_tolower(c)); });
  return out;
}

// Drops white space at both ends and, with `collapse`, turns every inner run of white space into one space.
U16 spaces(const U16& s, bool collapse) {
  U16 out(static_cast<size_t>(s.length) + 1);
  bool pendingSpace = false;
  U16 run(static_cast<size_t>(s.length) + 1);  // inner white space kept as it is when not collapsing
  eachCodePoint(s, [&](UChar32 c) {
    // White space is held back until another character follows, so a run at the end is never
    // written, and one at the start is dropped because out is still empty. "  a  b " gives "a b"
    // with collapse and "a  b" without.
    if (u_isUWhiteSpace(c)) {
      if (out.length > 0) {
        pendingSpace = true;
        if (!collapse) append(run, c);
      }
      return;
    }
    if (pendingSpace) {
      if (collapse) {
        append(out, 0x20);
      } else {
        for (int32_t i = 0; i < run.length; ++i) append(out, run.data()[i]);
      }
      run.length = 0;
      pendingSpace = false;
    }
    append(out, c);
  });
  return out;
}

SecretBytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  // Sized once from the total, so secret parts are written straight to their final place and no
  // partial copy is left by growing.
  SecretBytes out(n);
  size_t at = 0;
  for (auto p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

// For protobuf bytes fields, which are std::string; used here only for public keys and signatures,
// as the copy is not wiped.
std::string asString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::optional<Profile> ProfileByVersion(uint32_t version) {
  if (version == ProfileV1.Version) return ProfileV1;
  if (version == ProfileTest.Version) return ProfileTest;
  return std::nullopt;
}

// Reads Sign, so it must be called before Wipe.
Bytes Identity::Public() const { return cryptox::Ed25519Public(Sign); }

void Identity::Wipe() { cryptox::Zero(Sign); }

std::string FoldUsername(std::string_view s) {
  // Runs from the inside out: trim, NFKC, lower case. NFKC comes before lower-casing because it
  // can produce capitals: the double-struck "ℂ" has no lower case of its own, but becomes "C" and
  // then "c".
  SecretBytes name = toUTF8(lowerEach(nfkc(spaces(fromUTF8(s), false))));
  return std::string(name.view());
}

Result<std::string> NormalizeUsername(std::string_view s) {
  std::string out = FoldUsername(s);
  if (!sig::ValidUsername(out)) return ErrInvalidUsername;
  return out;
}

SecretBytes NormalizePassphrase(std::string_view passphrase) {
  // Spaces are collapsed last, so that any space produced by NFKC is treated like a typed one.
  return toUTF8(spaces(lowerEach(nfkc(fromUTF8(passphrase))), true));
}

Result<SecretBytes> NewPassphrase(std::span<const uint8_t> userEntropy) {
  SecretBytes r = cryptox::RandomSecret(32);
  // The user's bytes are added to 32 random ones and do not replace them, so empty or predictable
  // input still leaves a random phrase.
  SecretBytes input = concat({base::bytesOf(labels::kPassphraseEntropy), r.span(), userEntropy});
  auto d = cryptox::SHA256(input.span());
  // 16 of the 32 digest bytes make the 12 words.
  SecretBytes phrase = bip39::ToMnemonic(std::span<const uint8_t>(d).first(16));
  cryptox::Zero(d);
  return phrase;
}

Result<Identity> Derive(std::string_view username, std::string_view passphrase, const Profile& profile) {
  auto user = NormalizeUsername(username);
  if (!user) return user.error();
  SecretBytes phrase = NormalizePassphrase(passphrase);
  // Checked before the costly stretch, so a mistyped word or a wrong checksum fails at once.
  if (!bip39::Valid(phrase.view())) return ErrInvalidPassphrase;

  // The salt has to be recomputable from the username alone, since nothing is stored. It also
  // gives two accounts with the same passphrase different keys.
  SecretBytes saltInput = concat({base::bytesOf(labels::kIdentitySalt), base::bytesOf(*user)});
  auto salt = cryptox::SHA256(saltInput.span());
  auto stretched =
      cryptox::Argon2id(phrase.span(), salt, profile.Time, profile.MemoryKiB, profile.Threads, cryptox::kKeySize);
  if (!stretched) return stretched.error();
  // The label ties this output to the signing key; the 32 bytes are the Ed25519 seed.
  SecretBytes seed = cryptox::HKDF(stretched->span(), {}, labels::kIdentitySign, 32);
  return Identity{std::move(*user), profile, cryptox::Ed25519FromSeed(seed.span())};
}

Bytes Device::KeyPub() const { return cryptox::Ed25519Public(Key); }

wire::v1::DeviceRecord Device::Record(const Identity& account) const {
  wire::v1::DeviceRecord rec;
  rec.set_device_id(ID);
  rec.set_device_key_pub(asString(KeyPub()));
  rec.set_device_dh_pub(asString(DH.publicKey()));
  // The signed parts are read back from the record, so the signature covers exactly the values
  // that are sent.
  Bytes s = sig::Sign(account.Sign, labels::kAddDevice,
                      sig::AddDeviceParts(rec.device_id(), rec.device_key_pub(), rec.device_dh_pub()));
  rec.set_sig_add_dev(asString(s));
  return rec;
}

Bytes Device::SignSPK(uint32_t id, std::span<const uint8_t> prekeyPub) const {
  // Signed by the device key, not the account key; including the id stops the signature from
  // fitting the same prekey under another id.
  return sig::Sign(Key, labels::kSignedPreKey, {sig::U32(id), prekeyPub});
}

SecretBytes Device::Marshal() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["key"] = cryptox::JsonBytes(Key.span());
  j["dh"] = cryptox::JsonBytes(DH.bytes().span());
  return cryptox::DumpSecretJson(j);
}

Device NewDevice() {
  Device d;
  d.Key = cryptox::NewEd25519();
  d.ID = base::hexEncode(cryptox::Random(16));
  d.DH = cryptox::NewX25519();
  return d;
}

Result<Device> UnmarshalDevice(std::span<const uint8_t> data) {
  auto parsed = base::parseJson(base::textOf(data));
  if (!parsed) return parsed.error();
  base::Json& j = *parsed;
  // Must stay a named variable: it lives until the function returns, error returns included, and
  // is destroyed before the parsed JSON it refers to.
  auto wiper = cryptox::WipeJsonOnExit(j);

  auto id = base::jsonString(j, "id");
  if (!id) return id.error();
  auto key = base::jsonSecret(j, "key");
  if (!key) return key.error();
  auto dh = base::jsonSecret(j, "dh");
  if (!dh) return dh.error();
  if (key->size() != cryptox::kEd25519PrivateSize) return ErrBadDeviceKey;
  auto dhKey = cryptox::X25519Private(dh->span());
  if (!dhKey) return dhKey.error();
  // Filled only after every check has passed, so a failure never yields a half-loaded device.
  Device d;
  d.ID = std::move(*id);
  d.Key = std::move(*key);
  d.DH = std::move(*dhKey);
  return d;
}

}  // namespace quorl::identity
