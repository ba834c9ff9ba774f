#pragma once
// Making prekeys, shared by the set-up of a new device and the engine's maintenance.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"

namespace quorl::engine {

inline constexpr std::string_view kSPKUploaded = "spk_uploaded";
inline constexpr std::string_view kOPKNext = "opk_next";
// The first one-time prekey id the server has not confirmed; absent: every one made so far was confirmed (the
// first ones travel with the set-up request). Keys from here on are uploaded again until the server takes them.
inline constexpr std::string_view kOPKConfirmed = "opk_confirmed";
inline constexpr int64_t kSPKLifetime = 604800;   // seconds
inline constexpr int64_t kSPKRetention = 172800;  // seconds after retirement
inline constexpr uint32_t kOPKBatch = 100;
inline constexpr int64_t kOPKKeep = 500;

// Makes and stores one signed prekey (retired_at 0, created now); the record is returned with the store's error.
Result<wire::SignedPreKey> newSPK(store::Tx& tx, const identity::Device& device, uint32_t id, SystemTime now);
// Makes and stores `count` one-time prekeys with consecutive ids from "opk_next".
Result<std::vector<wire::OneTimePreKey>> newOPKs(store::Tx& tx, uint32_t count);

}  // namespace quorl::engine
