// Incoming envelopes: each one counts exactly once. In one transaction it is marked seen, decrypted, checked
// and applied; only after the commit is it acknowledged and are its events emitted. An envelope that cannot be
// handled now waits in memory, unacknowledged; a group message whose sender key has not come waits for it in
// the store, acknowledged; one that can never be decrypted becomes a placeholder message and resets the
// session with its sender device.

#include <algorithm>
#include <set>

#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/group/senderkey.h"
#include "proto/fields.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;
using base::SecretBytes;

namespace {

std::string seenKey(const wire::Envelope& env) { return env.from_user() + ":" + env.msg_id(); }

// The sealed bytes as seen, apart from the id the server hands them under. A username holds neither ":" nor
// "#", so these keys never meet the id keys.
std::string sealedKey(const wire::Envelope& env) {
  return env.from_user() + "#" + base::hexEncode(cryptox::SHA256(bytes(env.ciphertext())));
}

// The sender key a group envelope needs and its step in that key's chain; none when its ciphertext is not a
// sender-key message.
struct KeyStep {
  store::SenderKeyRef key;
  uint32_t iteration = 0;
};
std::optional<KeyStep> keyStepOf(const wire::Envelope& env) {
  if (env.type() != wire::ENVELOPE_GROUP) return std::nullopt;
  content::SenderKeyMessage msg;
  if (!msg.ParseFromString(env.ciphertext())) return std::nullopt;
  return KeyStep{{env.group_id(), env.from_user(), env.from_device(), msg.key_id()}, msg.iteration()};
}

// Envelopes that may share a transaction, with ids and sender in form: pairwise ones (a prekey message that starts
// its session included: the new session, the spent one-time prekey and the message commit together) and group
// ones. Junk goes alone.
bool mayShare(const wire::Envelope& env) {
  if (!sig::ValidUsername(env.from_user()) || !sig::ValidDeviceID(env.from_device()) || !validMsgID(env.msg_id())) {
    return false;
  }
  switch (env.type()) {
    case wire::ENVELOPE_RATCHET:
    case wire::ENVELOPE_PREKEY:
      return true;
    case wire::ENVELOPE_GROUP:
      return sig::ValidGroupID(env.group_id());
    default:
      return false;
  }
}

// Content whose application is store changes and events alone (follow-ups included) may share a transaction;
// the rest (calls, history, groups, profiles, resets, device syncs) touches engine state beside the store or
// starts work of its own, and goes alone.
bool sharesTransactions(const content::Content& c) {
  switch (c.body_case()) {
    case content::Content::kText:
    case content::Content::kSticker:
    case content::Content::kAttachment:
    case content::Content::kReceipt:
    case content::Content::kReadSync:
    case content::Content::kTyping:
    case content::Content::kRevoke:
    case content::Content::BODY_NOT_SET:
      return true;
    default:
      return false;
  }
}

bool isUndecryptable(const Error& err) {
  return err.is(ErrUndecryptable) || err.is(ErrUnknownDevice) || err.is(cryptox::ErrDecryptionFailed);
}

}  // namespace

int64_t guardTime(const wire::Envelope& env, int64_t nowMs) {
  return std::min(serverTime(env, nowMs),
                  nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(kLogInClockSkew).count());
}

store::WaitShares keyWaitShares(int64_t rows, int64_t bytes, bool knownGroup) {
  auto part = [&](int64_t n, int64_t of) { return store::WaitShare{rows * n / of, bytes * n / of}; };
  store::WaitShares s;
  s.all = {rows, bytes};
  s.sender = part(1, kKeyWaitSenderShare);
  s.group = knownGroup ? part(2, kKeyWaitSenderShare) : part(1, kKeyWaitUnknownGroupShare);
  s.unknownGroups = part(1, kKeyWaitUnknownShare);
  s.reserve = {s.group.rows / static_cast<int64_t>(kMaxGroupMembers),
               s.group.bytes / static_cast<int64_t>(kMaxGroupMembers)};
  return s;
}

int64_t serverTime(const wire::Envelope& env, int64_t arrivalMs) {
  return env.server_ts() > 0 ? env.server_ts() : arrivalMs;
}

