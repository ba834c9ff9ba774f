#include "core/engine/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/thread_annotations.h"

namespace quorl::engine {

namespace {

class TimerThread : public Timers {
 public:
  TimerThread() : thread_([this] { loop(); }) {}
  ~TimerThread() override { stop(); }

  Id after(std::chrono::milliseconds d, std::function<void()> fn) override {
    base::MutexLock lk(mu_);
    Id id = ++lastId_;
    if (stopping_) return id;
    pending_.emplace(Key{std::chrono::steady_clock::now() + d, id}, std::move(fn));
    cv_.notify_all();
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
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Key {
    std::chrono::steady_clock::time_point at;
    Id id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };

  void loop() {
    base::MutexLock lk(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        lk.wait(cv_);
        continue;
      }
      auto first = pending_.begin();
      const auto at = first->first.at;  // the entry may go while the lock is released
      if (std::chrono::steady_clock::now() < at) {
        lk.waitUntil(cv_, at);
        continue;
      }
      auto fn = std::move(first->second);
      pending_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> pending_ GUARDED_BY(mu_);
  Id lastId_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Timers> newTimerThread() { return std::make_shared<TimerThread>(); }

}  // namespace quorl::engine
