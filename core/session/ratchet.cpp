#include "core/session/ratchet.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/base/bigendian.h"
#include "core/base/encoding.h"
#include "core/base/thread_annotations.h"
#include "core/cryptox/labels.h"
#include "core/cryptox/secretjson.h"

namespace quorl::session {

namespace {

using OptSecret = std::optional<SecretBytes>;

OptSecret copyOf(ByteView b) { return SecretBytes(b); }

OptSecret cloneOf(const OptSecret& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

ByteView viewOf(const OptSecret& s) { return s ? s->span() : ByteView{}; }

void zeroAndDrop(OptSecret& s) { s.reset(); }  // SecretBytes zeroes itself when released

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const uint8_t kMessageKeyByte[1] = {0x01};
const uint8_t kChainKeyByte[1] = {0x02};

// Chain step: the message key and the next chain key of a chain key.
struct ChainStep {
  SecretBytes messageKey;
  SecretBytes nextChainKey;
};
ChainStep kdfCK(const SecretBytes& ck) {
  return {cryptox::HMAC256(ck.span(), kMessageKeyByte), cryptox::HMAC256(ck.span(), kChainKeyByte)};
}

// Root step: the new root key, a chain key and a next header key.
struct RootStep {
  SecretBytes rootKey, chainKey, nextHeaderKey;
};
RootStep kdfRK(ByteView rk, ByteView dh) {
  SecretBytes out = cryptox::HKDF(dh, rk, labels::kRatchetRoot, 96);
  return {SecretBytes(out.span().subspan(0, 32)), SecretBytes(out.span().subspan(32, 32)),
          SecretBytes(out.span().subspan(64, 32))};
}

SecretBytes bodyKey(const SecretBytes& mk) { return cryptox::HKDF(mk.span(), {}, labels::kMessageKey, 32); }

Bytes bodyAD(const OptSecret& ad, ByteView sealedHeader) {
  Bytes out;
  out.reserve((ad ? ad->size() : 0) + sealedHeader.size());
  if (ad) out.insert(out.end(), ad->data(), ad->data() + ad->size());
  out.insert(out.end(), sealedHeader.begin(), sealedHeader.end());
  return out;
}

struct Header {
  Bytes pub;
  uint32_t pn = 0;
  uint32_t n = 0;
};

// Opens a sealed header under a key; absent when it does not open or is not 40 bytes.
std::optional<Header> openHeader(ByteView key, ByteView sealed) {
  auto plain = cryptox::Open(key, sealed, {});
  if (!plain || plain->size() != kPlainHeaderSize) return std::nullopt;
  return Header{Bytes(plain->data(), plain->data() + 32), base::getBigEndian32(plain->data() + 32),
                base::getBigEndian32(plain->data() + 36)};
}

// Whether two keys are equal, in time that depends only on their length.
bool sameKey(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<uint64_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Remembers which header keys a header was already tried under during one decryption: the skipped list holds
// many entries per chain, all with the same header key, and each trial is a full authenticated decryption.
class HeaderTrials {
 public:
  explicit HeaderTrials(ByteView sealed) : sealed_(sealed) {}
  const std::optional<Header>& under(ByteView key) {
    // Entries of one chain sit next to each other, so the last key tried is the likeliest match.
    for (size_t i = tried_.size(); i-- > 0;) {
      if (sameKey(tried_[i].key, key)) return tried_[i].header;
    }
    tried_.push_back({key, openHeader(key, sealed_)});
    return tried_.back().header;
  }

 private:
  struct Trial {
    ByteView key;
    std::optional<Header> header;
  };
  ByteView sealed_;
  std::vector<Trial> tried_;
};

// The inner decryption. It works on a copy of the state's keys and counters; the skipped list is not copied
// (it may hold a thousand keys) but read in place, and its changes (one key used, or keys appended and the
// oldest dropped) are collected and applied only when the message has decrypted.
class Decryption {
 public:
  Decryption(const State& live, State& work, int64_t now) : live_(live), s_(work), now_(now) {}

  Result<SecretBytes> run(const content::v1::RatchetMessage& m) {
    ByteView header = base::bytesOf(m.header());
    ByteView body = base::bytesOf(m.ciphertext());
    Bytes ad = bodyAD(s_.AD, header);
    HeaderTrials trials(header);

    if (live_.Skipped) {
      const auto& list = *live_.Skipped;
      for (size_t i = 0; i < list.size(); ++i) {
        const auto& h = trials.under(list[i].HK.span());
        if (!h || h->n != list[i].N) continue;
        auto plain = cryptox::Open(bodyKey(list[i].MK).span(), body, ad);
        if (!plain) return ErrRatchetCannotDecrypt;
        used_ = i;
        return plain;
      }
    }

    std::optional<Header> h;
    bool newChain = false;
    if (s_.HKr) h = trials.under(s_.HKr->span());
    if (!h && s_.NHKr) {
      h = trials.under(s_.NHKr->span());
      newChain = h.has_value();
    }
    if (!h) return ErrRatchetCannotDecrypt;

    if (newChain) {
      if (auto err = skipTo(h->pn)) return err;
      if (auto err = ratchetStep(h->pub)) return err;
    }
    if (auto err = skipTo(h->n)) return err;

    if (!s_.CKr) return ErrRatchetCannotDecrypt;
    ChainStep step = kdfCK(*s_.CKr);
    auto plain = cryptox::Open(bodyKey(step.messageKey).span(), body, ad);
    if (!plain) return ErrRatchetCannotDecrypt;
    s_.CKr = std::move(step.nextChainKey);
    s_.Nr += 1;
    return plain;
  }

  // The skipped list after a successful run: the live list moved in, then changed.
  std::optional<std::vector<SkippedKey>> commitSkipped(std::optional<std::vector<SkippedKey>> list) {
    if (used_) list->erase(list->begin() + static_cast<ptrdiff_t>(*used_));  // the key zeroes itself
    if (added_.empty()) return list;
    if (!list) list.emplace();
    for (auto& k : added_) list->push_back(std::move(k));
    added_.clear();
    if (list->size() > kMaxSkippedKeys) {
      list->erase(list->begin(), list->begin() + static_cast<ptrdiff_t>(list->size() - kMaxSkippedKeys));
    }
    return list;
  }

 private:
  base::Error skipTo(uint32_t until) {
    if (until <= s_.Nr || !s_.CKr) return {};
    if (until - s_.Nr > kMaxSkip) return ErrRatchetTooManySkipped;
    if (!s_.HKr) return ErrRatchetCannotDecrypt;  // a receiving chain always has its header key
    while (s_.Nr < until) {
      ChainStep step = kdfCK(*s_.CKr);
      added_.push_back({s_.HKr->clone(), s_.Nr, std::move(step.messageKey), now_});
      s_.CKr = std::move(step.nextChainKey);
      s_.Nr += 1;
    }
    return {};
  }

  base::Error ratchetStep(const Bytes& peerPub) {
    s_.PN = s_.Ns;
    s_.Ns = 0;
    s_.Nr = 0;
    s_.HKs = std::move(s_.NHKs);
    s_.HKr = std::move(s_.NHKr);
    s_.NHKs.reset();
    s_.NHKr.reset();
    s_.DHr = copyOf(peerPub);

    if (!s_.DHs || !s_.RK) return ErrRatchetCannotDecrypt;
    auto own = cryptox::X25519Private(s_.DHs->span());
    if (!own) return own.error();
    auto d1 = cryptox::DH(*own, peerPub);
    if (!d1) return ErrRatchetCannotDecrypt;
    RootStep r1 = kdfRK(s_.RK->span(), d1->span());
    s_.RK = std::move(r1.rootKey);
    s_.CKr = std::move(r1.chainKey);
    s_.NHKr = std::move(r1.nextHeaderKey);

    cryptox::X25519Key next = cryptox::NewX25519();
    auto d2 = cryptox::DH(next, peerPub);
    if (!d2) return ErrRatchetCannotDecrypt;
    RootStep r2 = kdfRK(s_.RK->span(), d2->span());
    s_.RK = std::move(r2.rootKey);
    s_.CKs = std::move(r2.chainKey);
    s_.NHKs = std::move(r2.nextHeaderKey);
    s_.DHs = next.bytes().clone();
    return {};
  }

  const State& live_;
  State& s_;
  int64_t now_;
  std::optional<size_t> used_;     // index of the skipped key that opened the message
  std::vector<SkippedKey> added_;  // keys skipped over, to append
};

// ---- JSON ----

constexpr const char* kByteFields[] = {"dhs", "dhr", "rk", "cks", "ckr", "hks", "hkr", "nhks", "nhkr"};

std::array<OptSecret*, 9> byteFields(State& s) {
  return {&s.DHs, &s.DHr, &s.RK, &s.CKs, &s.CKr, &s.HKs, &s.HKr, &s.NHKs, &s.NHKr};
}
std::array<const OptSecret*, 9> byteFields(const State& s) {
  return {&s.DHs, &s.DHr, &s.RK, &s.CKs, &s.CKr, &s.HKs, &s.HKr, &s.NHKs, &s.NHKr};
}

// A missing counter reads as 0, as a missing byte string reads as absent.
Result<uint32_t> readCounter(const base::Json& j, const char* key) {
  if (!j.contains(key)) return uint32_t{0};
  auto v = cryptox::JsonIntField(j, key, 0, UINT32_MAX);
  if (!v) return v.error();
  return static_cast<uint32_t>(*v);
}

// The JSON form is written by hand, straight into one wiped buffer of the exact size: the state is saved
// after every message, and a general JSON tree with its Base64 copies cost several times the message's own
// cryptography. The text is the compact form a JSON writer gives, byte for byte.
template <class Out>
void writeState(const State& s, Out& out) {
  auto fields = byteFields(s);
  for (size_t i = 0; i < fields.size(); ++i) {
    out.text(i == 0 ? "{\"" : ",\"");
    out.text(kByteFields[i]);
    out.text("\":");
    out.optionalBytes(*fields[i]);
  }
  out.text(",\"ns\":");
  out.number(s.Ns);
  out.text(",\"nr\":");
  out.number(s.Nr);
  out.text(",\"pn\":");
  out.number(s.PN);
  out.text(",\"ad\":");
  out.optionalBytes(s.AD);
  out.text(",\"skipped\":");
  if (!s.Skipped) {
    out.text("null");
  } else {
    out.text("[");
    for (size_t i = 0; i < s.Skipped->size(); ++i) {
      const SkippedKey& k = (*s.Skipped)[i];
      out.text(i == 0 ? "{\"hk\":" : ",{\"hk\":");
      out.bytes(k.HK.span());
      out.text(",\"n\":");
      out.number(k.N);
      out.text(",\"mk\":");
      out.bytes(k.MK.span());
      out.text(",\"at\":");
      out.number(k.At);
      out.text("}");
    }
    out.text("]");
  }
  out.text("}");
}

// Numbers as a JSON writer prints them.
struct Digits {
  char buf[24];
  size_t len;
  template <class T>
  explicit Digits(T v) : len(static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)) {}
};

class Measure {
 public:
  void text(std::string_view t) { n_ += t.size(); }
  void bytes(ByteView b) { n_ += 2 + base::base64Size(b.size()); }
  void optionalBytes(const OptSecret& b) { b ? bytes(b->span()) : text("null"); }
  template <class T>
  void number(T v) {
    n_ += Digits(v).len;
  }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

class Write {
 public:
  explicit Write(size_t size) : out_(size) {}
  void text(std::string_view t) { put(t.data(), t.size()); }
  void bytes(ByteView b) {
    text("\"");
    base::base64EncodeInto(b, reinterpret_cast<char*>(out_.data() + at_));
    at_ += base::base64Size(b.size());
    text("\"");
  }
  void optionalBytes(const OptSecret& b) { b ? bytes(b->span()) : text("null"); }
  template <class T>
  void number(T v) {
    Digits d(v);
    put(d.buf, d.len);
  }
  SecretBytes take() { return std::move(out_); }

 private:
  void put(const char* p, size_t n) {
    std::memcpy(out_.data() + at_, p, n);
    at_ += n;
  }
  SecretBytes out_;
  size_t at_ = 0;
};

// Reads the form writeState gives, and nothing else: any other text, however valid, is left to the general
// reader (absent means "not this form", never "invalid").
class FastRead {
 public:
  explicit FastRead(std::string_view in) : in_(in) {}

  std::optional<State> state() {
    State s;
    auto fields = byteFields(s);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!lit(i == 0 ? "{\"" : ",\"") || !lit(kByteFields[i]) || !lit("\":") || !optionalBytes(*fields[i])) {
        return std::nullopt;
      }
    }
    if (!lit(",\"ns\":") || !counter(s.Ns) || !lit(",\"nr\":") || !counter(s.Nr) || !lit(",\"pn\":") ||
        !counter(s.PN) || !lit(",\"ad\":") || !optionalBytes(s.AD) || !lit(",\"skipped\":")) {
      return std::nullopt;
    }
    if (!lit("null")) {
      if (!lit("[")) return std::nullopt;
      s.Skipped.emplace();
      for (bool first = true; !lit("]"); first = false) {
        SkippedKey k;
        if (!lit(first ? "{\"hk\":" : ",{\"hk\":") || !bytes(k.HK) || !lit(",\"n\":") || !counter(k.N) ||
            !lit(",\"mk\":") || !bytes(k.MK) || !lit(",\"at\":") || !integer(k.At) || !lit("}")) {
          return std::nullopt;
        }
        s.Skipped->push_back(std::move(k));
      }
    }
    if (!lit("}") || at_ != in_.size()) return std::nullopt;
    return s;
  }

 private:
  bool lit(std::string_view t) {
    if (in_.substr(at_, t.size()) != t) return false;
    at_ += t.size();
    return true;
  }
  bool bytes(SecretBytes& out) {
    if (!lit("\"")) return false;
    size_t end = in_.find('"', at_);
    if (end == std::string_view::npos) return false;
    auto b = base::base64DecodeSecret(in_.substr(at_, end - at_));
    if (!b) return false;
    out = std::move(*b);
    at_ = end + 1;
    return true;
  }
  bool optionalBytes(OptSecret& out) {
    if (lit("null")) return true;
    out.emplace();
    return bytes(*out);
  }
  // Digits as a JSON writer prints them: no sign, no leading zero, no fraction or exponent.
  template <class T>
  bool digits(T& v) {
    size_t start = at_;
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') ++at_;
    if (at_ == start || (in_[start] == '0' && at_ - start > 1)) return false;
    auto r = std::from_chars(in_.data() + start, in_.data() + at_, v);
    return r.ec == std::errc() && r.ptr == in_.data() + at_;
  }
  bool counter(uint32_t& v) { return digits(v); }
  bool integer(int64_t& v) {
    if (!lit("-")) return digits(v);
    uint64_t magnitude = 0;
    if (!digits(magnitude) || magnitude == 0 || magnitude > uint64_t{1} << 63) return false;
    v = static_cast<int64_t>(0 - magnitude);
    return true;
  }

  std::string_view in_;
  size_t at_ = 0;
};

// The public halves of the ratchet keys sent with lately. The engine reloads a session's state from the store
// for every message, so the public key a state remembers is gone each time, and working it out again (a
// scalar multiplication) cost more than the rest of the message's cryptography. The keys are found by a keyed
// hash of their private half, under a key drawn once per process: nothing secret is kept here.
class RecentPublicKeys {
 public:
  using Tag = SecretBytes;
  Tag tag(ByteView priv) const { return cryptox::HMAC256(key_.span(), priv); }

