#include "core/store/vault/vault.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <future>

#include "core/base/encoding.h"
#include "core/base/file.h"
#include "core/base/json.h"
#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"

namespace quorl::vault {

namespace {

namespace fs = std::filesystem;
using base::errorf;
using base::Json;

constexpr std::string_view kVaultFile = "vault.json";
constexpr std::string_view kCountFile = "unlock_state.json";
constexpr std::string_view kResidualFile = "residual.json";
constexpr std::string_view kDBFile = "db.sqlite";
// Removed by a wipe, in this order, after the device secret.
constexpr std::string_view kWipedFiles[] = {"vault.json",    "unlock_state.json", "db.sqlite",
                                            "db.sqlite-wal", "db.sqlite-shm",     "db.sqlite-journal"};

constexpr size_t kKeySize = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kWrappedSize = kKeySize + cryptox::kSealOverhead;

// Bounds on parameters read from a file: beyond them a damaged or planted file would make an unlock run
// for hours or exhaust memory instead of failing.
constexpr uint32_t kMaxTime = 64;
constexpr uint32_t kMaxMemoryKiB = 4u * 1024 * 1024;  // 4 GiB

Error storeError(const Error& cause) { return errorf("%w: %w", Error(ErrSecureStorageUnavailable), cause); }

Error writeJson(const fs::path& path, const Json& j) {
  auto text = base::dumpJson(j);
  if (!text) return text.error();
  Error err = base::writeFileAtomic(path, *text, 0600);
  base::secureZero(*text);
  return err;
}

// The KEK: HKDF over Argon2id(password) followed by the device secret. Intermediate keys are zeroed when
// their SecretBytes go away. The costly stretch needs the password alone, so unlocking runs it while the
// failed count is written.
Result<SecretBytes> stretchPassword(std::string_view password, std::span<const uint8_t> salt, const Params& p) {
  return cryptox::Argon2id(base::bytesOf(password), salt, p.Time, p.MemoryKiB, p.Threads, kKeySize);
}

Result<SecretBytes> finishKEK(SecretBytes stretched, const SecretBytes& deviceSecret) {
  SecretBytes ikm = std::move(stretched);
  ikm.append(deviceSecret.span());
  return cryptox::HKDF(ikm.span(), {}, labels::kVaultKEK, kKeySize);
}

Result<SecretBytes> deriveKEK(std::string_view password, std::span<const uint8_t> salt, const Params& p,
                              const SecretBytes& deviceSecret) {
  auto stretched = stretchPassword(password, salt, p);
  if (!stretched) return stretched.error();
  return finishKEK(std::move(*stretched), deviceSecret);
}

Error checkParams(const Params& p) {
  if (p.Time < 1 || p.Time > kMaxTime || p.Threads < 1 || p.MemoryKiB < 8u * p.Threads || p.MemoryKiB > kMaxMemoryKiB) {
    return errorf("%w: params Time=%d MemoryKiB=%d Threads=%d", Error(ErrBadVaultFile), p.Time, p.MemoryKiB, p.Threads);
  }
  return Error();
}

Result<uint32_t> jsonU32(const Json& obj, std::string_view key, uint32_t max) {
  auto v = base::jsonInt(obj, key);
  if (!v) return v.error();
  if (*v < 0 || static_cast<uint64_t>(*v) > max) return errorf("%w: %s out of range", Error(ErrBadVaultFile), key);
  return static_cast<uint32_t>(*v);
}

// A decimal count as the secret store keeps it; anything else reads as absent.
std::optional<int> parseCount(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0) return std::nullopt;
  return n;
}

// Reads a key of an optional field: absent gives the default, another type is an error.
template <class T>
Result<T> optionalField(const Json& obj, std::string_view key, T fallback) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return errorf("%w: %s is not a boolean", Error(base::ErrBadJson), key);
  } else {
    if (!it->is_string()) return errorf("%w: %s is not a string", Error(base::ErrBadJson), key);
  }
  return it->template get<T>();
}

}  // namespace

// "vault.json" as read: the salt, the sealed key and the parameters used to wrap it.
struct Vault::Stored {
  base::Bytes salt;
  base::Bytes wrapped;
  Params params;

