// Media keys of calls: the own send key rotated when the room changes and sent to every participant device
// pairwise, and received keys held for a short while until the room names their sender. Every copy of a key
// is wiped when it goes (SecretBytes), on every way out.

#include <algorithm>

#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

void Engine::rotateKey(const Context& ctx, const std::shared_ptr<CallEntry>& e) {
  CallSession& s = e->s;
  if (!s.Media || s.MyIndex < 0) return;
  auto key = s.Media->Rotate(static_cast<uint8_t>(s.MyIndex));
  if (!key) {
    log_.warn("call: rotate media key failed", {{"err", key.error()}});
    return;
  }
  std::vector<Target> targets;
  for (const auto& p : s.Parts) targets.push_back({p.User, p.Device});
  distributeKey(ctx, s.ID, s.Media, static_cast<uint8_t>(s.MyIndex), key->generation, key->key.span(), targets);
}

void Engine::distributeKey(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media,
                           uint8_t index, uint16_t generation, std::span<const uint8_t> key,
                           const std::vector<Target>& targets) {
  std::vector<Target> ready, noRecord, noSession;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    for (const auto& tg : targets) {
      auto rec = t.peerDevice(tg.user, tg.dev);
      if (!rec && !rec.error().is(store::ErrNotFound)) return rec.error();
      auto sessions = t.sessions(tg.user, tg.dev);
      if (!sessions) return sessions.error();
      if (!rec) noRecord.push_back(tg);
      if (sessions->empty()) noSession.push_back(tg);
      if (rec && !sessions->empty()) ready.push_back(tg);
    }
    return Error();
  });
  if (err) {
    log_.info("call: media key prepare failed", {{"kind", errKind(err)}});
    return;
  }
  sendPrepared(buildKeyReqs(ctx, callId, index, generation, nullptr, key, ready), "call: media key send failed");

  std::vector<Target> deferred = noRecord;
  for (const auto& tg : noSession) {
    if (std::find(deferred.begin(), deferred.end(), tg) == deferred.end()) deferred.push_back(tg);
  }
  if (deferred.empty()) return;
  std::vector<std::string> users;
  for (const auto& tg : noRecord) users.push_back(tg.user);
  users = uniqueSorted(std::move(users));
  auto copy = std::make_shared<base::SecretBytes>(key);
  Context runCtx = runCtx_ ? *runCtx_ : ctx;
  spawn([this, runCtx, callId, media, index, generation, copy, users, noSession, deferred] {
    std::optional<wire::Response> devices;
    if (!users.empty()) {
      wire::Request req;
      for (const auto& u : users) req.mutable_get_devices()->add_usernames(u);
      auto resp = call(runCtx, req);
      if (resp) {
        devices = std::move(*resp);
      } else {
        log_.info("call: media key device lookup failed", {{"kind", errKind(resp.error())}});
      }
    }
    std::map<Target, wire::Response> bundles;
    for (const auto& tg : noSession) {
      wire::Request req;
      req.mutable_get_bundle()->set_username(tg.user);
      req.mutable_get_bundle()->set_device_id(tg.dev);
      auto resp = call(runCtx, req);
      if (resp) {
        bundles[tg] = std::move(*resp);
      } else {
        log_.info("call: media key bundle fetch failed", {{"kind", errKind(resp.error())}});
      }
    }
    enqueue([this, callId, media, index, generation, copy, users, devices = std::move(devices),
             bundles = std::move(bundles), deferred](const Context& ctx) {
      // The key copy goes with the last holder of this job, run or dropped.
      auto it = cr_->calls.find(callId);
      if (it == cr_->calls.end() || it->second->s.Media != media || !it->second->s.Live()) return;
      auto [gen, has] = media->SendGeneration();
      if (!has || gen != generation) return;  // a newer rotation made this distribution moot
      if (devices) {
        if (auto r = applyDevices(ctx, users, *devices); !r) {
          log_.info("call: media key device lookup failed", {{"kind", errKind(r.error())}});
        }
      }
      std::vector<Target> list;
      std::map<Target, Bundle> accepted;
      for (const auto& tg : deferred) {
        if (!it->second->s.participant(tg.user, tg.dev)) continue;
        if (auto b = bundles.find(tg); b != bundles.end()) {
          auto bundle = applyBundle(ctx, tg.user, tg.dev, b->second);
          if (!bundle) {
            log_.info("call: media key bundle rejected", {{"kind", errKind(bundle.error())}});
            continue;
          }
          accepted.emplace(tg, std::move(*bundle));
        }
        list.push_back(tg);
      }
      sendPrepared(buildKeyReqs(ctx, callId, index, generation, &accepted, copy->span(), list),
                   "call: media key send failed");
    });
  });
}

