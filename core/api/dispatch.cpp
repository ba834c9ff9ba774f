// Which command runs where: the lock-independent commands in every state, the rest only while an account is
// unlocked, one command of a handle at a time under the command lock.

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/reads.h"
#include "core/api/result.h"
#include "core/engine/engine.h"
#include "core/base/scope.h"
#include "core/identity/identity.h"
#include "core/voice/voice.h"

namespace quorl::api {

v1::Result Core::Call(const base::Context& ctx, const v1::Command& cmd) {
  using C = v1::Command;
  if (cmd.body_case() == C::kTestConnectivity) {
    // Runs beside the other commands, without the command lock.
    {
      base::MutexLock op(opMu_);
      if (closed_) return answer(v1::API_BAD_STATE, std::string(kCoreClosed));
    }
    Bound bound(ctx, closeCtx_);
    return testConnectivity(bound.ctx, cmd.test_connectivity().address());
  }

  base::MutexLock op(opMu_);
  if (closed_) return answer(v1::API_BAD_STATE, std::string(kCoreClosed));
  switch (cmd.body_case()) {
    case C::kStatus:
      return status();
    case C::kGeneratePassphrase:
      return generatePassphrase(cmd.generate_passphrase());
    case C::kRegister:
      return onboard(ctx, cmd.register_().username(), cmd.register_().passphrase(), cmd.register_().unlock_password(),
                     true);
    case C::kLogin:
      return onboard(ctx, cmd.login().username(), cmd.login().passphrase(), cmd.login().unlock_password(), false);
    case C::kUnlock:
      return unlock(cmd.unlock().password());
    case C::kResetAccount:
      return resetAccount();
    case C::kProbeServer:
      return probeServer(ctx, cmd.probe_server().address());
    case C::kConfirmServer:
      return confirmServer(cmd.confirm_server());
    case C::kGetServer:
      return getServer();
    case C::kSetProxy:
      return setProxy(cmd.set_proxy());
    case C::kCheckUsername:
      return checkUsername(ctx, cmd.check_username().username());
    default:
      break;
  }
  if (!isUnlocked()) return answer(v1::API_LOCKED, std::string(kAppLocked));
  return unlocked(ctx, cmd);
}

namespace {

// Runs `fn` as a job on the engine thread and waits for it; the caller keeps the command lock meanwhile.
template <class Fn>
base::Error job(engine::Engine& eng, const base::Context& ctx, Fn fn) {
  return eng.Do(ctx, [&](const base::Context& rc) { return fn(rc); });
}

// Runs a job that stores a message and answers with it, in its interface form.
template <class Fn>
v1::Result messageJob(engine::Engine& eng, const base::Context& ctx, Fn fn) {
  v1::Result res;
  base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
    auto msg = fn(rc);
    if (!msg) return msg.error();
    *res.mutable_message() = engine::MsgToAPI(*msg);
    return {};
  });
  if (err) return toResult(err);
  return res;  // moved out: a copy would leave its texts behind unwiped
}

}  // namespace

