// The call commands, run as engine jobs on the registry of calls.h.

#include <algorithm>

#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

namespace {

Error anotherCall() { return errorf("%w: another call is in progress", Error(base::ErrBadState)); }
Error unknownCall() { return errorf("%w: unknown call", Error(store::ErrNotFound)); }
Error notRinging() { return errorf("%w: call is not ringing", Error(base::ErrBadState)); }

apipb::Event evCallState(const apipb::CallInfo& info) {
  apipb::Event ev;
  *ev.mutable_call_state()->mutable_call() = info;
  return ev;
}

}  // namespace

Result<apipb::CallInfo> Engine::StartCall(const Context& ctx, std::string_view convId) {
  callsInit();
  if (liveCall()) return anotherCall();
  const std::string conv(convId);
  std::optional<store::Conversation> c;
  std::optional<store::Group> g;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto rc = t.getConversation(conv);
    if (!rc) return rc.error();
    c = std::move(*rc);
    if (c->kind != store::ConvKind::Group) return Error();
    auto rg = t.getGroup(conv);
    if (!rg) return rg.error();
    g = std::move(*rg);
    return Error();
  });
  if (err) {
    if (err.is(store::ErrNotFound)) return errorf("%w: unknown conversation", Error(base::ErrInvalidArgument));
    return err;
  }

  const bool group = g.has_value();
  wire::Request reg;
  std::vector<std::string> invitees;
  if (!group) {
    reg.mutable_call_register()->set_kind(wire::CALL_DIRECT);
    reg.mutable_call_register()->add_peers(conv);
    invitees = {conv};
  } else {
    const auto& members = g->members;
    const bool member = members && std::find(members->begin(), members->end(), self_.Username) != members->end();
    if (!g->active || !member) return errorf("%w: not a member of this group", Error(base::ErrForbidden));
    if (auto running = cr_->groupCalls.find(conv); running != cr_->groupCalls.end()) {
      auto e = cr_->calls.find(running->second);
      return joinCall(ctx, running->second, e == cr_->calls.end() ? nullptr : e->second);
    }
    reg.mutable_call_register()->set_kind(wire::CALL_GROUP);
    reg.mutable_call_register()->set_group_id(conv);
    for (const auto& m : *members) {
      if (m != self_.Username) invitees.push_back(m);
    }
  }
  uint8_t r[16];
  random_(r);
  const std::string id = uuidV4(r);
  reg.mutable_call_register()->set_call_id(id);
  if (auto resp = call(ctx, reg); !resp) return resp.error();

  auto e = std::make_shared<CallEntry>();
  e->s = CallSession::New(id, conv, group, self_.Username, self_.Device.ID, true, apipb::CALL_CONNECTING);
  cr_->calls[id] = e;
  if (Error m = startMedia(ctx, e)) {
    endCall(ctx, e, "failed", false);
    return m;
  }
  if (group) cr_->groupCalls[conv] = id;
  content::CallSignal invite;
  invite.set_call_id(id);
  invite.mutable_invite()->set_kind(group ? wire::CALL_GROUP : wire::CALL_DIRECT);
  if (group) invite.mutable_invite()->set_group_id(conv);
  if (Error s = sendCallFanout(ctx, invitees, invite)) {
    endCall(ctx, e, "failed", true);
    return s;
  }
  if (!group) armRing(e);
  emit(evCallState(e->s.Info()));
  return e->s.Info();
}

Result<apipb::CallInfo> Engine::AcceptCall(const Context& ctx, std::string_view callId) {
  callsInit();
  const std::string id(callId);
  auto it = cr_->calls.find(id);
  return joinCall(ctx, id, it == cr_->calls.end() ? nullptr : it->second);
}

