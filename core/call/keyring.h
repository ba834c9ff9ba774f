#pragma once
// The media keys of one call on this device: the own send key and every other participant's receive keys,
// each participant known by the media index the server's room gave it. Frames are sealed and opened here with
// the frame encryption of core/call/sframe. Between distributions the send key ratchets forward on its own
// and receivers follow it from the frames' key identifiers, without any message.
//
// Key identifier (KID) of a frame, the low 40 bits of a 64-bit value:
//   bits 39-32 the sender's media index, bits 31-16 the key generation, bits 15-0 the ratchet step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/call/sframe/sframe.h"

namespace quorl::call {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrNoMediaKey{"call: no media key for kid"};
inline constexpr base::Sentinel ErrKeyRingClosed{"call: key ring closed"};
inline constexpr base::Sentinel ErrKeySpaceExhausted{"call: key space exhausted"};
inline constexpr base::Sentinel ErrBadMediaKey{"call: media key must be 32 bytes"};

inline constexpr size_t kMediaKeySize = 32;
inline constexpr uint64_t kKIDLimit = uint64_t{1} << 40;  // every KID is below this
// How long the key a new generation replaced still opens frames (unless the new one has opened one).
inline constexpr std::chrono::seconds kPreviousKeyLifetime{5};
// How many ratchet steps a receiver follows ahead of the key it holds.
inline constexpr uint16_t kMaxRatchetAhead = 3;

struct KID {
  uint8_t index = 0;
  uint16_t generation = 0;
  uint16_t ratchet = 0;
};
uint64_t PackKID(uint8_t index, uint16_t generation, uint16_t ratchet);
// Reads the low 40 bits.
KID UnpackKID(uint64_t kid);

// The next key of a send key's chain: HKDF-SHA-256 of the key with the sframe-ratchet label, 32 bytes.
SecretBytes Ratchet(ByteView key);

// Orders one sender's frames across key changes: generation << 48 | ratchet << 32 | counter. Only meaningful
// for counters below 2^32, which the receive path checks first.
inline uint64_t FrameOrder(uint64_t kid, uint64_t counter) {
  KID k = UnpackKID(kid);
  return (uint64_t{k.generation} << 48) | (uint64_t{k.ratchet} << 32) | counter;
}

// Refuses frame orders it accepted before, and those more than 63 below the highest accepted. Not locked:
// the receive path holds its own lock around it.
class ReplayWindow {
 public:
  // Whether `v` is new; a new value is remembered.
  bool Accept(uint64_t v);

 private:
  bool init_ = false;
  uint64_t max_ = 0;
  uint64_t bits_ = 0;  // bit d set: max_ - d was accepted
};

// A new send key handed out for distribution: the caller overwrites `key` once it is sent.
struct SendKey {
  uint16_t generation = 0;
  SecretBytes key;
};

// What Open yields. `index` and `counter` are set whenever the header could be read, also with most errors,
// so that the receive path can count a failure against the sender.
struct Opened {
  base::Error err;
  uint8_t index = 0;
  uint64_t counter = 0;
  uint64_t kid = 0;
  SecretBytes plaintext;
};

class KeyRing {
 public:
  // An empty ring with index 0, measuring the expiry of replaced keys against `clock`.
  explicit KeyRing(std::shared_ptr<base::Clock> clock = base::Clock::real());
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;
  ~KeyRing();

  uint8_t Index() const;
  // A new own index drops the send key (remembering its generation, so the next one counts on from it).
  void SetIndex(uint8_t index);
  // The send key's generation and true, or 0 and false without one.
  std::pair<uint16_t, bool> SendGeneration() const;

  // A new random send key, one generation above the last; ErrKeySpaceExhausted after generation 65535.
  Result<SendKey> RotateSend();
  // Advances the send key one ratchet step; ErrNoMediaKey without one, ErrKeySpaceExhausted after step 65535.
  base::Error RatchetSend();
  // One sealed frame under the send key, with the next counter.
  Result<Bytes> Seal(ByteView packet);

  // A participant's key; a repeated or older generation is ignored. ErrBadMediaKey unless 32 bytes.
  base::Error InstallRecv(uint8_t index, uint16_t generation, ByteView key);
  // Opens a frame with the sender's current key or, for a short while, the key it replaced, following the
  // sender's ratchet up to 3 steps ahead.
  Opened Open(ByteView frame);
  void RemovePeer(uint8_t index);
  // Drops replaced keys that have expired.
  void Sweep();

  // Wipes every key; afterwards everything but Index, SetIndex, SendGeneration, RemovePeer and Sweep fails
  // with ErrKeyRingClosed.
  void Close();

 private:
  struct KeyState;
  struct PeerKeys;

  Result<std::unique_ptr<KeyState>> makeState(uint16_t generation, uint16_t ratchet, SecretBytes key) const;
  // Both change keys held in recv_.
  void expire(PeerKeys& p) const REQUIRES(mu_);
  Result<SecretBytes> openWith(std::unique_ptr<KeyState>& slot, const KID& kid, ByteView frame) REQUIRES(mu_);

  mutable base::Mutex mu_;
  const std::shared_ptr<base::Clock> clock_;
  uint8_t index_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<KeyState> send_ GUARDED_BY(mu_);
  uint64_t ctr_ GUARDED_BY(mu_) = 0;
  uint16_t lastGen_ GUARDED_BY(mu_) = 0;
  bool hasLastGen_ GUARDED_BY(mu_) = false;
  std::map<uint8_t, PeerKeys> recv_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorl::call
