// The call registry inside the engine: how calls end, the ring timer, the signals between devices, and the
// engine's hooks (reconnection, room pushes, group changes, teardown). Engine thread only; see calls.h.

#include <algorithm>

#include "core/base/scope.h"
#include "core/call/relay.h"
#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/transport/auth.h"
#include "proto/fields.h"

namespace quorl::engine {

using base::errorf;

namespace {

inline constexpr base::Sentinel ErrEmptyOffer{"call: empty sfu offer"};
// An offer that names no address of the unit can never connect; without this the call would wait in
// "connecting" until someone hangs up.
inline constexpr base::Sentinel ErrOfferWithoutCandidates{"call: sfu offer has no candidates"};

apipb::Event evCallState(const apipb::CallInfo& info, std::string reason) {
  apipb::Event ev;
  *ev.mutable_call_state()->mutable_call() = info;
  ev.mutable_call_state()->set_reason(std::move(reason));
  return ev;
}

bool listed(const std::optional<std::vector<std::string>>& members, std::string_view user) {
  return members && std::find(members->begin(), members->end(), user) != members->end();
}

}  // namespace

std::string errKind(const base::Error& err) {
  if (err.is(transport::ErrServer)) {
    auto code = transport::serverCode(err);
    return code ? transport::codeName(*code) : std::string("other");
  }
  if (err.is(transport::ErrNetwork) || err.is(base::ErrDeadlineExceeded) || err.is(base::ErrCanceled)) {
    return "network";
  }
  return "other";
}

// ---- registry ----

void Engine::callsInit() { cr_->inited = true; }

void Engine::spawn(std::function<void()> fn) {
  if (spawn_) {
    spawn_(std::move(fn));
    return;
  }
  std::vector<Task> done;
  base::MutexLock lk(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      done.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                          fn();
                          finished->store(true);
                        }),
                        finished});
  lk.unlock();
  for (auto& t : done) t.thread.join();  // each has returned already
}

std::chrono::milliseconds Engine::ringTimeout() const {
  return callRingTimeout_.count() > 0 ? callRingTimeout_ : std::chrono::milliseconds(kDefaultRingTimeout);
}

std::shared_ptr<CallEntry> Engine::liveCall() const {
  for (const auto& [id, e] : cr_->calls) {
    if (e->s.Live()) return e;
  }
  return nullptr;
}

void Engine::stopRing(CallEntry& e) {
  if (e.timer) timers_->cancel(*e.timer);
  e.timer.reset();
}

void Engine::armRing(const std::shared_ptr<CallEntry>& e) {
  stopRing(*e);
  std::weak_ptr<CallEntry> weak = e;
  e->timer = timers_->after(ringTimeout(), [this, weak] {
    enqueue([this, weak](const Context& ctx) {
      auto entry = weak.lock();
      if (!entry) return;
      auto it = cr_->calls.find(entry->s.ID);
      if (it == cr_->calls.end() || it->second != entry) return;
      entry->timer.reset();
      onRingTimeout(ctx, entry);
    });
  });
}

void Engine::onRingTimeout(const Context& ctx, const std::shared_ptr<CallEntry>& e) {
  CallSession& s = e->s;
  if (s.State == apipb::CALL_RINGING) {
    endCall(ctx, e, "missed", false);
  } else if (s.Outgoing && !s.Group && !s.Accepted && !s.Ended()) {
    hangupCall(ctx, e, "missed");
  }
}

void Engine::endCall(const Context& ctx, const std::shared_ptr<CallEntry>& e, const std::string& reason, bool leave) {
  CallSession& s = e->s;
  if (s.Ended()) return;
  stopRing(*e);
  const bool wasJoined = s.Joined;
  if (s.Group && s.Joined && s.Parts.empty()) {
    auto g = cr_->groupCalls.find(s.ConvID);
    if (g != cr_->groupCalls.end() && g->second == s.ID) cr_->groupCalls.erase(g);
  }
  s.State = apipb::CALL_ENDED;
  auto it = cr_->calls.find(s.ID);
  if (it != cr_->calls.end() && it->second == e) cr_->calls.erase(it);
  if (s.Media) {
    if (auto ep = s.Media->endpoint()) audio_->Detach(ep);
    s.Media->Close();
  }
  dropPending(s.ID);
  if (leave && wasJoined) {
    wire::Request req;
    req.mutable_call_leave()->set_call_id(s.ID);
    if (auto r = call(ctx, req); !r) log_.debug("call: leave failed", {{"kind", errKind(r.error())}});
    if (s.Group && s.Parts.empty() && s.MyIndex >= 0 && reason != "removed") notifyGroupCallEnded(ctx, s);
  }
  emit(evCallState(s.Info(), reason));
}