bool validMsgID(std::string_view s) {
  if (s.empty() || s.size() > kMaxMsgIDBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

std::string deviceKey(std::string_view user, std::string_view device) {
  std::string k(user);
  k += '/';
  k += device;
  return k;
}

void Engine::handleEnvelope(const Context& ctx, const wire::Envelope& env) {
  // A sender that cannot be a user's device would only make a conversation out of junk.
  if (!sig::ValidUsername(env.from_user()) || !sig::ValidDeviceID(env.from_device())) {
    log_.warn("incoming: dropped envelope with an invalid sender");
    ack({env.msg_id()});
    return;
  }
  // Ids become keys of stored rows and of the seen list: nothing outside their schema's form is kept.
  if (!validMsgID(env.msg_id()) || (env.type() == wire::ENVELOPE_GROUP && !sig::ValidGroupID(env.group_id()))) {
    log_.warn("incoming: dropped envelope with an invalid id",
              {{"msg_id_bytes", env.msg_id().size()}, {"group_id_bytes", env.group_id().size()}});
    ack({env.msg_id()});
    return;
  }
  std::optional<wire::DeviceRecord> rec;
  if (env.type() != wire::ENVELOPE_GROUP) {
    auto r = deviceRecord(ctx, env.from_user(), env.from_device());
    if (r) {
      rec = std::move(*r);
    } else if (!r.error().is(ErrUnknownDevice) && !r.error().is(store::ErrPinnedIdentityMismatch)) {
      log_.warn("incoming: sender lookup failed, will retry", {{"err", r.error()}});
      deferEnvelope(env);
      return;
    }
    // Unknown device or changed identity: decryption reports an unknown device.
  }

  Error err = change(
      ctx,
      [&](store::Tx& t, Effects& fx) -> Error {
        if (failEnvelope_) {
          if (Error e = failEnvelope_(env)) return e;
        }
        return intakeOne(t, env, rec ? &*rec : nullptr, fx, false);
      },
      [&] { ack({env.msg_id()}); });

  if (err.is(ErrMsgIDMismatch)) {
    // Rolled back entirely, the seen mark and any session advance included: the envelope is gone.
    log_.warn("incoming: dropped envelope with mismatched msg_id");
    ack({env.msg_id()});
    return;
  }
  if (err) {
    log_.warn("incoming: will retry", {{"err", err}});
    deferEnvelope(env);
  }
}

Error Engine::intakeOne(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec, Effects& fx,
                        bool batched) {
  const int64_t seenAt = guardTime(env, nowMs());
  auto fresh = t.markSeen(seenKey(env), seenAt);
  if (!fresh) return fresh.error();
  if (!*fresh) return Error();  // a repeat: acknowledged again, not applied
  // Old sealed bytes under a new id cannot open any more (their keys are spent), and must not pass for
  // a broken session: a reset would cost the messages in flight.
  auto freshBytes = t.markSeen(sealedKey(env), seenAt);
  if (!freshBytes) return freshBytes.error();
  if (!*freshBytes) {
    log_.warn("incoming: dropped replayed envelope");
    return Error();
  }
  auto revoked = t.deviceRevoked(env.from_user(), env.from_device());
  if (!revoked) return revoked.error();
  if (*revoked) return Error();

  // A group message may overtake its sender key, which travels pairwise: it waits for the key. So it does for
  // its group's state and for the state that adds its sender, which travel pairwise too, and for the server's
  // word on a pending state. The later messages of a key that others wait for wait behind them, so that the
  // key's chain opens in order.
  const std::optional<KeyStep> step = keyStepOf(env);
  GroupWait groupLacks = GroupWait::Ready;
  if (step) {
    auto lacks = groupWait(t, step->key.groupId, env.from_user());
    if (!lacks) return lacks.error();
    groupLacks = *lacks;
    auto behind = t.hasWaiting(step->key);
    if (!behind) return behind.error();
    if (*behind || groupLacks == GroupWait::NotListed || groupLacks == GroupWait::NotStored) {
      return waitForKey(t, env, step->key, step->iteration, groupLacks, fx);
    }
  }
  auto plain = decrypt(t, env, rec, group::kMaxSkip);
  if (!plain) {
    if (plain.error().is(ErrNoSenderKey) && step) {
      // Once for each key: the later messages of the key wait behind this one without a word.
      log_.info("incoming: group messages wait for their sender key", {{"from", env.from_user()}});
      return waitForKey(t, env, step->key, step->iteration, groupLacks, fx);
    }
    if (!isUndecryptable(plain.error())) return plain.error();
    // A placeholder and a reset change engine state beside the store: never inside a shared transaction. A
    // group message's placeholder is store changes alone, and handled again on its own it would walk its key's
    // chain again.
    return batched && !step ? ErrLoneEnvelope : undecryptable(t, env, fx);
  }
  return applyPlain(t, env, rec, *plain, fx, batched);
}

Error Engine::applyPlain(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec, SecretBytes& plain,
                         Effects& fx, bool batched) {
  content::Content c;
  // Every kind carries plaintext (a text, a picture, a key, a kind this version does not know): all of it is
  // zeroed on every way out, a half-parsed body's included.
  auto wipe = base::ScopeExit([&] { protofields::wipeMessage(c); });
  bool parsed = c.ParseFromArray(plain.data(), static_cast<int>(plain.size()));
  plain.clear();
  // A group message stays in a shared transaction: what it carries beyond chat is ignored, and its placeholder
  // is store changes alone; handled again on its own, it would walk its key's chain again.
  const bool group = env.type() == wire::ENVELOPE_GROUP;
  if (!parsed) return batched && !group ? ErrLoneEnvelope : undecryptable(t, env, fx);
  if (!c.msg_id().empty() && c.msg_id() != env.msg_id()) return ErrMsgIDMismatch;
  if (batched && !group && !sharesTransactions(c)) return ErrLoneEnvelope;
  return apply(t, env, rec, c, fx);
}

void Engine::takeDeliveries(const Context& ctx, uint64_t seq) {
  std::vector<wire::Envelope> envs;
  {
    base::MutexLock lk(deliveriesMu_);
    if (deliveries_.empty() || deliveries_.front().seq > seq) return;  // taken with an earlier one
    const uint64_t run = deliveries_.front().run;
    while (!deliveries_.empty() && deliveries_.front().run == run && envs.size() < kIntakeBatch) {
      envs.push_back(std::move(deliveries_.front().env));
      deliveries_.pop_front();
    }
  }
  handleEnvelopes(ctx, envs);
  noteTaken(envs.size());
}

void Engine::lookUpSenders(const Context& ctx, const std::vector<wire::Envelope>& envs) {
  std::vector<const wire::Envelope*> senders;  // one envelope of each sending device
  std::set<std::string> devices;
  for (const auto& env : envs) {
    if (env.type() == wire::ENVELOPE_GROUP || !mayShare(env)) continue;
    if (devices.insert(deviceKey(env.from_user(), env.from_device())).second) senders.push_back(&env);
  }
  if (senders.empty()) return;
  std::vector<std::string> missing;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    for (const wire::Envelope* env : senders) {
      if (std::find(missing.begin(), missing.end(), env->from_user()) != missing.end()) continue;
      auto rec = t.peerDevice(env->from_user(), env->from_device());
      if (rec) continue;
      if (!rec.error().is(store::ErrNotFound)) return rec.error();
      missing.push_back(env->from_user());
    }
    return Error();
  });
  if (err || missing.empty()) return;  // each sender is looked up on its own, as a single envelope's is
  if (auto fetched = fetchDevices(ctx, missing); !fetched) {
    log_.info("incoming: senders' devices not fetched together; each is looked up on its own",
              {{"senders", missing.size()}, {"err", fetched.error()}});
  }
}

