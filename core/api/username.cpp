// Whether a username is still free, asked of the chosen server over a short-lived connection of its own.

#include <chrono>

#include "core/api/core.h"
#include "core/api/result.h"
#include "core/base/scope.h"
#include "core/identity/identity.h"
#include "core/transport/auth.h"
#include "core/transport/conn.h"

namespace quorl::api {

using namespace std::chrono_literals;
using base::Error;
using base::errorf;

v1::Result Core::checkUsername(const base::Context& ctx, const std::string& username) {
  if (!onboardingState() || !srvSnapshot().configured()) {
    return answer(v1::API_BAD_STATE, "username checks require onboarding and a configured server");
  }
  // Normalised before dialling, so a malformed name costs no connection.
  auto name = identity::NormalizeUsername(username);
  if (!name) return toResult(name.error());

  // The ten seconds cover the dial, the server's ID and the request together, not each of them.
  Bound bound(ctx.withTimeout(10s), closeCtx_);
  auto conn = dial(bound.ctx);
  if (!conn) return toResult(conn.error());
  std::shared_ptr<transport::Conn> c = std::move(*conn);
  // Closes the connection on each return below, errors included.
  auto closer = base::ScopeExit([&] { c->Close(); });

  auto id = transport::ReadServerID(bound.ctx, *c);
  if (!id) return toResult(id.error());
  // Compared before the request is sent, so a server announcing another ID does not learn the name
  // being checked.
  if (*id != srvSnapshot().ServerID) {
    return toResult(errorf("%w: server id %q", Error(transport::ErrServerIdentityChanged), *id));
  }
  wire::v1::Request req;
  req.mutable_check_username()->set_username(*name);
  auto resp = transport::Check(c->Do(bound.ctx, req));
  if (!resp) return toResult(resp.error());
  // Reached when the server's reply passed Check; the default result carries no error.
  return {};
}

}  // namespace quorl::api