void Engine::hangupCall(const Context& ctx, const std::shared_ptr<CallEntry>& e, const std::string& reason) {
  CallSession& s = e->s;
  if (s.Group) {
    content::CallSignal leave;
    leave.set_call_id(s.ID);
    leave.mutable_leave();
    for (const auto& p : s.Parts) (void)sendCallSingle(ctx, p.User, p.Device, leave);
  } else {
    content::CallSignal sig;
    sig.set_call_id(s.ID);
    sig.mutable_hangup()->set_reason(reason);
    (void)sendCallFanout(ctx, {s.ConvID}, sig);
  }
  endCall(ctx, e, reason, true);
}

void Engine::notifyGroupCallEnded(const Context& ctx, const CallSession& s) {
  auto g = storedGroup(ctx, s.ConvID);
  if (!g) return;
  std::vector<std::string> others;
  if (g->members) {
    for (const auto& m : *g->members) {
      if (m != self_.Username) others.push_back(m);
    }
  }
  content::CallSignal sig;
  sig.set_call_id(s.ID);
  sig.mutable_hangup()->set_reason("ended");
  (void)sendCallFanout(ctx, others, sig);
}

void Engine::endAllCalls(const Context& ctx, const std::string& reason) {
  callsInit();
  std::vector<std::shared_ptr<CallEntry>> all;
  for (const auto& [id, e] : cr_->calls) all.push_back(e);
  for (const auto& e : all) endCall(ctx, e, reason, false);
  cr_->groupCalls.clear();
}

void Engine::closeCalls() {
  for (auto& [id, e] : cr_->calls) {
    stopRing(*e);
    if (e->s.Media) {
      if (auto ep = e->s.Media->endpoint()) audio_->Detach(ep);
      e->s.Media->Close();
    }
  }
  cr_->calls.clear();
  cr_->groupCalls.clear();
  cr_->pending.clear();  // each key wipes itself as it goes
}

// ---- signals ----

Result<base::SecretBytes> Engine::callContent(const content::CallSignal& sig) {
  content::Content c;
  *c.mutable_call() = sig;
  c.set_sent_ts(nowMs());
  auto wipe = base::ScopeExit([&] { protofields::wipeMessage(c); });
  base::SecretBytes out(c.ByteSizeLong());
  if (!c.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return errorf("%w: call signal does not serialise", Error(base::ErrInvalidArgument));
  }
  return out;
}

Error Engine::sendCallFanout(const Context& ctx, const std::vector<std::string>& recipients,
                             const content::CallSignal& sig) {
  auto bytes = callContent(sig);
  if (!bytes) return bytes.error();
  Error err = sendFanout(ctx, newMsgID(), recipients, bytes->span());
  if (err) log_.info("call: signal fanout failed", {{"kind", errKind(err)}});
  return err;
}

Error Engine::sendCallSingle(const Context& ctx, const std::string& user, const std::string& device,
                             const content::CallSignal& sig) {
  auto bytes = callContent(sig);
  if (!bytes) return bytes.error();
  Error err = sendSingle(ctx, newMsgID(), user, device, bytes->span());
  if (err) log_.info("call: signal send failed", {{"kind", errKind(err)}});
  return err;
}

void Engine::sendHandled(const Context& ctx, const std::string& callId, bool accepted) {
  content::CallSignal sig;
  sig.set_call_id(callId);
  sig.mutable_handled()->set_accepted(accepted);
  (void)sendCallFanout(ctx, {}, sig);
}

// Drives the call state machine; the caller wipes the signal's media key afterwards.
void Engine::onCallSignal(const Context& ctx, const wire::Envelope& env, int64_t sentTs,
                          const content::CallSignal& sig) {
  callsInit();
  const std::string& id = sig.call_id();
  if (!parseUUID(id)) return;
  const bool own = env.from_user() == self_.Username;
  std::shared_ptr<CallEntry> e;
  if (auto it = cr_->calls.find(id); it != cr_->calls.end()) e = it->second;
  switch (sig.body_case()) {
    case content::CallSignal::kMediaKey:
      onMediaKey(ctx, env, id, sig.media_key());
      break;
    case content::CallSignal::kInvite:
      onInvite(ctx, env, sentTs, id, sig.invite());
      break;
    case content::CallSignal::kHandled:
      if (e && own && e->s.State == apipb::CALL_RINGING) {
        endCall(ctx, e, sig.handled().accepted() ? "answered_elsewhere" : "rejected", false);
      }
      break;
    case content::CallSignal::kReject:
      if (e && e->s.Outgoing && !e->s.Group && env.from_user() == e->s.ConvID && !e->s.Accepted) {
        endCall(ctx, e, "rejected", true);
      }
      break;
    case content::CallSignal::kAccept:
      if (e && e->s.Outgoing && !e->s.Group && env.from_user() == e->s.ConvID) {
        e->s.Accepted = true;
        stopRing(*e);
      }
      break;
    case content::CallSignal::kHangup: {
      const std::string& reason = sig.hangup().reason();
      if (reason == "ended") {
        onGroupCallEnded(ctx, env, id, e);
      } else if (e && !e->s.Group && env.from_user() == e->s.ConvID) {
        const bool kept = reason == "hangup" || reason == "missed" || reason == "busy";
        endCall(ctx, e, kept ? reason : "hangup", true);
      }
      break;
    }
    default:  // leave, or no body: room changes come from the server
      break;
  }
}