  static Result<Stored> read(const fs::path& path) {
    auto text = base::readFile(path);
    if (!text) return text.error();
    auto j = base::parseJson(*text);
    if (!j) return errorf("%w: %w", Error(ErrBadVaultFile), j.error());
    if (!j->is_object()) return errorf("%w: not an object", Error(ErrBadVaultFile));
    Stored s;
    auto salt = base::jsonBytes(*j, "salt");
    if (!salt) return errorf("%w: %w", Error(ErrBadVaultFile), salt.error());
    auto wrapped = base::jsonBytes(*j, "wrapped");
    if (!wrapped) return errorf("%w: %w", Error(ErrBadVaultFile), wrapped.error());
    if (salt->size() != kSaltSize || wrapped->size() != kWrappedSize) {
      return errorf("%w: salt or wrapped key of the wrong size", Error(ErrBadVaultFile));
    }
    auto params = j->find("params");
    if (params == j->end() || !params->is_object()) return errorf("%w: no params", Error(ErrBadVaultFile));
    auto t = jsonU32(*params, "Time", UINT32_MAX);
    auto m = jsonU32(*params, "MemoryKiB", UINT32_MAX);
    auto th = jsonU32(*params, "Threads", UINT8_MAX);
    if (!t) return errorf("%w: %w", Error(ErrBadVaultFile), t.error());
    if (!m) return errorf("%w: %w", Error(ErrBadVaultFile), m.error());
    if (!th) return errorf("%w: %w", Error(ErrBadVaultFile), th.error());
    s.params = Params{*t, *m, static_cast<uint8_t>(*th)};
    if (Error e = checkParams(s.params)) return e;
    s.salt = std::move(*salt);
    s.wrapped = std::move(*wrapped);
    return s;
  }
};

bool Exists(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / kVaultFile).c_str(), &st) == 0;
}

Vault::Vault(fs::path dir, std::shared_ptr<SecretStore> ss, Params params)
    : dir_(std::move(dir)), ss_(std::move(ss)), p_(params) {}

fs::path Vault::DBPath() const { return dir_ / kDBFile; }

VaultState Vault::State() const {
  if (Exists(dir_)) return VaultState::Locked;
  auto r = ReadResidual();
  if (r && r->Wiped) return VaultState::Wiped;
  return VaultState::None;
}

// ---- the failed count ----

int Vault::failed() {
  int n = 0;
  if (auto text = base::readFile(dir_ / kCountFile)) {
    if (auto j = base::parseJson(*text)) {
      if (auto v = base::jsonInt(*j, "failed"); v && *v > 0) n = static_cast<int>(std::min<int64_t>(*v, 1000));
    }
  }
  if (auto secret = ss_->Get(secret::kItemFailedCount)) {
    if (auto v = parseCount(secret->view()); v && *v > n) n = *v;
  }
  return n;
}

Error Vault::setFailed(int n) {
  Json j;
  j["failed"] = n;
  if (Error e = writeJson(dir_ / kCountFile, j)) return e;
  std::string text = std::to_string(n);
  if (Error e = ss_->Set(secret::kItemFailedCount, base::bytesOf(text))) return storeError(e);
  return Error();
}

// Best effort on both copies: a copy left unrolled only counts one attempt too many, which errs on the safe
// side, since failed() takes the larger of the two.
void Vault::rollbackFailed(int n) {
  Json j;
  j["failed"] = n;
  (void)writeJson(dir_ / kCountFile, j);
  std::string text = std::to_string(n);
  (void)ss_->Set(secret::kItemFailedCount, base::bytesOf(text));
}

int Vault::Remaining() {
  std::lock_guard lk(mu_);
  return std::max(0, kMaxAttempts - failed());
}

// ---- creating and wrapping ----

Error Vault::wrap(const SecretBytes& dbKey, std::string_view password, const SecretBytes& deviceSecret) {
  base::Bytes salt = cryptox::Random(kSaltSize);
  auto kek = deriveKEK(password, salt, p_, deviceSecret);
  if (!kek) return kek.error();
  auto sealed = cryptox::Seal(kek->span(), dbKey.span(), base::bytesOf(labels::kVault));
  if (!sealed) return sealed.error();
  Json j;
  j["version"] = 1;
  j["salt"] = base::base64Encode(salt);
  j["wrapped"] = base::base64Encode(*sealed);
  j["params"] = Json{{"Time", p_.Time}, {"MemoryKiB", p_.MemoryKiB}, {"Threads", p_.Threads}};
  return writeJson(dir_ / kVaultFile, j);
}

Result<SecretBytes> Vault::Create(std::string_view password) {
  std::lock_guard lk(mu_);
  if (base::codePoints(password) < kMinPasswordChars) return ErrPasswordTooShort;
  if (Exists(dir_)) return ErrAlreadyExists;
  if (Error e = base::ensurePrivateDir(dir_)) return e;

  SecretBytes deviceSecret = cryptox::RandomSecret(kKeySize);
  if (Error e = ss_->Set(secret::kItemDeviceSecret, deviceSecret.span())) {
    return errorf("vault: store hw secret: %w", e);
  }
  SecretBytes dbKey = cryptox::RandomSecret(kKeySize);
  if (Error e = wrap(dbKey, password, deviceSecret)) return e;
  deviceSecret.clear();
  if (Error e = setFailed(0)) return e;
  return dbKey;
}

// ---- unlocking ----

Result<SecretBytes> Vault::Unlock(std::string_view password, int* remaining) {
  std::lock_guard lk(mu_);
  return unlockLocked(password, remaining);
}