void Engine::handleEnvelopes(const Context& ctx, const std::vector<wire::Envelope>& envs) {
  // New senders' device lists, all in one request: otherwise the first envelope of each would leave the shared
  // transaction for a request and a commit of its own.
  if (envs.size() >= 2) lookUpSenders(ctx, envs);
  size_t i = 0;
  while (i < envs.size()) {
    size_t end = i;
    while (end < envs.size() && mayShare(envs[end])) ++end;
    if (end - i >= 2) {
      i = intakeBatch(ctx, envs, i, end);
      if (i == end) continue;
    }
    handleEnvelope(ctx, envs[i]);  // one that must go alone, or a run of one
    ++i;
  }
}

size_t Engine::intakeBatch(const Context& ctx, const std::vector<wire::Envelope>& envs, size_t from, size_t to) {
  size_t stop = from;
  Error err = change(
      ctx,
      [&](store::Tx& t, Effects& fx) -> Error {
        for (stop = from; stop < to; ++stop) {
          const wire::Envelope& env = envs[stop];
          // A group message names no device record: its sender key's signature stands for the device.
          std::optional<wire::DeviceRecord> rec;
          if (env.type() != wire::ENVELOPE_GROUP) {
            auto r = t.peerDevice(env.from_user(), env.from_device());
            if (!r) {
              // Not in the list fetched before the run: looked up on its own, from the server if need be.
              if (r.error().is(store::ErrNotFound)) break;
              return r.error();
            }
            rec = std::move(*r);
          }
          // An envelope that must go alone fails its part before it collected anything, so `fx` holds only
          // what the envelopes before it collected.
          Error e = t.part([&]() -> Error {
            if (failEnvelope_) {
              if (Error fe = failEnvelope_(env)) return fe;
            }
            return intakeOne(t, env, rec ? &*rec : nullptr, fx, true);
          });
          if (e.is(ErrLoneEnvelope)) break;
          // As on its own: its part rolled back, it is acknowledged and gone.
          if (e.is(ErrMsgIDMismatch)) {
            log_.warn("incoming: dropped envelope with mismatched msg_id");
            continue;
          }
          if (e) return e;
        }
        // Nothing taken: rolled back rather than committed, which could still cost a flush.
        return stop == from ? Error(ErrLoneEnvelope) : Error();
      },
      [&] {
        std::vector<std::string> ids;
        for (size_t k = from; k < stop; ++k) ids.push_back(envs[k].msg_id());
        ack(ids);
      });
  if (err.is(ErrLoneEnvelope)) return from;
  if (!err) return stop;
  // Each envelope keeps its own outcome: rolled back together, they are handled again one by one.
  log_.info("incoming: shared transaction failed, handling each on its own", {{"err", err}});
  for (size_t k = from; k < to; ++k) handleEnvelope(ctx, envs[k]);
  return to;
}

