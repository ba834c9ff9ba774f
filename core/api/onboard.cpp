// Registration of a new account and login of this device into an existing one. Every failure removes what
// the attempt created locally and puts the previous residual record back; an account or device the server
// had already accepted is revoked again, as far as the server allows.

#include <chrono>

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/result.h"
#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/engine/account.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/identity/identity.h"
#include "core/transport/auth.h"

namespace quorl::api {

using namespace std::chrono_literals;
using base::Error;
using base::errorf;

namespace {

// Sends a signed revocation of `deviceId` on the connection and waits for the answer.
Error revoke(const base::Context& ctx, transport::Conn& conn, const identity::Identity& account,
             std::string_view deviceId) {
  auto req = engine::RevokeRequest(account, deviceId, base::Clock::real()->wallNow());
  auto resp = transport::Check(conn.Do(ctx, req));
  return resp ? Error() : resp.error();
}

}  // namespace

v1::Result Core::onboard(const base::Context& ctx, const std::string& username, const std::string& passphrase,
                         const std::string& unlockPassword, bool registering) {
  if (isUnlocked() || vault_.State() == vault::VaultState::Locked) {
    return answer(v1::API_BAD_STATE, "this device is already set up");
  }
  const serverConf srv = srvSnapshot();
  if (!srv.configured()) return answer(v1::API_BAD_STATE, "choose a server first");
  const std::string serverId = srv.ServerID;
  if (base::codePoints(unlockPassword) < vault::kMinPasswordChars) return toResult(vault::ErrPasswordTooShort);

  auto account = identity::Derive(username, passphrase, idp_);  // wiped when it goes
  if (!account) return toResult(account.error());

  std::optional<vault::Residual> previous;
  if (auto r = vault_.ReadResidual()) previous = std::move(*r);

  std::optional<store::Store> st;
  std::shared_ptr<transport::Conn> conn;
  auto closer = base::ScopeExit([&] {
    if (conn) conn->Close();
  });

  // Removes what this attempt made here and restores the previous residual record.
  auto fail = [&](const Error& err) {
    if (st) {
      if (Error cerr = st->close()) log_.warn("close database", {{"err", cerr}});
      st.reset();
    }
    (void)vault_.Destroy();  // best effort: `err` is what the person is told, and a retry starts over
    if (previous && !previous->Username.empty()) {
      if (Error werr = vault_.WriteResidual(previous->Username, previous->DeviceID, previous->Wiped)) {
        log_.warn("restore residual record", {{"err", werr}});
      }
    }
    return toResult(err);
  };

  auto key = vault_.Create(unlockPassword);
  if (!key) return fail(key.error());
  auto opened = store::Store::open(vault_.DBPath(), key->span(), store::OpenMode::CreateIfMissing, indexProgress());
  key->clear();
  if (!opened) return fail(opened.error());
  st.emplace(std::move(*opened));

  std::optional<engine::Provisioned> prov;
  Error err = st->tx(base::Context::background(), [&](store::Tx& tx) -> Error {
    auto p = engine::Provision(tx, *account, identity::NewDevice(), base::Clock::real()->wallNow());
    if (!p) return p.error();
    prov = std::move(*p);
    return engine::InitHistory(tx, registering);
  });
  if (err) return fail(err);
  const std::string deviceId = prov->Self.Device.ID;

  const base::Context netCtx = ctx.withTimeout(30s);
  auto dialled = dial(netCtx);
  if (!dialled) return fail(dialled.error());
  conn = std::move(*dialled);

  if (registering) {
    err = engine::RegisterAccount(netCtx, *conn, serverId, *account, prov->SPK, prov->Self, prov->OPKs);
  } else {
    err = engine::AddAccountDevice(netCtx, *conn, prov->SPK, prov->OPKs, prov->Self);
    if (transport::IsCode(err, wire::v1::ERR_INVALID_SIGNATURE)) {
      err = errorf("%w: passphrase does not match this account", engine::wrongPassphrase());
    }
  }
  if (err) return fail(err);

  // The server has accepted the account or the device: from here a failure also revokes it there.
  bool authenticated = false;
  auto authenticate = [&](const base::Context& c) -> Error {
    if (authenticated) return {};
    Error aerr = transport::Authenticate(c, *conn, serverId, account->Username, deviceId, prov->Self.Device.Key,
                                         base::Clock::real()->wallNow());
    if (aerr) return errorf("authenticate new device: %w", aerr);
    authenticated = true;
    return {};
  };
  auto cleanUp = [&](const Error& cause) {
    const base::Context revokeCtx = base::Context::background().withTimeout(10s);
    Error rerr = authenticate(revokeCtx);
    if (!rerr) rerr = revoke(revokeCtx, *conn, *account, deviceId);
    if (rerr) log_.warn("revoke new device after failed onboarding", {{"err", rerr}});
    return fail(cause);
  };

  Error revokeOldErr;
  if (!registering && previous && previous->Username == account->Username && !previous->DeviceID.empty()) {
    revokeOldErr = authenticate(netCtx);
    if (!revokeOldErr) {
      revokeOldErr = revoke(netCtx, *conn, *account, previous->DeviceID);
      if (transport::IsCode(revokeOldErr, wire::v1::ERR_NOT_FOUND)) revokeOldErr = Error();  // already gone
    }
  }

  if (Error werr = vault_.WriteResidual(account->Username, deviceId, false)) return cleanUp(werr);
  store::Store running = std::move(*st);
  st.reset();
  if (Error serr = startLocked(std::move(running))) return cleanUp(serr);  // the database is closed again

  if (revokeOldErr) {
    v1::Event ev;
    ev.mutable_error()->set_code(toResult(revokeOldErr).error());
    ev.mutable_error()->set_message("previous device could not be removed; please remove it from the device list");
    emit(std::move(ev));
  }
  return {};
}

}  // namespace quorl::api
