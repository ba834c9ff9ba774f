/*
 * Seals outgoing frames under one send key and opens incoming ones under a current and a replaced
 * key per sender. RotateSend must run before Seal, and the key it returns is what receivers pass
 * to InstallRecv; a frame's key identifier then tells Open the sender, generation and ratchet
 * step. New key states are built completely before they take a slot, so a failure leaves the old
 * key working. One mutex covers the keys, the counter and the closed flag.
 */
#include "core/call/keyring.h"

#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"

namespace quorl::call {

// Index 2, generation 3 and step 1 give 0x200030001.
uint64_t PackKID(uint8_t index, uint16_t generation, uint16_t ratchet) {
  return (uint64_t{index} << 32) | (uint64_t{generation} << 16) | uint64_t{ratchet};
}

KID UnpackKID(uint64_t kid) {
  return KID{static_cast<uint8_t>(kid >> 32), static_cast<uint16_t>(kid >> 16), static_cast<uint16_t>(kid)};
}

SecretBytes Ratchet(ByteView key) { return cryptox::HKDF(key, {}, labels::kSFrameRatchet, kMediaKeySize); }

// Bit 0 stands for the highest value. After 10 and 12 the bits are 101; 11 then sets bit 1, giving
// 111, and a second 10 finds bit 2 set and is refused.
bool ReplayWindow::Accept(uint64_t v) {
  if (!init_) {
    init_ = true;
    max_ = v;
    bits_ = 1;
    return true;
  }
  if (v <= max_) {
    const uint64_t d = max_ - v;
    // The distance is tested first because shifting a 64-bit value by 64 or more is undefined.
    if (d >= 64 || (bits_ >> d) & 1) return false;
    bits_ |= uint64_t{1} << d;
    return true;
  }
  const uint64_t d = v - max_;
  // A jump of 64 or more leaves nothing of the old window, so only the new value's bit remains.
  bits_ = d < 64 ? (bits_ << d) | 1 : 1;
  max_ = v;
  return true;
}

// One key: the key bytes and the frame-encryption context built on its own copy of them. Destroying it wipes
// both.
struct KeyRing::KeyState {
  uint16_t generation = 0;
  uint16_t ratchet = 0;
  SecretBytes key;
  sframe::Context ctx;
};

struct KeyRing::PeerKeys {
  std::unique_ptr<KeyState> cur;
  std::unique_ptr<KeyState> prev;
  base::Clock::time_point prevExpiry{};
};

KeyRing::KeyRing(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

KeyRing::~KeyRing() = default;

Result<std::unique_ptr<KeyRing::KeyState>> KeyRing::makeState(uint16_t generation, uint16_t ratchet,
                                                              SecretBytes key) const {
  auto ctx = sframe::NewContext(key.span());
  if (!ctx) return ctx.error();
  return std::make_unique<KeyState>(KeyState{generation, ratchet, std::move(key), std::move(*ctx)});
}

void KeyRing::expire(PeerKeys& p) const {
  if (p.prev && clock_->now() >= p.prevExpiry) p.prev.reset();
}

uint8_t KeyRing::Index() const {
  base::MutexLock lock(mu_);
  return index_;
}

void KeyRing::SetIndex(uint8_t index) {
  base::MutexLock lock(mu_);
  if (index == index_) return;
  index_ = index;
  if (send_) {
    // Generation 7 dropped here makes the next RotateSend hand out 8 rather than start again at 0.
    lastGen_ = send_->generation;
    hasLastGen_ = true;
    send_.reset();
  }
}

std::pair<uint16_t, bool> KeyRing::SendGeneration() const {
  base::MutexLock lock(mu_);
  if (!send_) return {0, false};
  return {send_->generation, true};
}

Result<SendKey> KeyRing::RotateSend() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrKeyRingClosed;
  std::optional<uint16_t> base;
  if (send_) {
    base = send_->generation;
  } else if (hasLastGen_) {
    base = lastGen_;
  }
  uint16_t generation = 0;
  if (base) {
    if (*base == UINT16_MAX) return ErrKeySpaceExhausted;
    generation = static_cast<uint16_t>(*base + 1);
  }
  auto state = makeState(generation, 0, cryptox::RandomSecret(kMediaKeySize));
  if (!state) return state.error();
  SendKey out{generation, (*state)->key.clone()};
  send_ = std::move(*state);
  // The counter starts again only together with a new key, because a counter must not repeat under
  // the same one.
  ctr_ = 0;
  return out;
}

base::Error KeyRing::RatchetSend() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrKeyRingClosed;
  if (!send_) return ErrNoMediaKey;
  if (send_->ratchet == UINT16_MAX) return ErrKeySpaceExhausted;
  auto state = makeState(send_->generation, static_cast<uint16_t>(send_->ratchet + 1), Ratchet(send_->key.span()));
  if (!state) return state.error();
  send_ = std::move(*state);
  ctr_ = 0;
  return {};
}

