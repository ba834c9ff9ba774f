#pragma once
// The two kinds of long-term keys of an account. The account identity key (Ed25519) is never stored: it is
// derived again from the normalised username and the recovery passphrase (Argon2id, then HKDF), so the same
// inputs give the same key on every device. Each device has its own random keys (an Ed25519 signing key, an
// X25519 key-agreement key and a random id), vouched for by the account key in a signed DeviceRecord.
// No shared state; every function may run on any thread. Derive is slow and memory-hungry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/cryptox/cryptox.h"
#include "wire/v1/wire.pb.h"

namespace quorl::identity {

using base::Bytes;
using base::Result;
using base::SecretBytes;

inline constexpr base::Sentinel ErrInvalidUsername{"identity: invalid username"};
inline constexpr base::Sentinel ErrInvalidPassphrase{"identity: invalid passphrase"};
inline constexpr base::Sentinel ErrBadDeviceKey{"identity: bad device key"};

// Argon2id parameters of the identity derivation. Version is sent to the server as the account's kdf_version.
struct Profile {
  uint32_t Version;
  uint32_t Time;       // passes
  uint32_t MemoryKiB;  // memory
  uint8_t Threads;     // lanes
  bool operator==(const Profile&) const = default;
};

inline constexpr Profile ProfileV1{1, 3, 524288, 4};
inline constexpr Profile ProfileTest{255, 1, 8192, 1};

// ProfileV1 for 1, ProfileTest for 255, otherwise none.
std::optional<Profile> ProfileByVersion(uint32_t version);

// The account identity, alive for one operation; its owner calls Wipe on every way out (the destructor
// wipes too).
struct Identity {
  std::string Username;       // normalised
  identity::Profile Profile;  // the profile it was derived with
  SecretBytes Sign;           // Ed25519 private key: seed || public key

  // The 32-byte account identity public key.
  Bytes Public() const;
  void Wipe();
};

// Trims Unicode white space, applies NFKC, lower-cases each code point; the result must match
// ^[a-z0-9_]{3,32}$, else ErrInvalidUsername.
Result<std::string> NormalizeUsername(std::string_view s);
// The same folding without the check: what a typed name or the start of one is compared as.
std::string FoldUsername(std::string_view s);

// NFKC, per-code-point lower case, words separated by single spaces. The result is secret.
SecretBytes NormalizePassphrase(std::string_view passphrase);

// A new 12-word recovery passphrase from the system random source mixed with the user's entropy.
Result<SecretBytes> NewPassphrase(std::span<const uint8_t> userEntropy);

// The account identity of a username and a passphrase (any valid English BIP-39 mnemonic, after
// normalisation). Errors: ErrInvalidUsername, ErrInvalidPassphrase.
Result<Identity> Derive(std::string_view username, std::string_view passphrase, const Profile& profile);

// The own device's keys.
struct Device {
  std::string ID;   // 32 lower-case hexadecimal characters
  SecretBytes Key;  // Ed25519 private key: seed || public key (64 bytes)
  cryptox::X25519Key DH;

  Bytes KeyPub() const;
  // The record signed by the account identity key (add-dev).
  wire::v1::DeviceRecord Record(const Identity& account) const;
  // The spk signature over U32(id) and the 32-byte prekey public key.
  Bytes SignSPK(uint32_t id, std::span<const uint8_t> prekeyPub) const;
  // {"id": ..., "key": base64, "dh": base64}: secret bytes.
  SecretBytes Marshal() const;
};

Device NewDevice();

// Errors: the JSON reader's error; ErrBadDeviceKey when key is not 64 bytes; cryptox::ErrBadPrivateKey when
// dh is not 32 bytes. The id is taken as it is.
Result<Device> UnmarshalDevice(std::span<const uint8_t> data);

}  // namespace quorl::identity
