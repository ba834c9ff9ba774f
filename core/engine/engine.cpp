// The engine core: construction, the engine thread and its job queue, Do, the road to the server, the road to
// the event stream, the one mechanism that releases a transaction's effects after its commit, and the work
// after each connection, for each push and on each tick.

#include "core/engine/engine.h"

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/base/scope.h"
#include "core/call/audio/port.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/calls.h"
#include "core/engine/internal.h"
#include "core/group/senderkey.h"
#include "core/netx/proxy.h"
#include "core/session/ratchet.h"
#include "core/transport/auth.h"

namespace quorl::engine {

using base::errorf;

namespace {

// Rewrites a stored ratchet state without its expired skipped keys.
Result<base::SecretBytes> pruneSessionState(std::span<const uint8_t> state, SystemTime now) {
  auto st = session::Unmarshal(state);
  if (!st) return st.error();
  st->Prune(now);
  auto out = st->Marshal();
  st->Wipe();
  return out;
}

// Rewrites a stored sender-key state without its expired skipped keys.
Result<base::SecretBytes> pruneSenderKeyState(std::span<const uint8_t> state, SystemTime now) {
  auto k = group::Unmarshal(state);
  if (!k) return k.error();
  k->Prune(now);
  auto out = k->Marshal();
  k->Wipe();
  return out;
}

}  // namespace

std::unique_ptr<Engine> Engine::New(Deps deps) { return std::unique_ptr<Engine>(new Engine(std::move(deps))); }

Engine::Engine(Deps deps)
    : st_(deps.Store),
      net_(std::move(deps.Net)),
      self_(std::move(deps.Self)),
      emitFn_(std::move(deps.Emit)),
      clock_(deps.Clock ? std::move(deps.Clock) : base::Clock::real()),
      log_(deps.Log ? *deps.Log : base::Logger()),
      random_(deps.Random ? std::move(deps.Random)
                          : [](std::span<uint8_t> out) {
                              auto b = cryptox::Random(out.size());
                              std::copy(b.begin(), b.end(), out.begin());
                            }),
      timers_(deps.Timers ? std::move(deps.Timers) : newTimerThread(clock_)),
      historyOfferWait_(deps.HistoryOfferWait.count() ? deps.HistoryOfferWait : std::chrono::seconds(1)),
      historyPullTimeout_(deps.HistoryPullTimeout.count() ? deps.HistoryPullTimeout : std::chrono::seconds(15)),
      historyChunkSize_(deps.HistoryChunkSize > 0 ? deps.HistoryChunkSize : 500),
      callRingTimeout_(deps.CallRingTimeout),
      callRatchetInterval_(deps.CallRatchetInterval),
      audio_(deps.Audio ? std::move(deps.Audio) : std::make_shared<audio::Port>()),
      mediaProxy_(std::move(deps.MediaProxy)),
      onPullReceived_(std::move(deps.OnPullReceived)),
      onChunkServed_(std::move(deps.OnChunkServed)),
      stopCtx_(Context::background().withCancel()),
      cr_(std::make_unique<CallRuntime>()),
      newMedia_(deps.NewMedia ? std::move(deps.NewMedia) : realMedia()),
      spawn_(std::move(deps.Spawn)),
      releaseAfter_(deps.ReleaseMemoryAfter > 0 ? deps.ReleaseMemoryAfter : kReleaseMemoryAfter),
      keyWaitRows_(deps.KeyWaitRows > 0 ? deps.KeyWaitRows : kMaxWaitingForKey),
      keyWaitBytes_(deps.KeyWaitRows > 0 ? kMaxWaitingForKeyBytes / kMaxWaitingForKey * deps.KeyWaitRows
                                         : kMaxWaitingForKeyBytes) {}

Engine::~Engine() {
  // Timer callbacks post jobs to this engine: none may run once it is gone.
  timers_->stop();
  stopCtx_.cancel();
  // Transfers run with the engine's run context, which has ended by now; their late jobs are dropped.
  joinTransfers(true);
  // The calls layer's tasks post jobs and make requests through this engine; they end with the stop above
  // (their posts give up) and their requests' own time limits.
  std::vector<Task> tasks;
  {
    base::MutexLock lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

int64_t Engine::nowMs() const { return base::unixMillis(now()); }

// ---- id lists in the key-value table ----

Result<std::vector<std::string>> readIdList(store::Tx& t, std::string_view key) {
  std::vector<std::string> ids;
  auto v = t.getKV(key);
  if (!v) return v.error().is(store::ErrNotFound) ? Result<std::vector<std::string>>(ids) : v.error();
  std::string_view rest = v->view();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view id = rest.substr(0, nl);
    if (!id.empty()) ids.emplace_back(id);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ids;
}

Error writeIdList(store::Tx& t, std::string_view key, const std::vector<std::string>& ids) {
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) joined += '\n';
    joined += ids[i];
  }
  return t.putKV(key, bytes(joined));
}

// ---- the engine thread ----

void Engine::Run(const Context& ctx) {
  runCtx_ = ctx;
  ticking_.store(true);
  armTick();

  maintainSecurity(ctx);
  openStoredKeys(ctx);  // a key that came just before a stop
  for (;;) {
    auto i = base::waitAny({&flushWanted_, &jobs_, &tick_, &ctx.doneSignal()});
    if (!i || *i == 3) break;
    if (*i == 0) {
      if (flushWanted_.take()) flushFromLoop(ctx);
    } else if (*i == 1) {
      if (auto job = jobs_.tryPop()) (*job)(ctx);
    } else if (*i == 2) {
      if (tick_.take()) {
        maintainSecurity(ctx);
        openStoredKeys(ctx);
        expireWaiting(ctx);
      }
    }
    // A row the flush sent rides with the commit of the job already waiting (the next text of a burst);
    // with none waiting, or once that job is done, it is settled on its own.
    if (!(*i == 0 && jobs_.size() > 0)) settle(ctx);
  }
  // Stopped between a send and its settling: settled still, as the stop would otherwise cost a repeat.
  settle(Context::background());

  ticking_.store(false);
  if (auto id = tickTimer_.load()) timers_->cancel(id);
  if (retryTimer_) timers_->cancel(*retryTimer_);
  for (auto& [id, check] : groupChecks_) {
    if (check.timer) timers_->cancel(*check.timer);
  }
  if (releaseTimer_) timers_->cancel(*releaseTimer_);
  closeCalls();
  done_.close();
  stopCtx_.cancel();
}

void Engine::noteTaken(size_t n) {
  takenSinceRelease_ += n;
  if (takenSinceRelease_ < releaseAfter_) return;
  // Armed anew with every batch: it fires only once the deliveries have paused.
  if (releaseTimer_) timers_->cancel(*releaseTimer_);
  releaseTimer_ = timers_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseMemoryQuiet),
                                 [this] { enqueue([this](const Context&) { releaseMemory(); }); });
}

