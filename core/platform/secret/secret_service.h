#pragma once
// The Secret Service backend (libsecret over D-Bus): what Linux desktops offer for small secrets.
//
// Its three outcomes are kept strictly apart: the value; ErrSecretNotFound only when no item exists; and an
// error for every other failure (no bus, no service, a locked keyring). A locked item is never "not found",
// and neither is an item searched for in vain while any collection is locked (some providers leave the items
// of a locked collection out of every search): the vault counts a missing device secret as a wrong password,
// so that mistake would wipe the data of a user who typed the right password three times. A locked keyring is
// ErrStorageUnavailable. Nothing here ever prompts the user.

#include <string>

#include "core/platform/secret/secret.h"

namespace quorl::secret {

class SecretServiceStore : public SecretStore {
 public:
  // Items are found by the attributes service = `service` and account = the item name.
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  // Connects to the Secret Service once, to report an unreachable one early.
  static Error Probe();

  Error Delete(std::string_view name) override;
  Result<SecretBytes> Get(std::string_view name) override;
  Error Set(std::string_view name, std::span<const uint8_t> value) override;

 private:
  std::string service_;
};

// The backend named "secret-service"; opening it fails when the Secret Service cannot be reached.
Backend SecretServiceBackend();

}  // namespace quorl::secret