// ---- group messages waiting for their sender key ----

Result<GroupWait> groupWait(store::Tx& t, std::string_view groupId, std::string_view sender) {
  auto g = t.getGroup(groupId);
  if (!g) return g.error().is(store::ErrNotFound) ? Result<GroupWait>(GroupWait::NotStored) : g.error();
  if (!g->active) return GroupWait::Inactive;
  const bool listed = g->members && std::find(g->members->begin(), g->members->end(), sender) != g->members->end();
  return listed ? GroupWait::Ready : GroupWait::NotListed;
}

Error Engine::waitForKey(store::Tx& t, const wire::Envelope& env, const store::SenderKeyRef& key, uint32_t iteration,
                         GroupWait group, Effects& fx) {
  // Whatever does not wait becomes a group message's placeholder (or a trace, in a group not stored): store
  // changes alone, no reset, so it may share an intake transaction, and a flood of them costs no commit each.
  // In a group this device is no longer in, nothing could open it.
  if (group == GroupWait::Inactive) return undecryptable(t, env, fx);
  store::WaitingEnvelope w;
  w.key = key;
  w.iteration = iteration;
  w.arrivedMs = nowMs();
  w.knownGroup = group != GroupWait::NotStored;
  w.envelope.resize(env.ByteSizeLong());
  env.SerializeToArray(w.envelope.data(), static_cast<int>(w.envelope.size()));
  auto kept = t.addWaiting(w, keyWaitShares(keyWaitRows_, keyWaitBytes_, w.knownGroup));
  if (!kept) return kept.error();
  // What the server says settles a sender missing from the member list, and a pending state, whose answer also
  // shows what was given up before the group came; a group whose state has not come yet has nothing to ask
  // about.
  bool ask = group == GroupWait::NotListed && *kept;
  if (group == GroupWait::NotStored) {
    auto pending = isPendingGroup(t, key.groupId);
    if (!pending) return pending.error();
    ask = *pending;
  }
  if (ask) fx.after([this, id = key.groupId](const Context&) { checkGroupSoon(id); });
  if (*kept) return Error();
  // Past the bounds nothing waits any more: left at the server it would hold back what is queued behind it
  // there, and acknowledged unseen it would be lost without a trace. It shows as a message that could not be
  // read.
  log_.warn("incoming: too many group messages wait for their sender keys; shown as unreadable",
            {{"from", env.from_user()}});
  return giveUpWaiting(t, w, env, fx);
}

