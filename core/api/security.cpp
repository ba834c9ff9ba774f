// Fingerprints, identity verification, the verified-only setting and history approval: each runs as a job of
// the messaging engine, with the person's input passed on unchanged (the engine normalises typed codes).

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/result.h"
#include "core/engine/engine.h"

namespace quorl::api {

v1::Result Core::securityCommand(const base::Context& ctx, const v1::Command& cmd) {
  using C = v1::Command;
  engine::Engine& eng = *acct_->eng;
  v1::Result res;
  base::Error err = eng.Do(ctx, [&](const base::Context& rc) -> base::Error {
    switch (cmd.body_case()) {
      case C::kGetSecurity: {
        auto info = eng.GetSecurity(rc, cmd.get_security().username());
        if (!info) return info.error();
        *res.mutable_security() = std::move(*info);
        return {};
      }
      case C::kVerifyIdentity:
        return eng.VerifyIdentity(rc, cmd.verify_identity().username(), cmd.verify_identity().fingerprint());
      case C::kSetRequireVerified:
        return eng.SetRequireVerified(rc, cmd.set_require_verified().enabled());
      case C::kApproveHistory:
        return eng.ApproveHistory(rc, cmd.approve_history().device_id(), cmd.approve_history().fingerprint());
      default:
        return base::errorf("%w: not a security command", base::Error(base::ErrInvalidArgument));
    }
  });
  if (err) return toResult(err);
  return res;
}

}  // namespace quorl::api