v1::Result Core::unlocked(const base::Context& ctx, const v1::Command& cmd) {
  using C = v1::Command;
  engine::Engine& eng = *acct_->eng;
  v1::Result res;
  switch (cmd.body_case()) {
    case C::kLock:
      return lock();
    case C::kChangeUnlockPassword:
      return changeUnlockPassword(cmd.change_unlock_password());

    // Store reads: one transaction on the calling thread.
    case C::kListConversations:
    case C::kListMessages:
    case C::kGetGroup:
    case C::kGetAttachment:
    case C::kSearchMessages:
    case C::kGetAvatar:
      return storeRead(*acct_->st, acct_->username, cmd);

    // Checks the dispatcher makes before handing a command on.
    case C::kSendVoice: {
      const std::string& pcm = cmd.send_voice().pcm();
      if (pcm.size() % 2 != 0) return answer(v1::API_INVALID_ARGUMENT, "pcm must be int16 samples");
      std::vector<int16_t> samples = voice::FromBytes(base::bytesOf(pcm));
      auto wipe = base::ScopeExit([&] { base::secureZero(samples.data(), samples.size() * sizeof(int16_t)); });
      return messageJob(
          eng, ctx, [&](const base::Context& rc) { return eng.SendVoice(rc, cmd.send_voice().conv_id(), samples); });
    }
    case C::kSendAttachment: {
      const auto& a = cmd.send_attachment();
      if (a.kind() != v1::MSG_FILE && a.kind() != v1::MSG_IMAGE) {
        return answer(v1::API_INVALID_ARGUMENT, "kind must be MSG_FILE or MSG_IMAGE");
      }
      engine::AttachmentSpec spec;
      spec.kind = a.kind();
      spec.data = base::bytesOf(a.data());
      spec.fileName = a.file_name();
      spec.mime = a.mime();
      spec.width = a.width();
      spec.height = a.height();
      spec.thumbnail = base::bytesOf(a.thumbnail());
      spec.caption = a.caption();
      return messageJob(eng, ctx, [&](const base::Context& rc) { return eng.SendAttachment(rc, a.conv_id(), spec); });
    }
    case C::kSendSticker: {
      const auto& s = cmd.send_sticker();
      return messageJob(eng, ctx, [&](const base::Context& rc) {
        return eng.SendSticker(rc, s.conv_id(), s.pack(), s.sticker_id(), s.emoji());
      });
    }
    case C::kDownloadAttachment:
      return toResult(job(eng, ctx, [&](const base::Context& rc) {
        return eng.DownloadAttachment(rc, cmd.download_attachment().msg_id());
      }));
    case C::kDecodeVoice:
      return decodeVoice(*acct_->st, cmd.decode_voice().msg_id());

    // Jobs of the messaging engine.
    case C::kStartDirect: {
      base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
        auto conv = eng.StartDirect(rc, cmd.start_direct().username());
        if (!conv) return conv.error();
        *res.mutable_conversation() = engine::ConvToAPI(*conv);
        return {};
      });
      if (err) return toResult(err);
      return res;
    }
    case C::kSendText: {
      base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
        auto msg = eng.SendText(rc, cmd.send_text().conv_id(), cmd.send_text().text());
        if (!msg) return msg.error();
        *res.mutable_message() = engine::MsgToAPI(*msg);
        return {};
      });
      if (err) return toResult(err);
      return res;
    }
    case C::kListDevices: {
      base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
        auto devices = eng.ListDevices(rc);
        if (!devices) return devices.error();
        for (auto& d : *devices) *res.mutable_devices()->add_items() = std::move(d);
        return {};
      });
      if (err) return toResult(err);
      return res;
    }
    case C::kRemoveDevice:
      return removeDevice(ctx, cmd.remove_device());
    case C::kSetAvatar:
    case C::kGetSettings:
    case C::kSetSettings:
    case C::kGetPresence:
    case C::kSearchUsers:
      return profileCommand(ctx, cmd);
    case C::kMarkRead:
      return toResult(
          job(eng, ctx, [&](const base::Context& rc) { return eng.MarkRead(rc, cmd.mark_read().conv_id()); }));
    case C::kSetTyping:
      return toResult(job(eng, ctx, [&](const base::Context& rc) {
        return eng.SetTyping(rc, cmd.set_typing().conv_id(), cmd.set_typing().typing());
      }));
    case C::kRevokeMessage:
      return toResult(
          job(eng, ctx, [&](const base::Context& rc) { return eng.RevokeMessage(rc, cmd.revoke_message().msg_id()); }));
    case C::kDeleteConversation:
      return toResult(job(eng, ctx, [&](const base::Context& rc) {
        return eng.DeleteConversation(rc, cmd.delete_conversation().conv_id());
      }));
    case C::kGetSecurity:
    case C::kVerifyIdentity:
    case C::kSetRequireVerified:
    case C::kApproveHistory:
      return securityCommand(ctx, cmd);

    case C::kCreateGroup: {
      base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
        const auto& g = cmd.create_group();
        auto conv = eng.CreateGroup(rc, g.name(), std::vector<std::string>(g.members().begin(), g.members().end()));
        if (!conv) return conv.error();
        *res.mutable_conversation() = engine::ConvToAPI(*conv);
        return {};
      });
      if (err) return toResult(err);
      return res;
    }
    case C::kAddMember:
      return toResult(job(eng, ctx, [&](const base::Context& rc) {
        return eng.AddMember(rc, cmd.add_member().group_id(), cmd.add_member().username());
      }));
    case C::kRemoveMember:
      return toResult(job(eng, ctx, [&](const base::Context& rc) {
        return eng.RemoveMember(rc, cmd.remove_member().group_id(), cmd.remove_member().username());
      }));
    case C::kLeaveGroup:
      return toResult(
          job(eng, ctx, [&](const base::Context& rc) { return eng.LeaveGroup(rc, cmd.leave_group().group_id()); }));

    case C::kStartCall:
    case C::kAcceptCall:
    case C::kRejectCall:
    case C::kHangup:
    case C::kSetMute:
    case C::kCallStats:
      return callCommand(ctx, cmd);

    // Handled by Call before the lock test.
    case C::kStatus:
    case C::kGeneratePassphrase:
    case C::kRegister:
    case C::kLogin:
    case C::kUnlock:
    case C::kResetAccount:
    case C::kProbeServer:
    case C::kConfirmServer:
    case C::kGetServer:
    case C::kSetProxy:
    case C::kTestConnectivity:
    case C::kCheckUsername:
    case C::BODY_NOT_SET:
      return unsupported(cmd);
  }
  return unsupported(cmd);
}