void Engine::releaseMemory() {
  releaseTimer_.reset();
  {
    // Deliveries came after all: their job arms the timer again.
    base::MutexLock lk(deliveriesMu_);
    if (!deliveries_.empty()) return;
  }
  takenSinceRelease_ = 0;
  st_->releaseMemory();
#ifdef __GLIBC__
  // Freed heap stays with the allocator (in the arena of each thread that used it) until trimmed.
  malloc_trim(0);
#endif
  log_.info("incoming: memory of a large catch-up given back");
}

// The tick re-arms itself from the timer thread, so its period does not depend on how long maintenance takes.
void Engine::armTick() {
  tickTimer_.store(timers_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kTickPeriod), [this] {
    if (!ticking_.load()) return;
    tick_.notify();
    armTick();
  }));
}

bool Engine::pushJob(Job job, const base::Waitable* stop) {
  if (done_.closed()) return false;
  return jobs_.push(std::move(job), stop);
}

void Engine::enqueue(Job job) { pushJob(std::move(job), &done_); }

void Engine::HandlePush(wire::Push push) {
  if (push.has_deliver()) {
    uint64_t seq = 0;
    {
      base::MutexLock lk(deliveriesMu_);
      seq = ++lastDelivery_;
      deliveries_.push_back({seq, pushRun_, std::move(*push.mutable_deliver())});
    }
    enqueue([this, seq](const Context& ctx) { takeDeliveries(ctx, seq); });
    return;
  }
  {
    base::MutexLock lk(deliveriesMu_);
    ++pushRun_;
  }
  enqueue([this, push = std::move(push)](const Context& ctx) { handlePush(ctx, push); });
}

