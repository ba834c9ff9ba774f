#include "core/group/senderkey.h"

#include <atomic>
#include <charconv>
#include <vector>

#include "core/base/bigendian.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "core/cryptox/secretjson.h"
#include "proto/sig/sig.h"

namespace quorl::group {

namespace {

const uint8_t kMessageKeyByte[1] = {0x01};
const uint8_t kChainKeyByte[1] = {0x02};

std::atomic<uint64_t> chainSteps{0};

struct ChainStep {
  SecretBytes messageKey;
  SecretBytes nextChainKey;
};
ChainStep step(const SecretBytes& ck) {
  chainSteps.fetch_add(1, std::memory_order_relaxed);
  return {cryptox::HMAC256(ck.span(), kMessageKeyByte), cryptox::HMAC256(ck.span(), kChainKeyByte)};
}

SecretBytes bodyKey(const SecretBytes& mk) { return cryptox::HKDF(mk.span(), {}, labels::kSenderKeyMsgKey, 32); }

Bytes bodyAD(std::string_view groupID, std::string_view user, std::string_view device) {
  return sig::Message(labels::kSenderKeyAD, {groupID, user, device});
}

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

base::Error badJson(std::string_view what) {
  return base::errorf("%w: sender key: %s", base::Error(base::ErrBadJson), what);
}

Result<uint32_t> parseIteration(const std::string& name) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) {
    return badJson("table member name is not an iteration");
  }
  return v;
}

}  // namespace

content::v1::SenderKeyDistribution SenderKey::Distribution() const {
  content::v1::SenderKeyDistribution d;
  d.set_group_id(GroupID);
  d.set_key_id(KeyID);
  d.set_iteration(Iteration);
  d.set_chain_key(str(ChainKey.span()));
  d.set_signing_pub(str(SigningPub));
  return d;
}

Result<content::v1::SenderKeyMessage> SenderKey::Encrypt(std::string_view user, std::string_view device,
                                                         ByteView plaintext) {
  if (SigningPriv.size() != cryptox::kEd25519PrivateSize) return ErrNotOwnKey;
  ChainStep s = step(ChainKey);
  auto box = cryptox::Seal(bodyKey(s.messageKey).span(), plaintext, bodyAD(GroupID, user, device));
  if (!box) return box.error();

  content::v1::SenderKeyMessage m;
  m.set_key_id(KeyID);
  m.set_iteration(Iteration);
  m.set_ciphertext(str(*box));
  Bytes signature = sig::Sign(SigningPriv, labels::kSenderKeyMsg,
                              {GroupID, user, device, sig::U32(KeyID), sig::U32(Iteration), m.ciphertext()});
  m.set_sig(str(signature));

  ChainKey = std::move(s.nextChainKey);
  Iteration += 1;
  return m;
}

Result<SecretBytes> SenderKey::DecryptAt(std::string_view user, std::string_view device,
                                         const content::v1::SenderKeyMessage* m, base::WallTime now,
                                         uint32_t maxSkip) {
  Prune(now);
  if (!m || m->key_id() != KeyID) return ErrSenderKeyCannotDecrypt;
  if (sig::Verify(SigningPub, base::bytesOf(m->sig()), labels::kSenderKeyMsg,
                  {GroupID, user, device, sig::U32(m->key_id()), sig::U32(m->iteration()), m->ciphertext()})) {
    return ErrSenderKeyBadSignature;
  }
  Bytes ad = bodyAD(GroupID, user, device);
  ByteView box = base::bytesOf(m->ciphertext());
  const uint32_t it = m->iteration();

  // An earlier iteration: only its skipped key can open it, and only once.
  if (it < Iteration) {
    auto found = Skipped.find(it);
    if (found == Skipped.end()) return ErrSenderKeyCannotDecrypt;
    auto plain = cryptox::Open(bodyKey(found->second).span(), box, ad);
    if (!plain) return ErrSenderKeyCannotDecrypt;
    Skipped.erase(found);  // the key zeroes itself
    SkippedAt.erase(it);
    return plain;
  }

  // This iteration or a later one. The chain is walked on copies. The signature holds, so the message is its
  // owner's: the record moves past it whether or not its body opens, and a walk is never made twice.
  if (it - Iteration > maxSkip) return ErrSenderKeyTooManySkipped;
  // Only the newest kMaxSkippedKeys of the keys passed over could stay; the older ones are not kept at all.
  const uint32_t keptFrom = it - Iteration > kMaxSkippedKeys ? it - static_cast<uint32_t>(kMaxSkippedKeys) : Iteration;
  std::vector<std::pair<uint32_t, SecretBytes>> passed;
  passed.reserve(it - keptFrom);
  SecretBytes chain = ChainKey.clone();
  for (uint32_t i = Iteration; i < it; ++i) {
    ChainStep s = step(chain);
    if (i >= keptFrom) passed.emplace_back(i, std::move(s.messageKey));
    chain = std::move(s.nextChainKey);
  }
  ChainStep mine = step(chain);
  auto plain = cryptox::Open(bodyKey(mine.messageKey).span(), box, ad);

  const int64_t at = unixSeconds(now);
  for (auto& [i, key] : passed) {
    Skipped[i] = std::move(key);
    SkippedAt[i] = at;
  }
  while (Skipped.size() > kMaxSkippedKeys) {
    SkippedAt.erase(Skipped.begin()->first);
    Skipped.erase(Skipped.begin());
  }
  ChainKey = std::move(mine.nextChainKey);
  Iteration = it + 1;
  if (!plain) return ErrSenderKeyCannotDecrypt;
  return plain;
}

