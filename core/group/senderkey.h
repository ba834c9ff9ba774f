#pragma once
// Group sender keys: a hash chain that yields one message key per iteration plus an Ed25519 key pair that
// signs every message. A device encrypts a group message once under its own sender key; every member device
// that holds the key's distribution can check and read it. A SenderKey is a plain record, stored by the engine
// as JSON; it is not safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "content/v1/content.pb.h"
#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::group {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrInvalidDistribution{"senderkey: invalid distribution"};
inline constexpr base::Sentinel ErrNotOwnKey{"senderkey: not an own key"};
inline constexpr base::Sentinel ErrSenderKeyCannotDecrypt{"senderkey: cannot decrypt"};
inline constexpr base::Sentinel ErrSenderKeyBadSignature{"senderkey: bad signature"};
inline constexpr base::Sentinel ErrSenderKeyTooManySkipped{"senderkey: too many skipped messages"};

inline constexpr uint32_t kMaxSkip = 2000;              // message keys derived ahead for one message
inline constexpr size_t kMaxSkippedKeys = 2000;         // skipped keys kept per sender key
inline constexpr int64_t kSkippedKeyLifetime = 604800;  // seconds (7 days)

struct SenderKey {
  std::map<uint32_t, int64_t> SkippedAt;  // iteration -> Unix second it was stored
  std::string GroupID;
  uint32_t KeyID = 0;
  uint32_t Iteration = 0;                   // the iteration of the next message key
  SecretBytes ChainKey;                     // 32 bytes
  Bytes SigningPub;                         // Ed25519, 32 bytes
  SecretBytes SigningPriv;                  // Ed25519, 64 bytes; only in the own key
  std::map<uint32_t, SecretBytes> Skipped;  // iteration -> message key

  content::v1::SenderKeyDistribution Distribution() const;

  // Errors: ErrNotOwnKey without a 64-byte signing key; the sealing error. On success the chain has advanced
  // one iteration; on error the record is unchanged.
  Result<content::v1::SenderKeyMessage> Encrypt(std::string_view user, std::string_view device, ByteView plaintext);

  // The sender names come from the envelope that carried the message. Errors: ErrSenderKeyCannotDecrypt,
  // ErrSenderKeyBadSignature (checked before any key is derived), ErrSenderKeyTooManySkipped (more than
  // `maxSkip` iterations ahead). Of the keys passed over, the newest kMaxSkippedKeys are kept. The record
  // changes on success and, apart from the pruning of expired skipped keys, in one case of failure only: a
  // message at or past the chain whose signature holds but whose body does not open. Only the key's owner
  // can sign one, and it moves the chain past it as an opened one would (its own key is dropped), so that
  // no walk along the chain is ever made twice.
  Result<SecretBytes> DecryptAt(std::string_view user, std::string_view device,
                                const content::v1::SenderKeyMessage* message, base::WallTime now,
                                uint32_t maxSkip = kMaxSkip);

  // Drops skipped keys 7 days old or older; a key without a stored time counts as stored at time 0.
  void Prune(base::WallTime now);

  // Overwrites the chain key, the signing key and every skipped key, then resets the record.
  void Wipe();

  // The JSON form: skipped_at, g, id, it, ck, spub, spriv, skipped; the empty tables and an empty spriv are
  // left out. Secret bytes.
  SecretBytes Marshal() const;
};

// How many steps along a chain (one message key each) Encrypt and DecryptAt have taken in this process, in
// all: the work that group messages cost, for tests and benchmarks.
uint64_t ChainStepsTaken();

// A new own key: new signing key pair, random key id and chain key, iteration 0.
SenderKey NewOwn(std::string groupID);

// A peer's key from a received distribution (null when absent). ErrInvalidDistribution for an empty group id
// or a chain key or signing key that is not 32 bytes.
Result<SenderKey> FromDistribution(const content::v1::SenderKeyDistribution* d);

// Reads the JSON form; errors are the JSON reader's.
Result<SenderKey> Unmarshal(ByteView json);

}  // namespace quorl::group