bool Engine::waitingBatch(const Context& ctx, const WaitingRows& rows, const SettleWaiting& settle) {
  bool more = false;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto batch = rows(t);
    if (!batch) return batch.error();
    more = !batch->empty();  // a batch cut short by its bytes is not the last
    for (const auto& w : *batch) {
      wire::Envelope env;
      if (!env.ParseFromArray(w.envelope.data(), static_cast<int>(w.envelope.size()))) {
        log_.warn("incoming: dropped a waiting group message that no longer parses");
      } else {
        auto settled = settle(t, w, env, fx);
        if (!settled) return settled.error();
        if (!*settled) {
          more = false;
          break;
        }
      }
      if (Error e = t.deleteWaiting(w.id)) return e;
    }
    return Error();
  });
  if (err) {
    // They stay, for the next tick.
    log_.warn("incoming: waiting group messages stay for now", {{"err", err}});
    return false;
  }
  return more;
}

bool Engine::openWaitingBatch(const Context& ctx, const store::SenderKeyRef& key) {
  const int64_t due = nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kKeyWait).count();
  return waitingBatch(
      ctx,
      [&](store::Tx& t) -> Result<std::vector<store::WaitingEnvelope>> {
        // Until its group lists its sender, a key's messages wait on whole: the group's arrival opens them.
        auto lacks = groupWait(t, key.groupId, key.username);
        if (!lacks) return lacks.error();
        if (*lacks != GroupWait::Ready) return std::vector<store::WaitingEnvelope>{};
        return t.waitingFor(key, kKeyWaitBatch, kKeyWaitBatchBytes);
      },
      [&](store::Tx& t, const store::WaitingEnvelope& w, const wire::Envelope& env, Effects& fx) -> Result<bool> {
        // Seen and acknowledged when it came: opened now, it is applied once. A mismatched id undoes only its
        // own part, the chain step included, and so does any other failure, with what it collected.
        const Effects::Mark mark = fx.mark();
        Error e = t.part([&]() -> Error {
          auto plain = decrypt(t, env, nullptr, group::kMaxSkip);
          if (plain) return applyPlain(t, env, nullptr, *plain, fx, false);
          if (plain.error().is(ErrNoSenderKey) || !isUndecryptable(plain.error())) return plain.error();
          return undecryptable(t, env, fx);
        });
        if (e) fx.undo(mark);
        if (e.is(ErrNoSenderKey)) return false;  // the key is not here (any more): the rest waits on
        if (e.is(ErrMsgIDMismatch)) {
          log_.warn("incoming: dropped envelope with mismatched msg_id");
          return true;
        }
        if (!e) return true;
        // Its key is here, yet it does not open. Until its own wait is over it holds the later ones of its key
        // back, for their order; then it shows as a message that could not be read, and the chain goes on.
        if (w.arrivedMs > due) {
          log_.warn("incoming: a waiting group message does not open yet", {{"err", e}});
          return false;
        }
        log_.warn("incoming: a waiting group message that does not open is shown as unreadable", {{"err", e}});
        if (Error u = t.part([&] { return giveUpWaiting(t, w, env, fx); })) {
          fx.undo(mark);
          return u;
        }
        return true;
      });
}

void Engine::openWaiting(const Context& ctx, const store::SenderKeyRef& key) {
  if (openWaitingBatch(ctx, key)) postFromEngine([this, key](const Context& c) { openWaiting(c, key); });
}

void Engine::openKeys(const Context& ctx, const KeyList& list) {
  std::vector<store::SenderKeyRef> keys;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = list(t);
    if (!r) return r.error();
    keys = std::move(*r);
    return Error();
  });
  if (err) log_.warn("incoming: waiting group messages not looked at", {{"err", err}});
  for (const auto& key : keys) openWaiting(ctx, key);
}

