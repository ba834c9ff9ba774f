#pragma once
// Purpose labels: the fixed ASCII strings that separate the uses of one key or one construction. They enter
// signatures, digests, key derivations, associated data and salts, so every device and the server must use
// exactly these bytes. They can never change once accounts exist: a new meaning gets a new label.
//
// This header has no dependencies: the stand-in server includes it as it is.

#include <string_view>

namespace quorl::labels {

// Signed statements and digests of the signing construction.
inline constexpr std::string_view kAddDevice = "quorl/v1/add-dev";
inline constexpr std::string_view kSignedPreKey = "quorl/v1/spk";
inline constexpr std::string_view kRegister = "quorl/v1/register";
inline constexpr std::string_view kRevokeDevice = "quorl/v1/revoke-dev";
inline constexpr std::string_view kAuth = "quorl/v1/auth";
inline constexpr std::string_view kGroupState = "quorl/v1/group-state";
inline constexpr std::string_view kGroupOp = "quorl/v1/group-op";
inline constexpr std::string_view kSenderKeyMsg = "quorl/v1/sk-msg";
inline constexpr std::string_view kMembers = "quorl/v1/members";
inline constexpr std::string_view kIdentityFingerprint = "quorl/v1/identity-fingerprint";
inline constexpr std::string_view kDeviceFingerprint = "quorl/v1/device-fingerprint";

// Account identity.
inline constexpr std::string_view kPassphraseEntropy = "quorl/v1/passphrase-entropy";
inline constexpr std::string_view kIdentitySalt = "quorl/v1/identity-salt";
inline constexpr std::string_view kIdentitySign = "quorl/v1/ik-sign";

// Pairwise sessions.
inline constexpr std::string_view kX3DH = "quorl/v1/x3dh";
inline constexpr std::string_view kRatchetRoot = "quorl/v1/ratchet-rk";
inline constexpr std::string_view kMessageKey = "quorl/v1/msg";

// Group sender keys.
inline constexpr std::string_view kSenderKeyMsgKey = "quorl/v1/sk-msg-key";
inline constexpr std::string_view kSenderKeyAD = "quorl/v1/sk-ad";

// Vault, attachments and call media.
inline constexpr std::string_view kVaultKEK = "quorl/v1/kek";
inline constexpr std::string_view kVault = "quorl/v1/vault";
inline constexpr std::string_view kAttachment = "quorl/v1/attachment";
inline constexpr std::string_view kSFrameRatchet = "quorl/v1/sframe-ratchet";

}  // namespace quorl::labels
