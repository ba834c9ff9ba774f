// The group sender-key opener, driven by a script: the sender seals texts; a member holding the sender's
// distribution opens them in any order, more than once, with one byte changed or under another sender's
// name; arbitrary bytes arrive as a message or as a distribution; time passes; keys go through their stored
// form. A message opens only to what was sealed, only once, only from its sender, never when changed.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/group/senderkey.h"
#include "fuzz/input.h"

using namespace quorl;
using group::SenderKey;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kDevice = "device-1";

struct Sent {
  content::v1::SenderKeyMessage message;
  std::vector<uint8_t> plaintext;
  bool opened = false;
};

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool sameMessage(const content::v1::SenderKeyMessage& a, const content::v1::SenderKeyMessage& b) {
  return a.key_id() == b.key_id() && a.iteration() == b.iteration() && a.ciphertext() == b.ciphertext() &&
         a.sig() == b.sig();
}

// The sender's own key and a member's copy from its distribution, made once in their stored form: every input
// starts from fresh copies.
struct Keys {
  base::SecretBytes own, member;
};
const Keys& keys() {
  static Keys* k = [] {
    SenderKey own = group::NewOwn("group-1");
    auto dist = own.Distribution();
    auto member = group::FromDistribution(&dist);
    if (!member) std::abort();
    return new Keys{own.Marshal(), member->Marshal()};
  }();
  return *k;
}

SenderKey load(const base::SecretBytes& json) {
  auto k = group::Unmarshal(json.span());
  if (!k) std::abort();
  return std::move(*k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  SenderKey own = load(keys().own), member = load(keys().member);
  auto now = base::WallTime(std::chrono::seconds(1'700'000'000));
  std::vector<Sent> sent;

  for (int step = 0; step < 128 && !in.empty(); ++step) {
    switch (in.byte() % 7) {
      case 0: {
        auto plaintext = in.counted();
        auto m = own.Encrypt(kUser, kDevice, plaintext);
        if (m && sent.size() < 64) sent.push_back({std::move(*m), {plaintext.begin(), plaintext.end()}});
        break;
      }
      case 1: {  // delivered as sent, perhaps again
        if (sent.empty()) break;
        Sent& s = sent[in.byte() % sent.size()];
        auto plain = member.DecryptAt(kUser, kDevice, &s.message, now);
        if (!plain) break;
        if (s.opened || !same(plain->span(), s.plaintext)) std::abort();
        s.opened = true;
        break;
      }
      case 2: {  // delivered with one byte of its encoding changed
        if (sent.empty()) break;
        const Sent& s = sent[in.byte() % sent.size()];
        content::v1::SenderKeyMessage changed;
        if (!withOneByteChanged(in, s.message, changed) || sameMessage(changed, s.message)) break;
        if (member.DecryptAt(kUser, kDevice, &changed, now)) std::abort();
        break;
      }
      case 3: {  // relayed under another member's name
        if (sent.empty()) break;
        const Sent& s = sent[in.byte() % sent.size()];
        if (member.DecryptAt("mallory", kDevice, &s.message, now)) std::abort();
        if (member.DecryptAt(kUser, "device-2", &s.message, now)) std::abort();
        break;
      }
      case 4: {  // arbitrary bytes as a message
        auto bytes = in.counted16();
        content::v1::SenderKeyMessage m;
        if (m.ParseFromArray(bytes.data(), int(bytes.size()))) (void)member.DecryptAt(kUser, kDevice, &m, now);
        break;
      }
      case 5: {  // arbitrary bytes as a distribution, then a message under it
        auto bytes = in.counted();
        content::v1::SenderKeyDistribution d;
        if (!d.ParseFromArray(bytes.data(), int(bytes.size()))) break;
        auto key = group::FromDistribution(&d);
        if (!key) break;
        auto again = group::Unmarshal(key->Marshal().span());
        if (!again || !same(again->Marshal().span(), key->Marshal().span())) std::abort();
        auto msg = in.counted16();
        content::v1::SenderKeyMessage m;
        if (m.ParseFromArray(msg.data(), int(msg.size()))) (void)key->DecryptAt(kUser, kDevice, &m, now);
        break;
      }
      case 6: {  // time passes; the member's key is stored and read back
        now += std::chrono::hours(in.byte());
        member.Prune(now);
        auto json = member.Marshal();
        SenderKey back = load(json);
        if (!same(back.Marshal().span(), json.span())) std::abort();
        member = std::move(back);
        break;
      }
    }
  }
  return 0;
}