void Engine::onInvite(const Context& ctx, const wire::Envelope& env, int64_t sentMs, const std::string& callId,
                      const content::CallInvite& inv) {
  if (cr_->calls.count(callId)) return;
  const int64_t at = env.server_ts() != 0 ? static_cast<int64_t>(env.server_ts()) : sentMs;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ringTimeout() + kInviteGrace);
  const bool stale = nowMs() - at > limit.count();
  const bool own = env.from_user() == self_.Username;
  std::string conv;
  bool group = false;
  if (inv.kind() == wire::CALL_DIRECT) {
    if (own) return;
    conv = env.from_user();
  } else if (inv.kind() == wire::CALL_GROUP) {
    auto g = storedGroup(ctx, inv.group_id());
    if (!g || !g->active || !listed(g->members, env.from_user()) || !listed(g->members, self_.Username)) {
      return;
    }
    if (!stale) cr_->groupCalls[inv.group_id()] = callId;
    if (own) return;  // the own other devices learn of the call and do not ring
    conv = inv.group_id();
    group = true;
  } else {
    return;
  }
  if (stale) return;
  const bool busy = std::any_of(cr_->calls.begin(), cr_->calls.end(), [](const auto& kv) {
    return kv.second->s.Live() || kv.second->s.State == apipb::CALL_RINGING;
  });
  if (busy) {
    if (!group) replyBusy(ctx, env.from_user(), env.from_device(), callId);
    return;
  }
  auto e = std::make_shared<CallEntry>();
  e->s = CallSession::New(callId, conv, group, env.from_user(), env.from_device(), false, apipb::CALL_RINGING);
  cr_->calls[callId] = e;
  armRing(e);
  apipb::Event ev;
  *ev.mutable_incoming_call()->mutable_call() = e->s.Info();
  emit(std::move(ev));
}

// At once, beside the outbox: a reply that waited behind an upload would come after the caller gave up. Nor does
// the engine thread wait for the server's answer: every delivery and command behind the invite would wait too.
void Engine::replyBusy(const Context& ctx, const std::string& user, const std::string& device,
                       const std::string& callId) {
  auto& replies = cr_->busyReplies;
  if (std::any_of(replies.begin(), replies.end(), [&](const auto& r) { return r.callID == callId; })) return;
  const auto at = clock_->now();
  const auto recent =
      std::count_if(replies.begin(), replies.end(), [&](const auto& r) { return at - r.at < kBusyInterval; });
  if (static_cast<size_t>(recent) >= kBusyReplies) {
    if (!cr_->busyBoundLogged) {
      log_.info("call: busy replies at their bound; invites go unanswered", {{"kind", "other"}});
      cr_->busyBoundLogged = true;
    }
    return;
  }
  replies.push_back({callId, at});
  if (replies.size() > kBusyRemembered) replies.pop_front();
  cr_->busyBoundLogged = false;
  // This reply passes by the outbox, so it asks the outbox's own question: under "only send to verified
  // identities" an unverified user is told nothing.
  if (Error refused = tx(ctx, [&](store::Tx& t) { return requireVerified(t, user); })) {
    log_.info("call: signal send failed", {{"kind", errKind(refused)}});
    return;
  }
  content::CallSignal busy;
  busy.set_call_id(callId);
  busy.mutable_hangup()->set_reason("busy");
  auto bytes = callContent(busy);
  if (!bytes) return;
  // The invite came over a session with that device, so sealing the reply asks the server nothing.
  auto req = prepareSingle(ctx, newMsgID(), user, device, bytes->span());
  if (!req) {
    log_.info("call: signal send failed", {{"kind", errKind(req.error())}});
    return;
  }
  std::vector<wire::Request> reqs;
  reqs.push_back(std::move(*req));
  sendPrepared(std::move(reqs), "call: signal send failed");
}

