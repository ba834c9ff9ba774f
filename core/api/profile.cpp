// The avatar, settings, presence and user-search commands: each one job on the engine thread.

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/result.h"
#include "core/engine/engine.h"

namespace quorl::api {

v1::Result Core::profileCommand(const base::Context& ctx, const v1::Command& cmd) {
  using C = v1::Command;
  engine::Engine& eng = *acct_->eng;
  v1::Result res;
  base::Error err = eng.Do(ctx, [&](const base::Context& rc) -> base::Error {
    switch (cmd.body_case()) {
      case C::kSetAvatar:
        return eng.SetAvatar(rc, base::bytesOf(cmd.set_avatar().jpeg()));
      case C::kGetSettings:
        return eng.GetSettings(rc, *res.mutable_settings());
      case C::kSetSettings: {
        auto stored = eng.SetSettings(rc, cmd.set_settings().has_settings() ? &cmd.set_settings().settings() : nullptr);
        if (!stored) return stored.error();
        *res.mutable_settings() = std::move(*stored);
        return {};
      }
      case C::kGetPresence: {
        const auto& names = cmd.get_presence().usernames();
        auto list = eng.GetPresence(rc, std::vector<std::string>(names.begin(), names.end()));
        if (!list) return list.error();
        *res.mutable_presence() = std::move(*list);
        return {};
      }
      case C::kSearchUsers: {
        auto users = eng.SearchUsers(rc, cmd.search_users().query(), cmd.search_users().limit());
        if (!users) return users.error();
        auto* out = res.mutable_users();
        for (auto& u : *users) out->add_usernames(std::move(u));
        return {};
      }
      default:
        return base::errorf("%w: not a profile command", base::Error(base::ErrInvalidArgument));
    }
  });
  // A failed job leaves no partial result.
  if (err) return toResult(err);
  return res;
}

}  // namespace quorl::api