void Engine::openStoredKeys(const Context& ctx) {
  openKeys(ctx, [](store::Tx& t) { return t.waitedKeysOpenable(); });
}

bool Engine::expireWaitingBatch(const Context& ctx) {
  const int64_t due = nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kKeyWait).count();
  return waitingBatch(
      ctx, [&](store::Tx& t) { return t.waitingUnopenableSince(due, kKeyWaitBatch, kKeyWaitBatchBytes); },
      [&](store::Tx& t, const store::WaitingEnvelope& w, const wire::Envelope& env, Effects& fx) -> Result<bool> {
        if (Error e = giveUpWaiting(t, w, env, fx)) return e;
        return true;
      });
}

Error Engine::giveUpWaiting(store::Tx& t, const store::WaitingEnvelope& w, const wire::Envelope& env, Effects& fx) {
  auto g = t.getGroup(w.key.groupId);
  if (g) {
    if (Error e = undecryptable(t, env, fx)) return e;
  } else if (!g.error().is(store::ErrNotFound)) {
    return g.error();
  } else {
    // Its group is not here to show it in: it shows once the group comes, unless that group turns out not to
    // exist for this device.
    auto traced = t.addTrace(store::WaitTrace{w.key.groupId, env.msg_id(), env.from_user(), env.from_device(),
                                              serverTime(env, nowMs())},
                             nowMs());
    if (!traced) return traced.error();
    if (!*traced) log_.warn("incoming: a group message given up leaves no trace", {{"from", env.from_user()}});
  }
  // Its key's chain stays where it was: the note lets the key's later messages open past it, whenever they come.
  return t.noteKeyExpiry(w.key, w.iteration, nowMs());
}

void Engine::openGroupWaits(const Context& ctx, const std::string& groupId) {
  openKeys(ctx, [&](store::Tx& t) { return t.waitedKeysOf(groupId); });
}

Error Engine::placeTraces(store::Tx& t, const std::string& groupId, Effects& fx) {
  auto traces = t.tracesOf(groupId);
  if (!traces) return traces.error();
  if (traces->empty()) return Error();
  for (const auto& trace : *traces) {
    wire::Envelope env;
    env.set_type(wire::ENVELOPE_GROUP);
    env.set_group_id(trace.groupId);
    env.set_msg_id(trace.msgId);
    env.set_from_user(trace.username);
    env.set_from_device(trace.deviceId);
    env.set_server_ts(trace.serverTs);
    if (Error e = undecryptable(t, env, fx)) return e;
  }
  log_.info("incoming: group messages given up before their group came are shown as unreadable",
            {{"group", groupId}, {"count", traces->size()}});
  return t.dropTraces(groupId);
}

void Engine::expireWaiting(const Context& ctx) {
  if (expireWaitingBatch(ctx)) postFromEngine([this](const Context& c) { expireWaiting(c); });
}

void Engine::postFromEngine(Job job) {
  if (done_.closed() || jobs_.tryPush(job)) return;
  timers_->after(kPostRetry, [this, job = std::move(job)] { enqueue(job); });
}

void Engine::deferEnvelope(const wire::Envelope& env) {
  const std::string key = seenKey(env);
  bool listed =
      std::any_of(retryEnvs_.begin(), retryEnvs_.end(), [&](const wire::Envelope& e) { return seenKey(e) == key; });
  if (!listed) {
    if (retryEnvs_.size() >= kMaxDeferred) {
      log_.warn("incoming: retry list full, waiting for redelivery after reconnect");
      return;
    }
    retryEnvs_.push_back(env);
  }
  scheduleRetry();
}

// Not waiting for the answer: while the engine waited, the connection would keep reading the pushes behind
// it into memory, without bound during a flood of deliveries. A lost or refused acknowledgement costs a
// redelivery, which the seen mark makes a no-op.
void Engine::ack(const std::vector<std::string>& msgIds) {
  if (msgIds.empty()) return;
  wire::Request req;
  for (const auto& id : msgIds) req.mutable_ack()->add_msg_ids(id);
  if (Error err = post(req)) log_.debug("ack failed; message will be redelivered", {{"err", err}});
}