void Engine::OnConnected() {
  enqueue([this](const Context& ctx) { onConnected(ctx); });
}

void Engine::kick() { flushWanted_.notify(); }

Error Engine::Do(const Context& ctx, std::function<Error(const Context&)> fn) {
  if (done_.closed()) return engineStopped();
  if (ctx.done()) return ctx.err();
  auto result = std::make_shared<base::Queue<Error>>(1);
  Job job = [fn = std::move(fn), result](const Context& runCtx) { result->tryPush(fn(runCtx)); };
  // Posting waits for room until the caller gives up or the engine stops, whichever comes first.
  Context posting = ctx.withCancel();
  auto stopped = stopCtx_.onDone([posting] { posting.cancel(); });
  bool queued = pushJob(std::move(job), &posting.doneSignal());
  stopped.reset();
  posting.cancel();
  if (!queued) return ctx.done() ? ctx.err() : engineStopped();

  auto i = base::waitAny({result.get(), &ctx.doneSignal(), &done_});
  if (i && *i == 0) {
    if (auto err = result->tryPop()) return *err;
  }
  if (i && *i == 1) return ctx.err();
  // The engine stopped; a result that made it in just before still counts.
  if (auto err = result->tryPop()) return *err;
  return engineStopped();
}

// ---- the server ----

Result<wire::Response> Engine::call(const Context& ctx, const wire::Request& req) {
  if (!net_ || !net_->Connected()) return offline();
  Context limited = ctx.withTimeout(kRequestTimeout);
  auto resp = transport::Check(net_->Do(limited, req));
  limited.cancel();
  return resp;
}

Error Engine::post(const wire::Request& req) {
  if (!net_ || !net_->Connected()) return offline();
  return net_->Post(req);
}

// ---- events and effects ----

void Engine::emit(std::vector<apipb::Event> events) {
  if (inTx_) {
    // Events report committed changes only; an emit inside a transaction is a defect of the engine.
    log_.error("engine: event emitted inside a store transaction");
    std::abort();
  }
  for (auto& ev : events) {
    std::optional<apipb::GroupInfo> group;
    if (ev.has_group_updated() && ev.group_updated().has_group() && runCtx_) group = ev.group_updated().group();
    if (emitFn_) emitFn_(std::move(ev));
    if (group) callsOnGroup(*runCtx_, *group);
  }
}

void Engine::emitError(apipb::ApiError code, std::string text) {
  apipb::Event ev;
  ev.mutable_error()->set_code(code);
  ev.mutable_error()->set_message(std::move(text));
  emit(std::move(ev));
}

Error Engine::tx(const Context& ctx, const std::function<Error(store::Tx&)>& fn) {
  if (inTx_) return errorf("%w: engine: nested store transaction", Error(base::ErrBadState));
  if (!st_) return errorf("%w: engine: no store", Error(base::ErrBadState));
  inTx_ = true;
  auto clearFlag = base::ScopeExit([&] { inTx_ = false; });
  return st_->tx(ctx, fn);
}

Error Engine::change(const Context& ctx, const std::function<Error(store::Tx&, Effects&)>& fn,
                     const std::function<void()>& committed) {
  Effects fx;
  // Rows already sent leave the outbox in this commit rather than in one of their own. After the change, so
  // that their events, read last, show the newest state.
  const std::vector<Settled> rows = unsettled_;
  Error err = tx(ctx, [&](store::Tx& t) {
    if (Error e = fn(t, fx)) return e;
    settleIn(t, rows, fx);
    return Error();
  });
  if (err) return err;  // nothing collected leaves the engine; the sent rows wait for the next commit
  unsettled_.erase(unsettled_.begin(), unsettled_.begin() + static_cast<ptrdiff_t>(rows.size()));
  if (committed) committed();
  release(ctx, fx);
  return Error();
}

