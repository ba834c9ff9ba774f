// The media key ring and the replay window of the receive path, driven by a script of what a call sees: a
// sender rotating and ratcheting its key and sealing frames; a receiver installing keys, opening those frames
// (as sent, changed or replayed), opening arbitrary bytes, letting time pass and dropping peers.
// A frame opens only to what was sealed, a changed frame never opens, and the window takes an order once.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/base/testing/fake_clock.h"
#include "core/call/keyring.h"
#include "fuzz/input.h"

using namespace quorl;

namespace {

struct Sealed {
  base::Bytes frame;
  std::vector<uint8_t> plaintext;
};

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto clock = std::make_shared<base::testing::FakeClock>();
  clock->advance(std::chrono::hours(1));
  call::KeyRing sender(clock), receiver(clock);
  sender.SetIndex(in.byte());
  call::ReplayWindow window;
  std::vector<Sealed> sent;

  for (int step = 0; step < 256 && !in.empty(); ++step) {
    switch (in.byte() % 10) {
      case 0: {  // a new send key, distributed to the receiver
        auto key = sender.RotateSend();
        if (key && receiver.InstallRecv(sender.Index(), key->generation, key->key.span())) std::abort();
        break;
      }
      case 1:
        (void)sender.RatchetSend();
        break;
      case 2: {
        auto plaintext = in.counted();
        auto frame = sender.Seal(plaintext);
        if (frame && sent.size() < 64) sent.push_back({std::move(*frame), {plaintext.begin(), plaintext.end()}});
        break;
      }
      case 3: {  // delivered as sent, perhaps again
        if (sent.empty()) break;
        const Sealed& s = sent[in.byte() % sent.size()];
        call::Opened o = receiver.Open(s.frame);
        if (o.err) break;
        if (!same(o.plaintext.span(), s.plaintext)) std::abort();
        if (o.counter <= 0xffffffffull) {
          const uint64_t order = call::FrameOrder(o.kid, o.counter);
          if (window.Accept(order) && window.Accept(order)) std::abort();
        }
        break;
      }
      case 4: {  // delivered with one byte changed
        if (sent.empty()) break;
        base::Bytes frame = sent[in.byte() % sent.size()].frame;
        const uint8_t at = in.byte(), flip = in.byte() | 1;
        if (frame.empty()) break;
        frame[at % frame.size()] ^= flip;
        if (!receiver.Open(frame).err) std::abort();
        break;
      }
      case 5:
        (void)receiver.Open(in.counted16());
        break;
      case 6:
        clock->advance(std::chrono::milliseconds(in.u16()) * 10);
        receiver.Sweep();
        break;
      case 7: {
        const uint8_t index = in.byte();
        const uint16_t generation = in.u16();
        (void)receiver.InstallRecv(index, generation, in.counted());
        break;
      }
      case 8:
        receiver.RemovePeer(in.byte());
        break;
      case 9:
        sender.SetIndex(in.byte());
        break;
    }
  }
  return 0;
}
