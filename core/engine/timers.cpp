#include "core/engine/timers.h"

#include <map>
#include <mutex>
#include <thread>

#include "core/base/thread_annotations.h"

namespace quorl::engine {

namespace {

class TimerThread : public Timers {
 public:
  explicit TimerThread(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)), thread_([this] { loop(); }) {}
  ~TimerThread() override { stop(); }

  Id after(std::chrono::milliseconds d, std::function<void()> fn) override {
    base::MutexLock lk(mu_);
    Id id = ++lastId_;
    if (stopping_) return id;
    pending_.emplace(Key{clock_->now() + d, id}, std::move(fn));
    changed_.notify();
    return id;
  }

  void cancel(Id id) override {
    base::MutexLock lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.id == id) {
        pending_.erase(it);
        return;
      }
    }
  }

  void stop() override {
    {
      base::MutexLock lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      pending_.clear();
    }
    changed_.notify();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Key {
    base::Clock::time_point at;
    Id id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };

  void loop() {
    base::MutexLock lk(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        lk.unlock();
        base::waitAny({&changed_});
        changed_.take();
        lk.lock();
        continue;
      }
      auto first = pending_.begin();
      const auto at = first->first.at;  // the entry may go while the lock is released
      if (clock_->now() < at) {
        lk.unlock();
        clock_->waitUntil(at, {&changed_});
        changed_.take();
        lk.lock();
        continue;
      }
      auto fn = std::move(first->second);
      pending_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const std::shared_ptr<base::Clock> clock_;
  base::Mutex mu_;
  base::Signal changed_;  // a timer was added or the thread is stopping
  std::map<Key, std::function<void()>> pending_ GUARDED_BY(mu_);
  Id lastId_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Timers> newTimerThread(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<TimerThread>(std::move(clock));
}

}  // namespace quorl::engine
