/*
 * Lets a thread sleep until one of several items may be ready. waitAny registers a Watcher on its
 * own stack with each item; a state change, made under the item's own mutex, then pokes those
 * watchers through wakeWatchers. A poke names no item, so the waiter polls ready() again to find
 * which one it was.
 */
#include "core/base/sync.h"

#include <algorithm>

namespace quorl::base {

void Waitable::Watcher::poke() {
  {
    MutexLock lk(mu);
    poked = true;
  }
  cv.notify_all();
}

void Waitable::addWatcher(Watcher* w) const {
  MutexLock lk(watchMu_);
  watchers_.push_back(w);
}

void Waitable::removeWatcher(Watcher* w) const {
  MutexLock lk(watchMu_);
  // An item listed twice holds the watcher twice; the first call drops both entries.
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
}

void Waitable::wakeWatchers() const {
  // Held through the pokes, so removeWatcher cannot return, and the watcher on waitAny's stack
  // cannot die, while it is being poked.
  MutexLock lk(watchMu_);
  for (Watcher* w : watchers_) w->poke();
}

std::optional<size_t> waitAny(const std::vector<const Waitable*>& items,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto firstReady = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i]->ready()) return i;
    }
    return std::nullopt;
  };
  if (auto i = firstReady()) return i;

  Waitable::Watcher w;
  for (const Waitable* it : items) it->addWatcher(&w);
  std::optional<size_t> out;
  for (;;) {
    // Checked after registering, so a wake-up between the first check and here is not lost.
    out = firstReady();
    if (out) break;
    MutexLock lk(w.mu);
    // A poke since the poll above leaves poked set, so the wait is skipped and the items are
    // polled again.
    if (!w.poked) {
      if (deadline) {
        if (!lk.waitUntil(w.cv, *deadline, [&] {
              w.mu.assertHeld();
              return w.poked;
            })) {
          lk.unlock();
          // An item that became ready just as the time ran out still counts.
          out = firstReady();
          break;
        }
      } else {
        lk.wait(w.cv, [&] {
          w.mu.assertHeld();
          return w.poked;
        });
      }
    }
    w.poked = false;
  }
  for (const Waitable* it : items) it->removeWatcher(&w);
  return out;
}

void Signal::notify() {
  {
    MutexLock lk(mu_);
    pending_ = true;
  }
  wakeWatchers();
}

bool Signal::take() {
  MutexLock lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::ready() const {
  MutexLock lk(mu_);
  return pending_;
}

bool DoneSignal::close() {
  {
    MutexLock lk(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  wakeWatchers();
  return true;
}

bool DoneSignal::ready() const {
  MutexLock lk(mu_);
  return closed_;
}

void DoneSignal::wait() const {
  MutexLock lk(mu_);
  lk.wait(cv_, [&] {
    mu_.assertHeld();
    return closed_;
  });
}

bool DoneSignal::waitFor(std::chrono::steady_clock::duration d) const {
  MutexLock lk(mu_);
  return lk.waitFor(cv_, d, [&] {
    mu_.assertHeld();
    return closed_;
  });
}

}  // namespace quorl::base