void Engine::onGroupCallEnded(const Context& ctx, const wire::Envelope& env, const std::string& callId,
                              const std::shared_ptr<CallEntry>& e) {
  std::string groupId;
  if (e) {
    if (!e->s.Group || e->s.Live()) return;
    groupId = e->s.ConvID;
  } else {
    for (const auto& [gid, cid] : cr_->groupCalls) {
      if (cid == callId) groupId = gid;
    }
    if (groupId.empty()) return;
  }
  auto g = storedGroup(ctx, groupId);
  if (!g || !listed(g->members, env.from_user())) return;
  bool forgot = false;
  if (auto it = cr_->groupCalls.find(groupId); it != cr_->groupCalls.end() && it->second == callId) {
    cr_->groupCalls.erase(it);
    forgot = true;
  }
  if (e) {
    endCall(ctx, e, "ended", false);
  } else if (forgot) {
    apipb::CallInfo info;
    info.set_call_id(callId);
    info.set_conv_id(groupId);
    info.set_group(true);
    info.set_state(apipb::CALL_ENDED);
    emit(evCallState(info, "ended"));
  }
}

// ---- media and rooms ----

Error Engine::startMedia(const Context& ctx, const std::shared_ptr<CallEntry>& e) {
  CallSession& s = e->s;
  std::optional<netx::Proxy> proxy;
  if (mediaProxy_) proxy = mediaProxy_();
  // The media reports a failed connection from its own thread; the job checks that it is still this call's.
  auto self = std::make_shared<std::weak_ptr<CallMedia>>();
  call::MediaConfig cfg;
  cfg.RatchetInterval = callRatchetInterval_;
  cfg.Logger = log_;
  cfg.Proxy = std::move(proxy);
  cfg.Clock = clock_;
  cfg.OnFailed = [this, id = s.ID, self] {
    enqueue([this, id, self](const Context& jc) {
      auto media = self->lock();
      auto it = cr_->calls.find(id);
      if (!media || it == cr_->calls.end() || it->second->s.Media != media) return;
      log_.info("call: media connection failed");
      auto entry = it->second;
      hangupCall(jc, entry, "failed");
    });
  };
  auto media = newMedia_(std::move(cfg));
  if (!media) return media.error();
  *self = *media;
  (*media)->SetMuted(s.Muted);
  s.Media = *media;
  s.Joined = true;
  if (auto ep = s.Media->endpoint()) audio_->Attach(ep);
  Context runCtx = runCtx_ ? *runCtx_ : ctx;
  spawn([this, runCtx, id = s.ID, m = s.Media] { negotiate(runCtx, id, m); });
  return Error();
}

void Engine::negotiate(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media) {
  Error err = [&]() -> Error {
    wire::Request join;
    join.mutable_call_join()->set_call_id(callId);
    auto resp = call(ctx, join);
    if (!resp) return resp.error();
    if (!resp->has_sfu_offer() || resp->sfu_offer().sdp().empty()) return Error(ErrEmptyOffer);
    Context limited = ctx.withTimeout(kAnswerLimit);
    auto answer = media->Answer(limited, resp->sfu_offer().sdp());
    limited.cancel();
    if (!answer) return answer.error();  // in proxy mode, an offer without passive TCP candidates ends here
    if (resp->sfu_offer().sdp().find("a=candidate:") == std::string::npos) return Error(ErrOfferWithoutCandidates);
    wire::Request ans;
    ans.mutable_sfu_answer()->set_call_id(callId);
    ans.mutable_sfu_answer()->set_sdp(*answer);
    return call(ctx, ans).error();
  }();
  enqueue([this, callId, media, err](const Context& jc) { onNegotiated(jc, callId, media, err); });
}

void Engine::onNegotiated(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media,
                          const Error& err) {
  auto it = cr_->calls.find(callId);
  if (it == cr_->calls.end() || it->second->s.Media != media) {
    if (it == cr_->calls.end() && !err) {
      // The call ended while the join was on its way: the room just joined is left again.
      wire::Request req;
      req.mutable_call_leave()->set_call_id(callId);
      (void)call(ctx, req);
    }
    return;
  }
  if (!err) return;
  auto e = it->second;
  log_.info("call: join failed", {{"kind", errKind(err)}});
  if (err.is(call::ErrProxyNeedsICETCP)) emitError(apipb::API_NETWORK, "proxy mode needs ICE-TCP on the SFU");
  if (transport::IsCode(err, wire::ERR_BAD_REQUEST)) {
    endCall(ctx, e, "in_call_elsewhere", true);
    return;
  }
  if (e->s.Group && transport::IsCode(err, wire::ERR_NOT_FOUND)) {
    auto g = cr_->groupCalls.find(e->s.ConvID);
    if (g != cr_->groupCalls.end() && g->second == callId) cr_->groupCalls.erase(g);
  }
  hangupCall(ctx, e, "failed");
}

