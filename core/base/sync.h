#pragma once
// Wake-up signals, a closed-once signal, a bounded blocking queue, and waiting on several of them at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/thread_annotations.h"

namespace quorl::base {

// Something a thread can wait for. Watchers are woken whenever it may have become ready.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool ready() const = 0;

  struct Watcher {
    Mutex mu;
    std::condition_variable cv;
    bool poked GUARDED_BY(mu) = false;
    void poke();
  };
  void addWatcher(Watcher* w) const;
  void removeWatcher(Watcher* w) const;

 protected:
  void wakeWatchers() const;

 private:
  mutable Mutex watchMu_;
  mutable std::vector<Watcher*> watchers_ GUARDED_BY(watchMu_);
};

// Waits until one of the items is ready or the deadline passes. Returns the index of the first ready item, or
// nullopt on time-out. Items are polled in order, so an earlier item wins a tie.
std::optional<size_t> waitAny(const std::vector<const Waitable*>& items,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// One-slot wake-up: notify() never blocks; many notifications before a take() collapse into one.
class Signal : public Waitable {
 public:
  void notify();
  // Consumes the pending notification; false when there was none.
  bool take();
  bool ready() const override;

 private:
  mutable Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// Closed once, ready for ever after.
class DoneSignal : public Waitable {
 public:
  // Returns true for the call that closed it.
  bool close();
  bool closed() const { return ready(); }
  bool ready() const override;
  void wait() const;
  // True when closed within the time.
  bool waitFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Bounded blocking first-in first-out queue. A closed queue refuses pushes and drains what it holds.
template <class T>
class Queue : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full. False when the queue is closed or `stop` becomes ready first.
  bool push(T item, const Waitable* stop = nullptr) {
    for (;;) {
      {
        MutexLock lk(mu_);
        if (closed_) return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          lk.unlock();
          wakeWatchers();
          return true;
        }
      }
      if (stop && stop->ready()) return false;
      waitAny(stop ? std::vector<const Waitable*>{&notFull_, stop} : std::vector<const Waitable*>{&notFull_});
      notFull_.take();
    }
  }

  bool tryPush(T item) {
    {
      MutexLock lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    wakeWatchers();
    return true;
  }

  std::optional<T> tryPop() {
    std::optional<T> out;
    {
      MutexLock lk(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify();
    return out;
  }

  // Blocks until an item arrives; nullopt when the queue is closed and empty, or `stop` becomes ready first.
  std::optional<T> pop(const Waitable* stop = nullptr) {
    for (;;) {
      if (auto v = tryPop()) return v;
      if (isClosed()) return std::nullopt;
      if (stop && stop->ready()) return std::nullopt;
      waitAny(stop ? std::vector<const Waitable*>{this, stop} : std::vector<const Waitable*>{this});
    }
  }

  void close() {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    wakeWatchers();
    notFull_.notify();
  }

  bool isClosed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock lk(mu_);
    return items_.size();
  }
  // Ready when an item can be popped or the queue is closed.
  bool ready() const override {
    MutexLock lk(mu_);
    return !items_.empty() || closed_;
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Signal notFull_;
};

}  // namespace quorl::base