Result<apipb::CallInfo> Engine::joinCall(const Context& ctx, const std::string& callId, std::shared_ptr<CallEntry> e) {
  if (auto live = liveCall()) {
    if (live->s.ID == callId) return live->s.Info();
    return anotherCall();
  }
  if (!e) {
    auto announced = std::find_if(cr_->groupCalls.begin(), cr_->groupCalls.end(),
                                  [&](const auto& kv) { return kv.second == callId; });
    if (announced == cr_->groupCalls.end()) return unknownCall();
    e = std::make_shared<CallEntry>();
    e->s = CallSession::New(callId, announced->first, true, "", "", false, apipb::CALL_CONNECTING);
    cr_->calls[callId] = e;
  } else if (e->s.State != apipb::CALL_RINGING) {
    return notRinging();
  }
  stopRing(*e);
  e->s.State = apipb::CALL_CONNECTING;
  if (Error err = startMedia(ctx, e)) {
    endCall(ctx, e, "failed", false);
    return err;
  }
  CallSession& s = e->s;
  if (!s.Group && !s.CallerDevice.empty()) {
    content::CallSignal accept;
    accept.set_call_id(s.ID);
    accept.mutable_accept();
    (void)sendCallSingle(ctx, s.Caller, s.CallerDevice, accept);
  }
  sendHandled(ctx, s.ID, true);
  emit(evCallState(s.Info()));
  return s.Info();
}

Error Engine::RejectCall(const Context& ctx, std::string_view callId) {
  callsInit();
  auto it = cr_->calls.find(std::string(callId));
  if (it == cr_->calls.end()) return unknownCall();
  auto e = it->second;
  if (e->s.State != apipb::CALL_RINGING) return notRinging();
  if (!e->s.Group && !e->s.CallerDevice.empty()) {
    content::CallSignal reject;
    reject.set_call_id(e->s.ID);
    reject.mutable_reject();
    (void)sendCallSingle(ctx, e->s.Caller, e->s.CallerDevice, reject);
  }
  sendHandled(ctx, e->s.ID, false);
  endCall(ctx, e, "rejected", false);
  return Error();
}

Error Engine::Hangup(const Context& ctx, std::string_view callId) {
  callsInit();
  auto it = cr_->calls.find(std::string(callId));
  if (it == cr_->calls.end()) return unknownCall();
  if (it->second->s.State == apipb::CALL_RINGING) return RejectCall(ctx, callId);
  auto e = it->second;
  hangupCall(ctx, e, "hangup");
  return Error();
}

Result<apipb::CallInfo> Engine::SetMute(const Context&, std::string_view callId, bool muted) {
  callsInit();
  auto it = cr_->calls.find(std::string(callId));
  if (it == cr_->calls.end()) return unknownCall();
  CallSession& s = it->second->s;
  s.Muted = muted;
  if (s.Media) s.Media->SetMuted(muted);
  return s.Info();
}

Result<apipb::CallStatsResult> Engine::CallStats(const Context&, std::string_view callId) {
  callsInit();
  auto it = cr_->calls.find(std::string(callId));
  if (it == cr_->calls.end() || !it->second->s.Media) return unknownCall();
  const CallSession& s = it->second->s;
  const call::MediaStats st = s.Media->Stats();
  apipb::CallStatsResult out;
  out.set_my_index(st.Index);
  out.set_my_generation(st.SendGeneration);
  for (const auto& p : s.Parts) {
    auto* ps = out.add_peers();
    ps->set_username(p.User);
    ps->set_index(p.Index);
    if (auto found = st.Peers.find(p.Index); found != st.Peers.end()) {
      ps->set_generation(found->second.Generation);
      ps->set_frames_decoded(found->second.Decoded);
      ps->set_frames_failed(found->second.Failed);
    }
  }
  return out;
}

Error Engine::HangupAll(const Context& ctx) {
  callsInit();
  Context limited = ctx.withTimeout(kHangupAllLimit);
  std::vector<std::shared_ptr<CallEntry>> snapshot;
  for (const auto& [id, e] : cr_->calls) snapshot.push_back(e);
  for (const auto& e : snapshot) {
    if (e->s.Ended()) continue;
    if (e->s.Live()) {
      hangupCall(limited, e, "hangup");
    } else {
      // Only this device stops: a ringing call goes on ringing on the account's other devices, where it can
      // still be taken, so neither the caller nor they are told anything.
      endCall(limited, e, "locked", false);
    }
  }
  limited.cancel();
  return Error();
}

}  // namespace quorl::engine
