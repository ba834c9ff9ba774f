#pragma once
// The platform secret store of a data directory: a few small named secrets (the vault's device secret and
// failed-unlock count, the proxy password) kept outside the data directory where the platform offers a
// secure place, or in plain files under "secrets" when the directory was set up that way (reported insecure).
//
// Which of the two a directory uses is decided when its first secret is stored and recorded in the marker
// file "secret-backend"; while a vault exists, the marker must agree with the backend on offer.
//
//   auto opened = secret::Open(absDataDir);          // the Secret Service, or the file store of an old vault
//   if (!opened) return opened.error();
//   auto value = opened->store->Get(secret::kItemDeviceSecret);
//   if (!value && value.error().is(secret::ErrSecretNotFound)) ...   // no such item: nothing else means this

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::secret {

using base::Error;
using base::Result;
using base::SecretBytes;

// Get of an item that does not exist. Only this error means "absent": any other failure is an error of the
// store (unreachable, locked, refused), which callers must never mistake for absence.
inline constexpr base::Sentinel ErrSecretNotFound{"vault: secret not found"};
inline constexpr base::Sentinel ErrStorageUnavailable{"secure storage unavailable"};
inline constexpr base::Sentinel ErrBackendMismatch{"secure storage backend mismatch"};

// The items kept by this system. The vault's wipe removes its own two and leaves the proxy password.
inline constexpr std::string_view kItemDeviceSecret = "hw_secret";
inline constexpr std::string_view kItemFailedCount = "failed_count";
inline constexpr std::string_view kItemProxyPassword = "proxy_password";

inline constexpr std::string_view kMarkerFile = "secret-backend";
inline constexpr std::string_view kFileBackendName = "file";
inline constexpr std::string_view kSecretServiceBackendName = "secret-service";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Removes the item; a missing item is no error.
  virtual Error Delete(std::string_view name) = 0;
  // The item's bytes; ErrSecretNotFound when it does not exist.
  virtual Result<SecretBytes> Get(std::string_view name) = 0;
  // Stores the item, replacing an existing one.
  virtual Error Set(std::string_view name, std::span<const uint8_t> value) = 0;
};

// Each item a file `dir`/name holding the raw value, written atomically with mode 0600. Unprotected on disk:
// only for data directories marked for it, and for tests.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Error Delete(std::string_view name) override;
  Result<SecretBytes> Get(std::string_view name) override;
  Error Set(std::string_view name, std::span<const uint8_t> value) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A backend on offer: its name (recorded in the marker) and how to open its store for a service.
struct Backend {
  std::string name;
  std::function<Result<std::shared_ptr<SecretStore>>(const std::string& service, const std::filesystem::path& dir)>
      open;
};

struct OpenedStore {
  std::shared_ptr<SecretStore> store;
  bool insecure = false;  // the items live in plain files
};

// "quorl:" and the first 16 hex digits of the SHA-256 of the path's bytes: one set of items per directory.
std::string ServiceName(std::string_view dataDir);

// The store of a data directory with the Secret Service backend, without falling back to files (only a
// directory whose existing vault was made with the file store keeps using it).
Result<OpenedStore> Open(const std::string& dataDir);
// The file store, for configurations that ask for it (tests).
Result<OpenedStore> OpenFile(const std::string& dataDir);
// The choice itself; `backend` may be null.
Result<OpenedStore> OpenWith(const std::string& service, const std::filesystem::path& dir, const Backend* backend,
                             bool forceFile);

// The marker's recorded backend name (empty when there is none).
Result<std::string> ReadMarker(const std::filesystem::path& dir);

}  // namespace quorl::secret
