#pragma once
// Initial key agreement between two devices that share no session yet, from the responder's published prekey
// bundle: three or four X25519 values give a shared secret and two header keys for the double ratchet. The
// device's long-term X25519 key plays the identity role; the account key vouches for it through the signed
// device record. No state; both functions may run on any thread.

#include <optional>
#include <span>

#include "content/v1/content.pb.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/cryptox/cryptox.h"
#include "core/identity/identity.h"
#include "wire/v1/wire.pb.h"

namespace quorl::session {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

// What the initiator knows of the responder device.
struct Bundle {
  Bytes IKSignPub;                               // the responder account's identity key, as pinned
  std::optional<wire::v1::DeviceRecord> Device;  // the responder device's signed record
  std::optional<wire::v1::SignedPreKey> SPK;
  std::optional<wire::v1::OneTimePreKey> OPK;  // absent when the bundle carries none
};

struct Initiation {
  SecretBytes SK;                     // 32 bytes
  Bytes AD;                           // initiator device dh pub || responder device dh pub
  SecretBytes HKa;                    // 32 bytes
  SecretBytes NHKb;                   // 32 bytes
  Bytes RemoteRatchetPub;             // the signed prekey's public key: the responder's first ratchet key
  content::v1::PreKeyMessage PreKey;  // message left empty for the caller
};

struct Response {
  SecretBytes SK;
  Bytes AD;
  SecretBytes HKa;
  SecretBytes NHKb;
};

// Checks the record under the bundle's identity key and the signed prekey under the record's device key,
// then agrees. Errors wrap their cause: "x3dh: device record: ...", "x3dh: spk: ...", "x3dh: dh: ...".
Result<Initiation> Initiate(const identity::Device& own, const Bundle& bundle);

// The responder's side. `opk` is null when the message says no one-time prekey was used. The initiator key is
// the device_dh_pub of the initiator's (already verified) record. Errors: "x3dh: dh: ...".
Result<Response> Respond(const identity::Device& own, const cryptox::X25519Key& spk, const cryptox::X25519Key* opk,
                         ByteView initiatorKey, ByteView ephemeralKey);

}  // namespace quorl::session
