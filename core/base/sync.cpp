#include "core/base/sync.h"

#include <algorithm>

namespace quorl::base {

void Waitable::Watcher::poke() {
  {
    std::lock_guard lk(mu);
    poked = true;
  }
  cv.notify_all();
}

void Waitable::addWatcher(Watcher* w) const {
  std::lock_guard lk(watchMu_);
  watchers_.push_back(w);
}

void Waitable::removeWatcher(Watcher* w) const {
  std::lock_guard lk(watchMu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
}

void Waitable::wakeWatchers() const {
  std::lock_guard lk(watchMu_);
  for (Watcher* w : watchers_) w->poke();
}

std::optional<size_t> waitAny(const std::vector<const Waitable*>& items, std::optional<std::chrono::steady_clock::time_point> deadline) {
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
    std::unique_lock lk(w.mu);
    if (!w.poked) {
      if (deadline) {
        if (!w.cv.wait_until(lk, *deadline, [&] { return w.poked; })) {
          lk.unlock();
          out = firstReady();
          break;
        }
      } else {
        w.cv.wait(lk, [&] { return w.poked; });
      }
    }
    w.poked = false;
  }
  for (const Waitable* it : items) it->removeWatcher(&w);
  return out;
}

void Signal::notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  wakeWatchers();
}

bool Signal::take() {
  std::lock_guard lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::ready() const {
  std::lock_guard lk(mu_);
  return pending_;
}

bool DoneSignal::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  wakeWatchers();
  return true;
}

bool DoneSignal::ready() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void DoneSignal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool DoneSignal::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

}  // namespace quorl::base
