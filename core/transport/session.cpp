#include "core/transport/session.h"

#include <algorithm>

#include "core/transport/auth.h"

namespace quorl::transport {

using base::Clock;
using base::Error;
using base::errorf;
using base::Result;

Session::Session(SessionConfig cfg)
    : cfg_(std::move(cfg)), ready_(std::make_shared<base::DoneSignal>()), rng_(std::random_device{}()) {
  if (cfg_.MinBackoff <= Clock::duration::zero()) cfg_.MinBackoff = kDefaultMinBackoff;
  if (cfg_.MaxBackoff <= Clock::duration::zero()) cfg_.MaxBackoff = kDefaultMaxBackoff;
  if (!cfg_.Clock) cfg_.Clock = Clock::real();
}

std::shared_ptr<Session> NewSession(SessionConfig cfg) { return std::make_shared<Session>(std::move(cfg)); }

void Session::Run(const base::Context& ctx) {
  Clock::duration d = cfg_.MinBackoff;
  while (!ctx.done()) {
    uint64_t gen = 0;
    {
      base::MutexLock lk(mu_);
      gen = gen_;
    }

    auto attempt = connect(ctx);
    if (!attempt) {
      const Error& err = attempt.error();
      if (IsCode(err, wire::ERR_DEVICE_REVOKED)) {
        {
          base::MutexLock lk(mu_);
          stopErr_ = err;
        }
        if (cfg_.OnFatal) cfg_.OnFatal(err);
        break;
      }
      if (err.is(ErrServerIdentityChanged) && cfg_.OnIdentityChanged) cfg_.OnIdentityChanged(err);
      if (err.is(ErrServer) && cfg_.OnRefused) cfg_.OnRefused(err);
      if (!sleep(ctx, d)) break;
      d = std::min(2 * d, cfg_.MaxBackoff);
      continue;
    }

    std::shared_ptr<Conn> conn = std::move(*attempt);
    Clock::time_point since;
    {
      base::MutexLock lk(mu_);
      if (gen_ != gen) {
        // A Kick came during the attempt: its connection may use stale settings.
        lk.unlock();
        conn->Close();
        kick_.take();
        continue;
      }
      since = cfg_.Clock->now();
      conn_ = conn;
      ready_->close();
    }
    state(true);
    if (cfg_.OnConnected) cfg_.OnConnected();

    // One push at a time: a slow consumer holds back the next push, never the connection's reader.
    for (;;) {
      auto push = conn->NextPush(ctx);
      if (!push) break;
      if (cfg_.OnPush) cfg_.OnPush(std::move(*push));
    }

    conn->Close();
    {
      base::MutexLock lk(mu_);
      conn_.reset();
      ready_ = std::make_shared<base::DoneSignal>();
    }
    state(false);
    if (cfg_.Clock->now() - since >= kStableConnection) d = cfg_.MinBackoff;
    if (!sleep(ctx, d)) break;
    d = std::min(2 * d, cfg_.MaxBackoff);
  }

  {
    base::MutexLock lk(mu_);
    if (conn_) {
      conn_->Close();
      conn_.reset();
    }
    if (!stopErr_) stopErr_ = connectionClosed();
  }
  stopped_.close();
}

Result<std::shared_ptr<Conn>> Session::connect(const base::Context& ctx) {
  auto attemptCtx = ctx.withTimeout(kAttemptTimeout);
  if (!cfg_.Dial) return errorf("%w: no dialer", Error(ErrNetwork));
  auto conn = cfg_.Dial(attemptCtx);
  if (!conn) return conn.error();
  if (!*conn) return errorf("%w: no connection", Error(ErrNetwork));
  if (auto err = Authenticate(attemptCtx, **conn, cfg_.ServerID, cfg_.Username, cfg_.DeviceID, cfg_.Key,
                              cfg_.Clock->wallNow())) {
    (*conn)->Close();
    return err;
  }
  return conn;
}

// One wait between attempts: uniformly between d/2 and d, never below the minimum. True when the wait ended
// or was cut short by Kick; false when the context ended.
bool Session::sleep(const base::Context& ctx, Clock::duration d) {
  const Clock::duration half = d / 2;
  const Clock::duration wait = std::max(half + Clock::duration(random(half.count())), cfg_.MinBackoff);
  auto woken = cfg_.Clock->waitFor(wait, {&ctx.doneSignal(), &kick_});
  if (!woken) return true;
  if (*woken == 0) return false;
  kick_.take();
  return true;
}

void Session::state(bool connected) {
  if (cfg_.OnState) cfg_.OnState(connected);
}

int64_t Session::random(int64_t n) {
  if (n <= 0) return 0;
  if (cfg_.Random) return std::clamp<int64_t>(cfg_.Random(n), 0, n);
  base::MutexLock lk(randMu_);
  return std::uniform_int_distribution<int64_t>(0, n)(rng_);
}

void Session::Kick() {
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock lk(mu_);
    ++gen_;
    conn = conn_;
  }
  kick_.notify();
  if (conn) conn->Close();
}

bool Session::Connected() const {
  base::MutexLock lk(mu_);
  return conn_ != nullptr;
}

Result<wire::Response> Session::Do(const base::Context& ctx, const wire::Request& req) {
  for (;;) {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<base::DoneSignal> ready;
    {
      base::MutexLock lk(mu_);
      if (stopped_.closed()) return stopErr_;
      conn = conn_;
      ready = ready_;
    }
    if (conn) return conn->Do(ctx, req);
    auto which = base::waitAny({ready.get(), &stopped_, &ctx.doneSignal()});
    if (which == 2u) return errorf("%w: %w", Error(ErrNetwork), ctx.err());
  }
}

Error Session::Post(const wire::Request& req) {
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock lk(mu_);
    if (stopped_.closed()) return stopErr_;
    conn = conn_;
  }
  if (!conn) return connectionClosed();
  return conn->Post(req);
}

}  // namespace quorl::transport