Result<Bytes> KeyRing::Seal(ByteView packet) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrKeyRingClosed;
  if (!send_) return ErrNoMediaKey;
  if (ctr_ == UINT64_MAX) return ErrKeySpaceExhausted;
  auto frame = send_->ctx.Encrypt(PackKID(index_, send_->generation, send_->ratchet), ctr_, {}, packet);
  if (!frame) return frame.error();
  // Advances only when a frame came out, so each frame sealed under a key has its own counter.
  ctr_++;
  return frame;
}

base::Error KeyRing::InstallRecv(uint8_t index, uint16_t generation, ByteView key) {
  if (key.size() != kMediaKeySize) return ErrBadMediaKey;
  base::MutexLock lock(mu_);
  if (closed_) return ErrKeyRingClosed;
  auto it = recv_.find(index);
  if (it != recv_.end()) {
    expire(it->second);
    // A repeat of the current generation must stop here: installing it again would put a key that
    // has followed the sender to step 4 back at step 0.
    if (it->second.cur && it->second.cur->generation >= generation) return {};
  }
  auto state = makeState(generation, 0, SecretBytes(key));
  if (!state) return base::errorf("call: install media key: %w", state.error());
  PeerKeys& p = recv_[index];
  p.prev = std::move(p.cur);  // the old prev is wiped as it goes
  p.prevExpiry = clock_->now() + kPreviousKeyLifetime;
  p.cur = std::move(*state);
  return {};
}

// Opens `frame` with the slot's key, or with that key ratcheted forward to the frame's step; the forwarded key
// replaces the slot's only when the frame opens.
Result<SecretBytes> KeyRing::openWith(std::unique_ptr<KeyState>& slot, const KID& kid, ByteView frame) {
  if (kid.ratchet == slot->ratchet) return slot->ctx.Decrypt(frame, {});
  SecretBytes key = slot->key.clone();
  // Open has checked that the frame is at most 3 steps ahead; from step 2 to 4 this runs twice.
  for (uint16_t r = slot->ratchet; r < kid.ratchet; r++) key = Ratchet(key.span());  // each step wipes the last
  auto state = makeState(slot->generation, kid.ratchet, std::move(key));
  if (!state) return state.error();
  auto plain = (*state)->ctx.Decrypt(frame, {});
  if (!plain) return plain.error();  // the forwarded state is wiped as it goes
  slot = std::move(*state);
  return plain;
}

Opened KeyRing::Open(ByteView frame) {
  Opened out;
  auto header = sframe::Parse(frame);
  if (!header) {
    out.err = header.error();
    return out;
  }
  out.kid = header->kid;
  out.counter = header->ctr;
  // UnpackKID drops the bits from 40 up, so without this check a larger identifier would be read
  // as a valid one.
  if (header->kid >= kKIDLimit) {
    out.err = ErrNoMediaKey;
    return out;
  }
  const KID kid = UnpackKID(header->kid);
  // Set before the lock and the key lookup, so that the errors below still name the sender.
  out.index = kid.index;

  base::MutexLock lock(mu_);
  if (closed_) {
    out.err = ErrKeyRingClosed;
    return out;
  }
  auto it = recv_.find(kid.index);
  if (it == recv_.end()) {
    out.err = ErrNoMediaKey;
    return out;
  }
  PeerKeys& p = it->second;
  expire(p);

  // Stays if no slot fits the frame; otherwise the error of the last key tried is reported.
  base::Error last = ErrNoMediaKey;
  for (auto* slot : {&p.cur, &p.prev}) {
    const KeyState* s = slot->get();
    // The ratchet runs one way, so a frame from a step before the slot's does not fit; with the
    // slot at 2, steps 2 to 5 are tried.
    if (!s || s->generation != kid.generation || kid.ratchet < s->ratchet ||
        kid.ratchet - s->ratchet > kMaxRatchetAhead) {
      continue;
    }
    auto plain = openWith(*slot, kid, frame);
    if (!plain) {
      last = plain.error();
      continue;
    }
    // Once the newest key opens a frame, the key it replaced has no more use.
    if (slot == &p.cur) p.prev.reset();
    out.plaintext = std::move(*plain);
    return out;
  }
  out.err = last;
  return out;
}

void KeyRing::RemovePeer(uint8_t index) {
  base::MutexLock lock(mu_);
  recv_.erase(index);
}

void KeyRing::Sweep() {
  base::MutexLock lock(mu_);
  // Open and InstallRecv expire only the sender they touch; this also reaches senders that have
  // gone silent.
  for (auto& [index, p] : recv_) expire(p);
}

void KeyRing::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  send_.reset();
  recv_.clear();
}

}  // namespace quorl::call
