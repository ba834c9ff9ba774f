#include "core/base/context.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/thread_annotations.h"

namespace quorl::base {

struct Context::Registration::Impl {
  // The context registered on, held until the callback ran or the registration went away, so that a
  // registration on a temporary context still fires when that context's deadline passes.
  std::shared_ptr<Context::State> state;
  // Held while the callback runs, so that dropping a registration waits for a callback under way.
  Mutex mu;
  bool active GUARDED_BY(mu) = true;
  std::function<void()> fn GUARDED_BY(mu);

  void fire() {
    std::shared_ptr<Context::State> keep;
    MutexLock lk(mu);
    keep.swap(state);
    if (!active) return;
    active = false;
    fn();
  }
};

struct Context::State {
  DoneSignal done;
  mutable Mutex mu;
  Error err GUARDED_BY(mu);
  bool root = false;  // set before the state is shared
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  // A child keeps its parent alive: the parent's deadline timer and its cancel reach the child only through
  // the parent, so a child made from a temporary context must not outlive it. Parents hold their children
  // weakly, so there is no cycle.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  size_t pruneAt GUARDED_BY(mu) = 16;
  std::vector<std::shared_ptr<Registration::Impl>> callbacks GUARDED_BY(mu);

  void end(const Error& why);
};

void Context::State::end(const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::vector<std::shared_ptr<Registration::Impl>> cbs;
  {
    MutexLock lk(mu);
    if (root || err) return;
    err = why;
    kids.swap(children);
    cbs.swap(callbacks);
  }
  done.close();
  for (auto& k : kids) {
    if (auto c = k.lock()) c->end(why);
  }
  for (auto& cb : cbs) cb->fire();
}

namespace {

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive static teardown
    return *t;
  }

  void add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      MutexLock lk(mu_);
      pending_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    added_.notify();
  }

 private:
  void run() {
    const auto& clock = Clock::real();
    MutexLock lk(mu_);
    for (;;) {
      if (pending_.empty()) {
        lk.unlock();
        waitAny({&added_});
        added_.take();
        lk.lock();
        continue;
      }
      auto first = pending_.begin();
      if (const auto at = first->first; clock->now() < at) {
        lk.unlock();
        clock->waitUntil(at, {&added_});
        added_.take();
        lk.lock();
        continue;
      }
      auto s = first->second.lock();
      pending_.erase(first);
      if (!s) continue;
      lk.unlock();
      s->end(Error(ErrDeadlineExceeded));
      lk.lock();
    }
  }

  Mutex mu_;
  Signal added_;  // a deadline was added: the first one may have changed
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    MutexLock lk(s_->mu);
    MutexLock ck(child->mu);  // nobody else knows the child yet: never contended
    child->deadline = s_->deadline;
    if (s_->err) {
      child->err = s_->err;
      child->done.close();
      return Context(child);
    }
    if (!s_->root) {
      child->parent = s_;
      auto& kids = s_->children;
      // Long-lived parents see many short-lived children: forget the dead ones now and then.
      if (kids.size() >= s_->pruneAt) {
        std::erase_if(kids, [](const std::weak_ptr<State>& k) { return k.expired(); });
        s_->pruneAt = std::max<size_t>(16, 2 * kids.size());
      }
      kids.push_back(child);
    }
  }
  return Context(child);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  {
    MutexLock lk(c.s_->mu);
    if (c.s_->err) return c;
    if (c.s_->deadline && *c.s_->deadline <= t) return c;
    c.s_->deadline = t;
  }
  if (Clock::real()->now() >= t) {
    c.s_->end(Error(ErrDeadlineExceeded));
  } else {
    DeadlineTimer::get().add(t, c.s_);
  }
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::real()->now() + d); }

void Context::cancel() const { s_->end(Error(ErrCanceled)); }

bool Context::done() const { return s_->done.closed(); }

Error Context::err() const {
  MutexLock lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  MutexLock lk(s_->mu);
  return s_->deadline;
}

const Waitable& Context::doneSignal() const { return s_->done; }

Error Context::wait(const Waitable& w) const {
  auto i = waitAny({&w, &s_->done});
  if (i && *i == 0) return Error();
  return err();
}

Error Context::sleep(Clock::duration d) const {
  if (s_->done.waitFor(d)) return err();
  return Error();
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  auto impl = std::make_shared<Registration::Impl>();
  impl->state = s_;
  {
    MutexLock lk(impl->mu);  // not shared yet: never contended
    impl->fn = std::move(fn);
  }
  {
    MutexLock lk(s_->mu);
    if (!s_->err) {
      s_->callbacks.push_back(impl);
      Registration r;
      r.impl_ = std::move(impl);
      return r;
    }
  }
  impl->fire();
  return Registration();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!impl_) return;
  std::shared_ptr<State> s;
  {
    MutexLock lk(impl_->mu);
    impl_->active = false;
    s.swap(impl_->state);
  }
  if (s) {
    MutexLock lk(s->mu);
    std::erase(s->callbacks, impl_);
  }
  impl_.reset();
}

}  // namespace quorl::base
