#pragma once
// The vault guards the database key of one data directory. The key is kept only wrapped, in "vault.json",
// under a key derived from the unlock password (Argon2id) and a random device secret that lives in the
// platform secret store. Failed unlocks are counted in "unlock_state.json" and in the secret store (the
// larger count applies); the third failure wipes the key-bearing files and the vault's two secrets, leaving
// the residual record ("residual.json": username, device id, wiped) so the person can log in again.
//
//   vault::Vault v(dataDir, secretStore, vault::kParamsV1);
//   int remaining = 0;
//   auto key = v.Unlock(password, &remaining);   // ErrWrongPassword (remaining 2, 1), ErrWiped, ...
//   auto st = store::Store::open(v.DBPath(), key->span());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/platform/secret/secret.h"

namespace quorl::vault {

using base::Error;
using base::Result;
using base::SecretBytes;
using secret::ErrSecretNotFound;
using secret::FileSecretStore;
using secret::SecretStore;

inline constexpr base::Sentinel ErrSecureStorageUnavailable{"vault: secure storage unavailable"};
inline constexpr base::Sentinel ErrWrongPassword{"vault: wrong password"};
inline constexpr base::Sentinel ErrWiped{"vault: wiped"};
inline constexpr base::Sentinel ErrNotCreated{"vault: not created"};
inline constexpr base::Sentinel ErrPasswordTooShort{"vault: password too short"};
inline constexpr base::Sentinel ErrAlreadyExists{"vault: already exists"};
// "vault.json" cannot be used: not JSON, fields missing or of the wrong size, or parameters Argon2id cannot
// (or should not) run with. Reported before anything is counted.
inline constexpr base::Sentinel ErrBadVaultFile{"vault: bad vault file"};

// What State() reports.
enum class VaultState {
  None,    // no vault: needs onboarding
  Locked,  // a vault exists
  Wiped,   // wiped; the residual record remains
};

inline constexpr int kMaxAttempts = 3;
inline constexpr size_t kMinPasswordChars = 8;  // Unicode code points, counted by base::codePoints

// Argon2id parameters used when the key is wrapped (at creation and at a password change). An existing
// vault is always unlocked with the parameters stored in it.
struct Params {
  uint32_t Time = 0;       // passes
  uint32_t MemoryKiB = 0;  // memory
  uint8_t Threads = 0;     // lanes
};
inline constexpr Params kParamsV1{3, 65536, 4};
// The light set of the "test" key-derivation profile; production configurations refuse that profile.
inline constexpr Params kParamsTest{1, 8192, 1};

struct Residual {
  std::string Username;
  std::string DeviceID;
  bool Wiped = false;
};

// Whether "vault.json" exists in the directory.
bool Exists(const std::filesystem::path& dir);

class Vault {
 public:
  // Touches no file. `params` must be given: there is no default set.
  Vault(std::filesystem::path dir, std::shared_ptr<SecretStore> ss, Params params);

  std::filesystem::path DBPath() const;
  // Locked when "vault.json" exists; else Wiped when the residual record says so; else None.
  VaultState State() const;

  // Makes the vault; returns the new 32-byte database key.
  Result<SecretBytes> Create(std::string_view password);
  // Checks the password and releases the database key. `remaining` (optional) receives the attempts left:
  // 3 after a success, 2 or 1 with ErrWrongPassword, 0 otherwise.
  Result<SecretBytes> Unlock(std::string_view password, int* remaining = nullptr);
  // Wraps the same key under a new password; the old one is checked (and counted) exactly as by Unlock.
  Error ChangePassword(std::string_view oldPassword, std::string_view newPassword);
  // Deletes the device secret, the count and every key-bearing file; keeps the residual record, wiped.
  Error Wipe();
  // Wipe, then remove the residual record.
  Error Destroy();
  // Attempts left: 3 minus the failed count, at least 0.
  int Remaining();

  Result<Residual> ReadResidual() const;
  Error WriteResidual(std::string_view username, std::string_view deviceId, bool wiped) const;

 private:
  struct Stored;
  Result<SecretBytes> unlockLocked(std::string_view password, int* remaining);
  Error wipeLocked();
  int failed();
  Error setFailed(int n);
  void rollbackFailed(int n);
  Error wrap(const SecretBytes& dbKey, std::string_view password, const SecretBytes& deviceSecret);

  std::mutex mu_;
  std::filesystem::path dir_;
  std::shared_ptr<SecretStore> ss_;
  Params p_;
};

}  // namespace quorl::vault