Result<SecretBytes> Vault::unlockLocked(std::string_view password, int* remaining) {
  if (remaining) *remaining = 0;
  auto stored = Stored::read(dir_ / kVaultFile);
  if (!stored) {
    if (stored.error().is(base::ErrFileNotFound)) {
      auto r = ReadResidual();
      return (r && r->Wiped) ? Error(ErrWiped) : Error(ErrNotCreated);
    }
    return stored.error();
  }

  // The stretch runs beside the count's reads and writes below, which wait on the disk and the secret store.
  // Its result is looked at only once the attempt is counted, so a password is still never checked before its
  // attempt counts; every way out of here waits for it, so the password outlives its use.
  auto stretching = std::async(std::launch::async | std::launch::deferred, [password, &stored] {
    return stretchPassword(password, stored->salt, stored->params);
  });
  auto settle = base::ScopeExit([&stretching] {
    // A stretch left to run here (no thread could be started) is not wanted any more.
    if (stretching.valid() && stretching.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) {
      (void)stretching.get();
    }
  });

  int before = failed();
  if (before >= kMaxAttempts) {
    if (Error e = wipeLocked()) return e;
    return ErrWiped;
  }

  // The attempt counts before anything is checked, so one cut short (a crash, a killed process) still does.
  if (Error e = setFailed(before + 1)) {
    if (e.is(ErrSecureStorageUnavailable)) rollbackFailed(before);
    return e;
  }

  auto deviceSecret = ss_->Get(secret::kItemDeviceSecret);
  if (!deviceSecret && !deviceSecret.error().is(ErrSecretNotFound)) {
    rollbackFailed(before);
    return storeError(deviceSecret.error());
  }

  if (deviceSecret) {
    auto stretched = stretching.get();
    auto kek = stretched ? finishKEK(std::move(*stretched), *deviceSecret) : Result<SecretBytes>(stretched.error());
    deviceSecret->clear();
    if (!kek) {
      // Argon2id refused to run: no password was checked, so the attempt does not count.
      rollbackFailed(before);
      return kek.error();
    }
    auto dbKey = cryptox::Open(kek->span(), stored->wrapped, base::bytesOf(labels::kVault));
    kek->clear();
    if (dbKey) {
      if (setFailed(0)) {
        // A count left at 3 would wipe at the next unlock before any password is checked: try once more.
        rollbackFailed(0);
      }
      if (remaining) *remaining = kMaxAttempts;
      return std::move(*dbKey);
    }
  }

  // A wrong password, or a device secret that no longer exists.
  if (before + 1 < kMaxAttempts) {
    if (remaining) *remaining = kMaxAttempts - (before + 1);
    return ErrWrongPassword;
  }
  if (Error e = wipeLocked()) return e;
  return ErrWiped;
}

Error Vault::ChangePassword(std::string_view oldPassword, std::string_view newPassword) {
  std::lock_guard lk(mu_);
  if (base::codePoints(newPassword) < kMinPasswordChars) return ErrPasswordTooShort;
  auto dbKey = unlockLocked(oldPassword, nullptr);
  if (!dbKey) return dbKey.error();
  auto deviceSecret = ss_->Get(secret::kItemDeviceSecret);
  if (!deviceSecret) return storeError(deviceSecret.error());
  return wrap(*dbKey, newPassword, *deviceSecret);
}

// ---- wiping ----

Error Vault::wipeLocked() {
  if (Error e = ss_->Delete(secret::kItemDeviceSecret)) return errorf("vault: delete hw secret: %w", e);
  for (std::string_view f : kWipedFiles) {
    if (Error e = base::removeFile(dir_ / f)) return e;
  }
  if (Error e = ss_->Delete(secret::kItemFailedCount)) return e;
  Residual r;
  if (auto old = ReadResidual()) r = std::move(*old);
  return WriteResidual(r.Username, r.DeviceID, true);
}

Error Vault::Wipe() {
  std::lock_guard lk(mu_);
  return wipeLocked();
}

Error Vault::Destroy() {
  std::lock_guard lk(mu_);
  if (Error e = wipeLocked()) return e;
  return base::removeFile(dir_ / kResidualFile);
}

// ---- the residual record ----

Result<Residual> Vault::ReadResidual() const {
  auto text = base::readFile(dir_ / kResidualFile);
  if (!text) return text.error();
  auto j = base::parseJson(*text);
  if (!j) return j.error();
  if (!j->is_object()) return errorf("%w: residual record is not an object", Error(base::ErrBadJson));
  auto username = optionalField<std::string>(*j, "username", "");
  auto deviceId = optionalField<std::string>(*j, "device_id", "");
  auto wiped = optionalField<bool>(*j, "wiped", false);
  if (!username) return username.error();
  if (!deviceId) return deviceId.error();
  if (!wiped) return wiped.error();
  return Residual{std::move(*username), std::move(*deviceId), *wiped};
}

Error Vault::WriteResidual(std::string_view username, std::string_view deviceId, bool wiped) const {
  if (Error e = base::ensurePrivateDir(dir_)) return e;
  Json j;
  j["username"] = std::string(username);
  j["device_id"] = std::string(deviceId);
  j["wiped"] = wiped;
  return writeJson(dir_ / kResidualFile, j);
}

}  // namespace quorl::vault
