// Registration of a new account and login of this device into an existing one. Every failure removes what
// the attempt created locally and puts the previous residual record back.

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/result.h"
#include "core/identity/identity.h"

namespace quorl::api {

using base::Error;

v1::Result Core::onboard(const base::Context& ctx, const std::string& username, const std::string& passphrase,
                         const std::string& unlockPassword, bool registering) {
  (void)ctx;
  (void)registering;
  if (isUnlocked() || vault_.State() == vault::kStateLocked) {
    return answer(v1::API_BAD_STATE, "this device is already set up");
  }
  serverConf srv = srvSnapshot();
  if (!srv.configured()) return answer(v1::API_BAD_STATE, "choose a server first");
  if (vault::CodePoints(unlockPassword) < vault::kMinPasswordChars) return toResult(vault::ErrPasswordTooShort);

  auto account = identity::Derive(username, passphrase, idp_);
  if (!account) return toResult(account.error());

  std::optional<vault::Residual> previous;
  if (auto r = vault_.ReadResidual()) previous = std::move(*r);

  std::optional<store::Store> st;
  // Removes what this attempt made and restores the previous residual record.
  auto fail = [&](const Error& err) {
    if (st) {
      if (Error cerr = st->close()) log_.warn("close database", {{"err", cerr}});
      st.reset();
    }
    (void)vault_.Destroy();
    if (previous && !previous->Username.empty()) {
      if (Error werr = vault_.WriteResidual(previous->Username, previous->DeviceID, previous->Wiped)) {
        log_.warn("restore residual record", {{"err", werr}});
      }
    }
    return toResult(err);
  };

  auto key = vault_.Create(unlockPassword);
  if (!key) return fail(key.error());
  auto opened = store::Store::open(vault_.DBPath(), key->span());
  key->clear();
  if (!opened) return fail(opened.error());
  st.emplace(std::move(*opened));

  identity::Device device = identity::NewDevice();
  (void)device;
  // Provisioning the account and the device into the database, and telling the server, are the messaging
  // engine's; without it the attempt ends here and leaves nothing behind.
  return fail(Error(ErrEngineUnavailable));
}

}  // namespace quorl::api