void SenderKey::Prune(base::WallTime now) {
  const int64_t cutoff = unixSeconds(now) - kSkippedKeyLifetime;
  std::erase_if(Skipped, [&](const auto& entry) {
    auto t = SkippedAt.find(entry.first);
    return (t == SkippedAt.end() ? 0 : t->second) <= cutoff;
  });
  std::erase_if(SkippedAt, [&](const auto& entry) { return entry.second <= cutoff; });
}

void SenderKey::Wipe() {
  ChainKey.clear();
  SigningPriv.clear();
  Skipped.clear();  // each key zeroes itself
  SkippedAt.clear();
  GroupID.clear();
  SigningPub.clear();
  KeyID = 0;
  Iteration = 0;
}

SecretBytes SenderKey::Marshal() const {
  base::Json j = base::Json::object();
  if (!SkippedAt.empty()) {
    base::Json times = base::Json::object();
    for (auto& [i, t] : SkippedAt) times[std::to_string(i)] = t;
    j["skipped_at"] = std::move(times);
  }
  j["g"] = GroupID;
  j["id"] = KeyID;
  j["it"] = Iteration;
  j["ck"] = cryptox::JsonBytes(ChainKey.span());
  j["spub"] = cryptox::JsonBytes(SigningPub);
  if (!SigningPriv.empty()) j["spriv"] = cryptox::JsonBytes(SigningPriv.span());
  if (!Skipped.empty()) {
    base::Json keys = base::Json::object();
    for (auto& [i, k] : Skipped) keys[std::to_string(i)] = cryptox::JsonBytes(k.span());
    j["skipped"] = std::move(keys);
  }
  return cryptox::DumpSecretJson(j);
}

uint64_t ChainStepsTaken() { return chainSteps.load(std::memory_order_relaxed); }

SenderKey NewOwn(std::string groupID) {
  SenderKey k;
  k.GroupID = std::move(groupID);
  Bytes id = cryptox::Random(4);
  k.KeyID = base::getBigEndian32(id.data());
  k.ChainKey = cryptox::RandomSecret(32);
  k.SigningPriv = cryptox::NewEd25519();
  k.SigningPub = cryptox::Ed25519Public(k.SigningPriv);
  return k;
}

Result<SenderKey> FromDistribution(const content::v1::SenderKeyDistribution* d) {
  if (!d || d->group_id().empty() || d->chain_key().size() != 32 || d->signing_pub().size() != 32) {
    return ErrInvalidDistribution;
  }
  SenderKey k;
  k.GroupID = d->group_id();
  k.KeyID = d->key_id();
  k.Iteration = d->iteration();
  k.ChainKey = SecretBytes(base::bytesOf(d->chain_key()));
  k.SigningPub = base::toBytes(d->signing_pub());
  return k;
}

Result<SenderKey> Unmarshal(ByteView json) {
  auto parsed = base::parseJson(base::textOf(json));
  if (!parsed) return parsed.error();
  base::Json& j = *parsed;
  auto wiper = cryptox::WipeJsonOnExit(j);
  if (!j.is_object()) return badJson("not an object");

  SenderKey k;
  auto group = base::jsonString(j, "g");
  if (!group) return group.error();
  k.GroupID = std::move(*group);
  auto id = cryptox::JsonIntField(j, "id", 0, UINT32_MAX);
  if (!id) return id.error();
  k.KeyID = static_cast<uint32_t>(*id);
  auto it = cryptox::JsonIntField(j, "it", 0, UINT32_MAX);
  if (!it) return it.error();
  k.Iteration = static_cast<uint32_t>(*it);
  auto ck = base::jsonSecret(j, "ck");
  if (!ck) return ck.error();
  k.ChainKey = std::move(*ck);
  auto spub = base::jsonBytes(j, "spub");
  if (!spub) return spub.error();
  k.SigningPub = std::move(*spub);
  if (j.contains("spriv")) {
    auto spriv = base::jsonSecret(j, "spriv");
    if (!spriv) return spriv.error();
    k.SigningPriv = std::move(*spriv);
  }

  if (auto times = j.find("skipped_at"); times != j.end() && !times->is_null()) {
    if (!times->is_object()) return badJson("skipped_at is not an object");
    for (auto& [name, value] : times->items()) {
      auto i = parseIteration(name);
      if (!i) return i.error();
      if (!value.is_number_integer()) return badJson("skipped_at value is not an integer");
      k.SkippedAt[*i] = value.get<int64_t>();
    }
  }
  if (auto keys = j.find("skipped"); keys != j.end() && !keys->is_null()) {
    if (!keys->is_object()) return badJson("skipped is not an object");
    for (auto& [name, value] : keys->items()) {
      auto i = parseIteration(name);
      if (!i) return i.error();
      if (!value.is_string()) return badJson("skipped value is not a string");
      auto key = base::base64DecodeSecret(value.get_ref<const std::string&>());
      if (!key) return key.error();
      k.Skipped[*i] = std::move(*key);
    }
  }
  return k;
}

}  // namespace quorl::group