Result<SecretBytes> Engine::decrypt(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec,
                                    uint32_t maxSkip) {
  Result<SecretBytes> padded = ErrUndecryptable;
  switch (env.type()) {
    case wire::ENVELOPE_PREKEY:
    case wire::ENVELOPE_RATCHET:
      if (!rec) return ErrUnknownDevice;
      padded = decryptPairwise(t, env, *rec);
      break;
    case wire::ENVELOPE_GROUP:
      padded = decryptGroup(t, env, maxSkip);
      break;
    default:
      return ErrUndecryptable;
  }
  if (!padded) return padded.error();
  auto plain = cryptox::Unpad(padded->span());
  if (!plain) return plain.error();
  return SecretBytes(*plain);
}

Error Engine::undecryptable(store::Tx& t, const wire::Envelope& env, Effects& fx) {
  const bool group = env.type() == wire::ENVELOPE_GROUP;
  const bool own = env.from_user() == self_.Username;

  // A placeholder for group envelopes and for pairwise ones from other users.
  if (group || !own) {
    store::Conversation conv;
    if (group) {
      auto g = t.getGroup(env.group_id());
      if (!g) return g.error().is(store::ErrNotFound) ? Error() : g.error();  // unknown group: nothing at all
      conv.id = env.group_id();
      conv.kind = store::ConvKind::Group;
      conv.title = g->name;
    } else {
      conv.id = env.from_user();
      conv.kind = store::ConvKind::Direct;
      conv.title = env.from_user();
    }
    if (Error err = t.upsertConversation(conv)) return err;
    store::Message m;
    m.id = env.msg_id();
    m.convId = conv.id;
    m.senderUser = env.from_user();
    m.senderDevice = env.from_device();
    m.sentTs = env.server_ts();
    m.serverTs = serverTime(env, nowMs());
    m.mine = own;
    m.undecryptable = true;
    auto inserted = t.insertMessage(m);
    if (!inserted) return inserted.error();
    if (*inserted) {
      if (!own) {
        if (Error err = t.bumpUnread(conv.id, m.serverTs)) return err;
      }
      auto stored = t.getConversation(conv.id);
      fx.event(evMessage(m));
      fx.event(evConv(stored ? *stored : conv));
    }
  }

  // A session reset, for pairwise envelopes, at most once a minute per sender device.
  if (!group) {
    const std::string key = deviceKey(env.from_user(), env.from_device());
    const SystemTime at = now();
    auto last = resets_.find(key);
    if (last != resets_.end() && at - last->second < kResetInterval) return Error();
    resets_[key] = at;  // kept even if the transaction fails later
    // The sessions stay: the reset goes out on a new one put in front of them (see prepareSingle), and the
    // old ones still open what the sender sealed before it takes the reset in.
    if (Error err = forceRedistribute(t, env.from_user())) return err;
    // Not to a sender the verified-only rule refuses. Should the pair still be broken once they are verified,
    // the first message the person sends them fails to open there and brings their reset back.
    auto reached = verifiedRecipients(t, {env.from_user()});
    if (!reached) return reached.error();
    if (reached->empty()) return Error();
    OutboxItem item;
    item.kind = OutboxKind::Single;
    item.user = env.from_user();
    item.device = env.from_device();
    if (Error err = enqueueContent(t, sessionReset(), item)) return err;
    fx.after([this](const Context& ctx) { flushOutbox(ctx); });
  }
  return Error();  // seen, acknowledged, never retried
}