v1::Result Core::callCommand(const base::Context& ctx, const v1::Command& cmd) {
  using C = v1::Command;
  engine::Engine& eng = *acct_->eng;
  v1::Result res;
  base::Error err = job(eng, ctx, [&](const base::Context& rc) -> base::Error {
    switch (cmd.body_case()) {
      case C::kStartCall: {
        auto info = eng.StartCall(rc, cmd.start_call().conv_id());
        if (!info) return info.error();
        *res.mutable_call() = std::move(*info);
        return {};
      }
      case C::kAcceptCall: {
        auto info = eng.AcceptCall(rc, cmd.accept_call().call_id());
        if (!info) return info.error();
        *res.mutable_call() = std::move(*info);
        return {};
      }
      case C::kRejectCall:
        return eng.RejectCall(rc, cmd.reject_call().call_id());
      case C::kHangup:
        return eng.Hangup(rc, cmd.hangup().call_id());
      case C::kSetMute: {
        auto info = eng.SetMute(rc, cmd.set_mute().call_id(), cmd.set_mute().muted());
        if (!info) return info.error();
        *res.mutable_call() = std::move(*info);
        return {};
      }
      case C::kCallStats: {
        auto stats = eng.CallStats(rc, cmd.call_stats().call_id());
        if (!stats) return stats.error();
        *res.mutable_call_stats() = std::move(*stats);
        return {};
      }
      default:
        return base::Error(base::ErrInvalidArgument);
    }
  });
  if (err) return toResult(err);
  return res;
}

v1::Result Core::removeDevice(const base::Context& ctx, const v1::RemoveDevice& cmd) {
  auto profile = identity::ProfileByVersion(acct_->kdfVersion);
  if (!profile) return answer(v1::API_INTERNAL, "unknown kdf version");
  // A slow derivation, under the command lock like every command of this handle.
  auto account = identity::Derive(acct_->username, cmd.passphrase(), *profile);  // wiped when it goes
  if (!account) return toResult(account.error());
  engine::Engine& eng = *acct_->eng;
  return toResult(
      job(eng, ctx, [&](const base::Context& rc) { return eng.RevokeDevice(rc, *account, cmd.device_id()); }));
}

}  // namespace quorl::api
