#pragma once
// The double ratchet with encrypted headers that protects every pairwise session: an X25519 ratchet carried
// in sealed headers, sending and receiving hash chains, single-use message keys, and a bounded list of
// skipped keys for messages that arrive out of order. A State is a plain record, stored by the engine as JSON;
// it is not safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "content/v1/content.pb.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/cryptox/cryptox.h"

namespace quorl::session {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrNoSendingChain{"ratchet: no sending chain yet"};
inline constexpr base::Sentinel ErrRatchetCannotDecrypt{"ratchet: cannot decrypt"};
inline constexpr base::Sentinel ErrRatchetTooManySkipped{"ratchet: too many skipped messages"};

inline constexpr uint32_t kMaxSkip = 1000;              // messages one chain may be skipped ahead
inline constexpr size_t kMaxSkippedKeys = 1000;         // skipped keys kept over all chains
inline constexpr int64_t kSkippedKeyLifetime = 604800;  // seconds (7 days)
inline constexpr size_t kPlainHeaderSize = 40;          // ratchet public key, PN, N
inline constexpr size_t kSealedHeaderSize = kPlainHeaderSize + cryptox::kSealOverhead;

struct SkippedKey {
  SecretBytes HK;  // header key of the chain it belongs to
  uint32_t N = 0;  // message number within that chain
  SecretBytes MK;  // message key
  int64_t At = 0;  // Unix seconds when stored
};

struct State {
  // Every byte field may be absent, which differs from empty and survives Marshal/Unmarshal.
  std::optional<SecretBytes> DHs;                  // own ratchet private key
  std::optional<SecretBytes> DHr;                  // peer ratchet public key
  std::optional<SecretBytes> RK;                   // root key
  std::optional<SecretBytes> CKs;                  // sending chain key
  std::optional<SecretBytes> CKr;                  // receiving chain key
  std::optional<SecretBytes> HKs;                  // sending header key
  std::optional<SecretBytes> HKr;                  // receiving header key
  std::optional<SecretBytes> NHKs;                 // next sending header key
  std::optional<SecretBytes> NHKr;                 // next receiving header key
  uint32_t Ns = 0;                                 // sent in the current sending chain
  uint32_t Nr = 0;                                 // received in the current receiving chain
  uint32_t PN = 0;                                 // length of the previous sending chain
  std::optional<SecretBytes> AD;                   // the session's 64 bytes of associated data
  std::optional<std::vector<SkippedKey>> Skipped;  // oldest first; absent until a key was ever skipped

  // Errors: ErrNoSendingChain; cryptox::ErrBadPrivateKey for an unusable DHs; the sealing error for an
  // unusable HKs. The state changes only on success.
  Result<content::v1::RatchetMessage> Encrypt(ByteView plaintext);

  // Errors: ErrRatchetCannotDecrypt, ErrRatchetTooManySkipped, cryptox::ErrBadPrivateKey for an unusable
  // DHs. A null message cannot be decrypted. The state changes only on success, apart from the pruning of
  // expired skipped keys.
  Result<SecretBytes> Decrypt(const content::v1::RatchetMessage* message, base::WallTime now);

  // Drops skipped keys 7 days old or older.
  void Prune(base::WallTime now);

  // Overwrites every key and resets the record to all-absent.
  void Wipe();

  // A deep copy (absent stays absent).
  State Clone() const;

  // The JSON form, keys in field order. Secret bytes.
  SecretBytes Marshal() const;

 private:
  // The public half of DHs, kept so that sending does not pay for a scalar multiplication every time. It
  // remembers the private key it belongs to, so a changed DHs is never paired with a stale public key.
  struct PublicCache {
    SecretBytes priv;
    std::array<uint8_t, 32> pub{};
  };
  mutable std::optional<PublicCache> pubCache_;
  Result<std::array<uint8_t, 32>> ownPublicKey() const;
  // A copy of everything but the skipped list.
  State cloneKeys() const;
};

// The initiator's state right after Initiate. Error: that of DH for an unusable remote key.
Result<State> InitInitiator(ByteView SK, ByteView AD, ByteView HKa, ByteView NHKb, ByteView remoteRatchetPub);
// The responder's state right after Respond; it cannot send before it has received.
State InitResponder(ByteView SK, ByteView AD, ByteView HKa, ByteView NHKb, const cryptox::X25519Key& spk);

// Reads the JSON form; errors are the JSON reader's.
Result<State> Unmarshal(ByteView json);

}  // namespace quorl::session