  std::optional<std::array<uint8_t, 32>> find(const Tag& tag) {
    base::MutexLock lk(mu_);
    for (const auto& e : entries_) {
      if (e.used && base::equalConstantTime(e.tag, tag.span())) return e.pub;
    }
    return std::nullopt;
  }

  void add(const Tag& tag, const std::array<uint8_t, 32>& pub) {
    base::MutexLock lk(mu_);
    Entry& e = entries_[next_++ % entries_.size()];
    std::copy(tag.span().begin(), tag.span().end(), e.tag.begin());
    e.pub = pub;
    e.used = true;
  }

 private:
  struct Entry {
    std::array<uint8_t, 32> tag{};
    std::array<uint8_t, 32> pub{};
    bool used = false;
  };
  SecretBytes key_{cryptox::RandomSecret(32)};
  base::Mutex mu_;
  std::array<Entry, 64> entries_ GUARDED_BY(mu_){};  // one per session sent on lately; the oldest goes first
  size_t next_ GUARDED_BY(mu_) = 0;
};

RecentPublicKeys& recentPublicKeys() {
  static auto* keys = new RecentPublicKeys;  // never destroyed: states may be used until the process ends
  return *keys;
}

}  // namespace

Result<std::array<uint8_t, 32>> State::ownPublicKey() const {
  if (!DHs) return cryptox::ErrBadPrivateKey;
  if (pubCache_ && base::equalConstantTime(pubCache_->priv.span(), DHs->span())) return pubCache_->pub;
  if (DHs->size() != cryptox::kKeySize) return cryptox::ErrBadPrivateKey;
  auto& recent = recentPublicKeys();
  auto tag = recent.tag(DHs->span());
  std::array<uint8_t, 32> pub{};
  if (auto known = recent.find(tag)) {
    pub = *known;
  } else {
    auto key = cryptox::X25519Private(DHs->span());
    if (!key) return key.error();
    pub = key->publicKey();
    recent.add(tag, pub);
  }
  pubCache_ = PublicCache{DHs->clone(), pub};
  return pub;
}

Result<content::v1::RatchetMessage> State::Encrypt(ByteView plaintext) {
  if (!CKs) return ErrNoSendingChain;
  auto pub = ownPublicKey();
  if (!pub) return pub.error();

  ChainStep step = kdfCK(*CKs);
  uint8_t header[kPlainHeaderSize];
  std::memcpy(header, pub->data(), 32);
  base::putBigEndian32(header + 32, PN);
  base::putBigEndian32(header + 36, Ns);
  auto sealedHeader = cryptox::Seal(viewOf(HKs), header, {});
  if (!sealedHeader) return sealedHeader.error();
  auto body = cryptox::Seal(bodyKey(step.messageKey).span(), plaintext, bodyAD(AD, *sealedHeader));
  if (!body) return body.error();

  CKs = std::move(step.nextChainKey);
  Ns += 1;
  content::v1::RatchetMessage m;
  m.set_header(std::string(sealedHeader->begin(), sealedHeader->end()));
  m.set_ciphertext(std::string(body->begin(), body->end()));
  return m;
}

Result<SecretBytes> State::Decrypt(const content::v1::RatchetMessage* message, base::WallTime now) {
  Prune(now);
  if (!message) return ErrRatchetCannotDecrypt;
  State work = cloneKeys();
  Decryption d(*this, work, unixSeconds(now));
  auto plain = d.run(*message);
  if (!plain) {
    work.Wipe();
    return plain.error();  // the collected skipped keys zero themselves
  }
  work.Skipped = d.commitSkipped(std::move(Skipped));
  Wipe();
  *this = std::move(work);
  return plain;
}

void State::Prune(base::WallTime now) {
  if (!Skipped) return;
  int64_t cutoff = unixSeconds(now) - kSkippedKeyLifetime;
  std::erase_if(*Skipped, [cutoff](const SkippedKey& k) { return k.At <= cutoff; });
}

void State::Wipe() {
  for (OptSecret* f : byteFields(*this)) zeroAndDrop(*f);
  zeroAndDrop(AD);
  if (Skipped) {
    for (auto& k : *Skipped) cryptox::Zero(k.HK, k.MK);
  }
  Skipped.reset();
  Ns = Nr = PN = 0;
  pubCache_.reset();
}

State State::Clone() const {
  State c = cloneKeys();
  if (Skipped) {
    c.Skipped.emplace();
    c.Skipped->reserve(Skipped->size());
    for (const auto& k : *Skipped) c.Skipped->push_back({k.HK.clone(), k.N, k.MK.clone(), k.At});
  }
  return c;
}

State State::cloneKeys() const {
  State c;
  auto dst = byteFields(c);
  auto src = byteFields(*this);
  for (size_t i = 0; i < dst.size(); ++i) *dst[i] = cloneOf(*src[i]);
  c.Ns = Ns;
  c.Nr = Nr;
  c.PN = PN;
  c.AD = cloneOf(AD);
  if (pubCache_) c.pubCache_ = PublicCache{pubCache_->priv.clone(), pubCache_->pub};
  return c;
}

SecretBytes State::Marshal() const {
  Measure size;
  writeState(*this, size);
  Write out(size.size());
  writeState(*this, out);
  return out.take();
}

Result<State> InitInitiator(ByteView SK, ByteView AD, ByteView HKa, ByteView NHKb, ByteView remoteRatchetPub) {
  cryptox::X25519Key own = cryptox::NewX25519();
  auto d = cryptox::DH(own, remoteRatchetPub);
  if (!d) return d.error();
  RootStep r = kdfRK(SK, d->span());
  State s;
  s.DHs = own.bytes().clone();
  s.DHr = copyOf(remoteRatchetPub);
  s.RK = std::move(r.rootKey);
  s.CKs = std::move(r.chainKey);
  s.NHKs = std::move(r.nextHeaderKey);
  s.HKs = copyOf(HKa);
  s.NHKr = copyOf(NHKb);
  s.AD = copyOf(AD);
  return s;
}

State InitResponder(ByteView SK, ByteView AD, ByteView HKa, ByteView NHKb, const cryptox::X25519Key& spk) {
  State s;
  s.DHs = spk.bytes().clone();
  s.RK = copyOf(SK);
  s.NHKs = copyOf(NHKb);
  s.NHKr = copyOf(HKa);
  s.AD = copyOf(AD);
  return s;
}

Result<State> Unmarshal(ByteView json) {
  if (auto s = FastRead(base::textOf(json)).state()) return std::move(*s);
  auto parsed = base::parseJson(base::textOf(json));
  if (!parsed) return parsed.error();
  base::Json& j = *parsed;
  auto wiper = cryptox::WipeJsonOnExit(j);
  if (!j.is_object()) return base::errorf("%w: session state is not an object", base::Error(base::ErrBadJson));

  State s;
  auto fields = byteFields(s);
  for (size_t i = 0; i < fields.size(); ++i) {
    auto v = cryptox::JsonOptionalSecretField(j, kByteFields[i]);
    if (!v) return v.error();
    *fields[i] = std::move(*v);
  }
  auto ad = cryptox::JsonOptionalSecretField(j, "ad");
  if (!ad) return ad.error();
  s.AD = std::move(*ad);
  for (auto [key, field] : {std::pair{"ns", &s.Ns}, std::pair{"nr", &s.Nr}, std::pair{"pn", &s.PN}}) {
    auto v = readCounter(j, key);
    if (!v) return v.error();
    *field = *v;
  }

  auto it = j.find("skipped");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::errorf("%w: field \"skipped\": want array", base::Error(base::ErrBadJson));
    s.Skipped.emplace();
    for (const auto& e : *it) {
      auto hk = base::jsonSecret(e, "hk");
      if (!hk) return hk.error();
      auto n = cryptox::JsonIntField(e, "n", 0, UINT32_MAX);
      if (!n) return n.error();
      auto mk = base::jsonSecret(e, "mk");
      if (!mk) return mk.error();
      auto at = base::jsonInt(e, "at");
      if (!at) return at.error();
      s.Skipped->push_back({std::move(*hk), static_cast<uint32_t>(*n), std::move(*mk), *at});
    }
  }
  return s;
}

}  // namespace quorl::session
