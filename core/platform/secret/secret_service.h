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

typedef struct _SecretService SecretService;  // libsecret's, without its headers

namespace quorl::secret {

// One connection and encrypted session with the Secret Service per store, opened at its first use (or by
// Connect) and reused by every call after; a call that fails drops it, so that the next one connects afresh
// (the service may have been restarted). Whether a keyring is locked is always asked of the service, never
// taken from what an earlier call saw.
class SecretServiceStore : public SecretStore {
 public:
  // Items are found by the attributes service = `service` and account = the item name.
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Connects now, to report an unreachable service early; the session is kept for the calls that follow.
  Error Connect();

  Error Delete(std::string_view name) override;
  Result<SecretBytes> Get(std::string_view name) override;
  Error Set(std::string_view name, std::span<const uint8_t> value) override;

 private:
  // The kept session, opened when there is none. Called with the libsecret lock held.
  Result<SecretService*> session();
  // The outcome of a call on the session: a failure (other than an absent item) drops the session.
  template <class R>
  R kept(R outcome);

  std::string service_;
  SecretService* svc_ = nullptr;
};

// The backend named "secret-service"; opening it fails when the Secret Service cannot be reached.
Backend SecretServiceBackend();

}  // namespace quorl::secret