std::vector<wire::Request> Engine::buildKeyReqs(const Context& ctx, const std::string& callId, uint8_t index,
                                                uint16_t generation, const std::map<Target, Bundle>* bundles,
                                                std::span<const uint8_t> key, const std::vector<Target>& targets) {
  std::vector<wire::Request> out;
  for (const auto& tg : targets) {
    bool known = false;
    Error err = tx(ctx, [&](store::Tx& t) -> Error {
      auto rec = t.peerDevice(tg.user, tg.dev);
      if (!rec) return rec.error();
      known = true;
      return Error();
    });
    if (err || !known) continue;
    content::CallSignal sig;
    sig.set_call_id(callId);
    auto* mk = sig.mutable_media_key();
    mk->set_index(index);
    mk->set_generation(generation);
    mk->set_key(str(key));
    auto bytes = callContent(sig);
    base::secureZero(*mk->mutable_key());
    if (!bytes) continue;
    const Bundle* bundle = nullptr;
    if (bundles) {
      if (auto b = bundles->find(tg); b != bundles->end()) bundle = &b->second;
    }
    auto req = buildSingle(ctx, newMsgID(), tg.user, tg.dev, bundle, bytes->span());
    if (!req) {
      log_.info("call: media key encrypt failed", {{"kind", errKind(req.error())}});
      continue;
    }
    out.push_back(std::move(*req));
  }
  return out;
}

void Engine::sendPrepared(std::vector<wire::Request> reqs, std::string_view failed) {
  if (reqs.empty()) return;
  Context runCtx = runCtx_ ? *runCtx_ : Context::background();
  spawn([this, runCtx, reqs = std::move(reqs), failed] {
    for (const auto& r : reqs) {
      if (auto resp = call(runCtx, r); !resp) log_.info(failed, {{"kind", errKind(resp.error())}});
    }
  });
}

void Engine::onMediaKey(const Context& ctx, const wire::Envelope& env, const std::string& callId,
                        const content::MediaKey& mk) {
  if (env.from_user() == self_.Username) return;
  auto it = cr_->calls.find(callId);
  if (it == cr_->calls.end() || !it->second->s.Live()) return;
  if (mk.index() > 255 || mk.generation() > 65535 || mk.key().size() != call::kMediaKeySize) return;
  // Only someone who may be in the call gets a place in the queue, and each sender device only its own share:
  // nobody else's keys can push a participant's key out before its room arrives.
  if (!callAllowed(ctx, it->second->s)(env.from_user())) return;
  PendingMediaKey p;
  p.callID = callId;
  p.user = env.from_user();
  p.dev = env.from_device();
  p.index = static_cast<uint8_t>(mk.index());
  p.generation = static_cast<uint16_t>(mk.generation());
  p.key = base::SecretBytes(bytes(mk.key()));
  p.expires = clock_->now() + kPendingKeyLifetime;
  auto& q = cr_->pending;
  auto fromSender = [&](const PendingMediaKey& k) { return k.user == p.user && k.dev == p.dev; };
  if (static_cast<size_t>(std::count_if(q.begin(), q.end(), fromSender)) >= kMaxPendingKeys) {
    q.erase(std::find_if(q.begin(), q.end(), fromSender));  // the sender's oldest; it wipes itself
  }
  q.push_back(std::move(p));
  applyPending(it->second->s);
}

void Engine::applyPending(CallSession& s) {
  const auto now = clock_->now();
  auto& q = cr_->pending;
  for (auto it = q.begin(); it != q.end();) {
    // A key is installable for ten seconds only: an expired one is wiped unused even when its sender has
    // just appeared.
    if (it->expires < now) {
      it = q.erase(it);
      continue;
    }
    if (it->callID == s.ID && s.Media) {
      if (const Participant* p = s.participant(it->user, it->dev)) {
        if (p->Index == it->index) {
          if (Error err = s.Media->InstallKey(it->index, it->generation, it->key.span())) {
            log_.debug("call: install media key failed", {{"err", err}});
          }
        }
        it = q.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void Engine::dropPending(const std::string& callId) {
  std::erase_if(cr_->pending, [&](const PendingMediaKey& p) { return p.callID == callId; });
}

}  // namespace quorl::engine