Error Engine::apply(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec, content::Content& c,
                    Effects& fx) {
  const bool own = env.from_user() == self_.Username;
  const bool pairwise = env.type() != wire::ENVELOPE_GROUP;
  switch (c.body_case()) {
    case content::Content::kText: {
      store::Message m;
      m.body = c.text().body();
      return applyChat(t, env, c, fx, std::move(m));
    }
    case content::Content::kSticker:
    case content::Content::kAttachment:
      return applyRichChat(t, env, c, fx);
    case content::Content::kRevoke:
      return applyRevoke(t, env, c, fx);
    case content::Content::kGroupCtrl:
      return pairwise ? applyGroupCtrl(t, env, rec, c.group_ctrl(), fx) : Error();
    case content::Content::kProfile:
      return pairwise ? applyProfile(t, env, c.profile(), fx) : Error();
    case content::Content::kReset: {
      if (!pairwise) return Error();
      if (Error err = forceRedistribute(t, env.from_user())) return err;
      // The session that decrypted the reset is slot 0 now; older slots go.
      auto rows = t.sessions(env.from_user(), env.from_device());
      if (!rows) return rows.error();
      if (rows->size() > 1) {
        rows->resize(1);
        return t.putSessions(env.from_user(), env.from_device(), *rows);
      }
      return Error();
    }
    case content::Content::kCall:
      if (pairwise) {
        // One copy of the signal for every copy of the follow-up, wiped when the last goes, whether it ran
        // or the transaction failed and it never will.
        auto sig = std::shared_ptr<content::CallSignal>(new content::CallSignal(c.call()), [](content::CallSignal* s) {
          if (s->has_media_key()) base::secureZero(*s->mutable_media_key()->mutable_key());
          delete s;
        });
        fx.after([this, env, sentTs = c.sent_ts(), sig](const Context& ctx) { onCallSignal(ctx, env, sentTs, *sig); });
      }
      return Error();  // the key bytes of the decoded content are wiped by the caller
    case content::Content::kTyping:
      return pairwise && !own ? applyTyping(t, env, c, fx) : Error();
    case content::Content::kReceipt:
      return pairwise && !own ? applyReceipt(t, env, c.receipt(), fx) : Error();
    case content::Content::kReadSync:
      return pairwise && own ? applyReadSync(t, c.read_sync(), fx) : Error();
    case content::Content::kHistory:
      return pairwise && own ? applyHistory(t, env, c.history(), fx) : Error();
    case content::Content::kDeviceSync:
      return pairwise && own ? applyDeviceSync(t, c.device_sync(), fx) : Error();
    default:
      // No body, or one of a newer kind: seen and acknowledged. The logger holds back repeats of the line.
      skipUnsupported(env, "unknown");
      return Error();
  }
}

Error Engine::applyChat(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx,
                        store::Message m) {
  const bool own = env.from_user() == self_.Username;
  store::Conversation conv;
  if (env.type() == wire::ENVELOPE_GROUP) {
    auto g = t.getGroup(env.group_id());
    if (!g) return g.error().is(store::ErrNotFound) ? Error() : g.error();
    const auto& members = g->members ? *g->members : std::vector<std::string>{};
    if (!g->active || std::find(members.begin(), members.end(), env.from_user()) == members.end()) return Error();
    conv.id = env.group_id();
    conv.kind = store::ConvKind::Group;
    conv.title = g->name;
  } else if (!own) {
    conv.id = env.from_user();  // the content's conv_id is not used
    conv.kind = store::ConvKind::Direct;
    conv.title = env.from_user();
  } else {
    // A copy of a message sent from another own device.
    if (!c.sent_by_me() || c.conv_id().empty() || c.conv_id().rfind("g-", 0) == 0) return Error();
    conv.id = c.conv_id();
    conv.kind = store::ConvKind::Direct;
    conv.title = c.conv_id();
  }
  if (Error err = t.upsertConversation(conv)) return err;

  m.id = env.msg_id();
  m.convId = conv.id;
  m.senderUser = env.from_user();
  m.senderDevice = env.from_device();
  m.sentTs = c.sent_ts();  // shown as the sender's time
  m.serverTs = serverTime(env, nowMs());
  m.mine = own;
  if (own) m.status = store::MessageStatus::Sent;
  auto inserted = t.insertMessage(m);
  if (!inserted) return inserted.error();
  if (!*inserted) return Error();  // already present, or revoked before it arrived
  if (!own) {
    if (Error err = t.bumpUnread(conv.id, m.serverTs)) return err;
  }
  auto stored = t.getConversation(conv.id);
  if (!stored) return stored.error();
  fx.event(evMessage(m));
  fx.event(evConv(*stored));
  if (m.kind == store::MessageKind::Image || m.kind == store::MessageKind::Voice) {
    if (Error err = noteAutoDownload(t, m.id)) return err;
    fx.after([this, id = m.id](const Context& ctx) { startDownload(ctx, id); });
  }
  return Error();
}

}  // namespace quorl::engine