void Engine::onCallRoom(const Context& ctx, const wire::CallRoomChanged& room) {
  callsInit();
  auto it = cr_->calls.find(room.call_id());
  if (it == cr_->calls.end() || !it->second->s.Live()) return;
  auto e = it->second;
  if (!e->s.AcceptVersion(room.version())) return;
  e->room = room;
  applyRoom(ctx, e);
}

std::function<bool(const std::string&)> Engine::callAllowed(const Context& ctx, const CallSession& s) {
  if (!s.Group) return [peer = s.ConvID](const std::string& u) { return u == peer; };
  auto g = storedGroup(ctx, s.ConvID);
  if (!g) {
    log_.warn("call: load group for room check failed", {{"kind", errKind(g.error())}});
    return [](const std::string&) { return false; };
  }
  return [members = g->members](const std::string& u) { return listed(members, u); };
}

void Engine::applyRoom(const Context& ctx, const std::shared_ptr<CallEntry>& e) {
  CallSession& s = e->s;
  std::vector<Participant> listedParts;
  for (const auto& p : e->room->participants()) {
    if (p.index() > 255) continue;
    listedParts.push_back({p.username(), p.device_id(), static_cast<uint8_t>(p.index())});
  }
  auto [kept, rejected] = FilterRoom(listedParts, self_.Username, self_.Device.ID, callAllowed(ctx, s));
  for (const auto& r : rejected) {
    if (s.WarnedUnauthorized || s.Evicted.count(r.User)) continue;
    s.WarnedUnauthorized = true;
    log_.warn("call: unauthorized participant in room list ignored");
    emitError(apipb::API_CALL_UNAUTHORIZED, "unauthorized call participant ignored");
    break;
  }
  const int before = s.MyIndex;
  RoomChange ch = s.ApplyRoom(kept, self_.Username, self_.Device.ID);
  if (!ch.present) {
    if (before >= 0) hangupCall(ctx, e, "failed");
    return;
  }
  if (s.Media) {
    for (const auto& p : ch.gone) s.Media->RemovePeer(p.Index);
  }
  if (s.Outgoing && !s.Group && !s.Parts.empty() && !s.Accepted) {
    s.Accepted = true;
    stopRing(*e);
  }
  if (s.PeerGone()) {
    endCall(ctx, e, "hangup", true);
    return;
  }
  if (ch.partsChanged) {
    apipb::Event ev;
    *ev.mutable_call_participants()->mutable_call() = s.Info();
    emit(std::move(ev));
  }
  if (ch.stateChanged) emit(evCallState(s.Info(), ""));
  applyPending(s);
  if (s.Media && (!s.Media->SendGeneration().second || ch.partsChanged || ch.indexChanged)) rotateKey(ctx, e);
}

// ---- hooks of the engine ----

void Engine::callsOnConnected(const Context& ctx) {
  callsInit();
  std::vector<std::shared_ptr<CallEntry>> snapshot;
  for (const auto& [id, e] : cr_->calls) snapshot.push_back(e);
  for (const auto& e : snapshot) {
    if (e->s.Live()) hangupCall(ctx, e, "failed");  // an ended one is no longer live
  }
}

void Engine::callsOnGroup(const Context& ctx, const apipb::GroupInfo& group) {
  callsInit();
  const std::string& gid = group.group_id();
  const bool member =
      std::find(group.members().begin(), group.members().end(), self_.Username) != group.members().end();
  std::vector<std::shared_ptr<CallEntry>> ofGroup;
  for (const auto& [id, e] : cr_->calls) {
    if (e->s.Group && e->s.ConvID == gid) ofGroup.push_back(e);
  }
  if (!group.active() || !member) {
    cr_->groupCalls.erase(gid);
    for (const auto& e : ofGroup) endCall(ctx, e, "removed", true);
    return;
  }
  for (const auto& e : ofGroup) {
    if (!e->s.Live() || !e->room) continue;
    for (const auto& p : e->s.Parts) {
      if (std::find(group.members().begin(), group.members().end(), p.User) == group.members().end()) {
        e->s.Evicted.insert(p.User);
      }
    }
    applyRoom(ctx, e);
  }
}

}  // namespace quorl::engine
