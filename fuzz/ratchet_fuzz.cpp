// The pairwise session's opener, driven by a script over a session set up between two devices: each side
// seals texts; the other opens them in any order, more than once, with one byte changed, or opens arbitrary
// bytes as a message; time passes; states go through their stored form. A message opens only to what was
// sealed, and only once; a changed message never opens; a stored state reads back the same.
#include <cstdlib>
#include <vector>

#include "core/session/session_testing.h"
#include "fuzz/input.h"

using namespace quorl;
using session::State;

namespace {

struct Sent {
  bool toBob = true;
  content::v1::RatchetMessage message;
  std::vector<uint8_t> plaintext;
  bool opened = false;
};

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A session between two devices made once: every input starts from copies of its two states.
const session::testing::Pair& pair() {
  static session::testing::Pair* p = [] {
    auto* made = new session::testing::Pair;
    if (!session::testing::setUp(*made)) std::abort();
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  State alice = pair().a.Clone(), bob = pair().b.Clone();
  auto now = base::WallTime(std::chrono::seconds(1'700'000'000));
  std::vector<Sent> sent;

  for (int step = 0; step < 128 && !in.empty(); ++step) {
    switch (in.byte() % 6) {
      case 0:
      case 1: {
        const bool toBob = in.byte() & 1;
        auto plaintext = in.counted();
        auto m = (toBob ? alice : bob).Encrypt(plaintext);
        if (m && sent.size() < 64) sent.push_back({toBob, std::move(*m), {plaintext.begin(), plaintext.end()}});
        break;
      }
      case 2: {  // delivered as sent, perhaps again
        if (sent.empty()) break;
        Sent& s = sent[in.byte() % sent.size()];
        auto plain = (s.toBob ? bob : alice).Decrypt(&s.message, now);
        if (!plain) break;
        if (s.opened || !same(plain->span(), s.plaintext)) std::abort();
        s.opened = true;
        break;
      }
      case 3: {  // delivered with one byte of its encoding changed
        if (sent.empty()) break;
        const Sent& s = sent[in.byte() % sent.size()];
        content::v1::RatchetMessage changed;
        if (!withOneByteChanged(in, s.message, changed)) break;
        if (changed.header() == s.message.header() && changed.ciphertext() == s.message.ciphertext()) break;
        if ((s.toBob ? bob : alice).Decrypt(&changed, now)) std::abort();
        break;
      }
      case 4: {  // arbitrary bytes as a message
        const bool toBob = in.byte() & 1;
        auto bytes = in.counted16();
        content::v1::RatchetMessage m;
        if (!m.ParseFromArray(bytes.data(), int(bytes.size()))) break;
        (void)(toBob ? bob : alice).Decrypt(&m, now);
        break;
      }
      case 5: {  // time passes; a state is stored and read back
        now += std::chrono::hours(in.byte());
        State& s = in.byte() & 1 ? bob : alice;
        auto json = s.Marshal();
        auto back = session::Unmarshal(json.span());
        if (!back || !session::testing::sameState(*back, s)) std::abort();
        s = std::move(*back);
        break;
      }
    }
  }
  return 0;
}