void Engine::release(const Context& ctx, Effects& fx) {
  emit(std::move(fx.events_));
  for (auto& fn : fx.after_) fn(ctx);
}

// ---- after each connection, for each push, on each tick ----

void Engine::onConnected(const Context& ctx) {
  fetchedDevices_.clear();  // what changed while offline was not pushed
  sendPresence(ctx);
  retryRemovals(ctx);  // before the own list is fetched, so that it shows the removal
  if (auto r = fetchDevices(ctx, {self_.Username}); !r) log_.warn("refresh own devices", {{"err", r.error()}});
  callsOnConnected(ctx);
  maintainPrekeys(ctx);
  refreshAllGroups(ctx);
  flushOutbox(ctx);
  resumeDownloads(ctx);
  historyOnConnected(ctx);
}

void Engine::handlePush(const Context& ctx, const wire::Push& push) {
  // A change of someone's devices: their list is fetched again before the next send.
  if (push.has_peer_devices_changed()) fetchedDevices_.erase(push.peer_devices_changed().username());
  if (push.has_own_device_added() || push.has_own_device_revoked()) fetchedDevices_.erase(self_.Username);
  switch (push.body_case()) {
    case wire::Push::kDeliver:
      handleEnvelope(ctx, push.deliver());
      break;
    case wire::Push::kPrekeyLow:
      refillOPKs(ctx);
      break;
    case wire::Push::kOwnDeviceAdded:
      onOwnDeviceAdded(ctx, push.own_device_added().has_device() ? &push.own_device_added().device() : nullptr);
      break;
    case wire::Push::kOwnDeviceRevoked: {
      const std::string& dev = push.own_device_revoked().device_id();
      Error err = tx(ctx, [&](store::Tx& t) { return t.revokeDevice(self_.Username, dev); });
      if (err) log_.warn("record device revocation", {{"err", err}});
      // Another own device's removal leaves this device's calls alone (see forgetRemoval); this device's own
      // removal closes its connection for good, so each of its calls ends, and says so.
      if (dev == self_.Device.ID) endAllCalls(ctx, "removed");
      break;
    }
    case wire::Push::kOwnDeviceOnline:
      historyOnDeviceOnline(ctx);
      break;
    case wire::Push::kPeerDevicesChanged:
      if (auto r = fetchDevices(ctx, {push.peer_devices_changed().username()}); !r) {
        log_.warn("refresh devices", {{"err", r.error()}});
      }
      break;
    case wire::Push::kGroupMembersChanged:
      refreshGroup(ctx, push.group_members_changed().group_id());
      break;
    case wire::Push::kCallRoomChanged:
      onCallRoom(ctx, push.call_room_changed());
      break;
    default:
      break;
  }
}

void Engine::maintainSecurity(const Context& ctx) {
  if (!st_) return;
  store::Pruners pruners{pruneSessionState, pruneSenderKeyState};
  // The notes of given-up keys kept for others than members scale with the waiting table, as their source.
  const int64_t notesKept = store::kKeyExpiriesKept * keyWaitRows_ / kMaxWaitingForKey;
  Error err = tx(ctx, [&](store::Tx& t) { return t.pruneSecrets(now(), pruners, notesKept); });
  if (err) log_.error("prune secrets", {{"err", err}});
  err = tx(ctx, [&](store::Tx& t) -> Error {
    auto gone = t.pruneSeen(std::chrono::duration_cast<std::chrono::milliseconds>(kReplayHorizon).count(),
                            kReplayPrunedPerTick);
    return gone ? Error() : gone.error();
  });
  if (err) log_.error("prune replay guard", {{"err", err}});
  maintainPrekeys(ctx);
}

}  // namespace quorl::engine
