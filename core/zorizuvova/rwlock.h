#pragma once
// A reader-writer lock that prefers a waiting writer: once a writer waits, new readers wait behind it.
// The standard library's shared_mutex on this platform lets readers overtake a waiting writer, so a steady
// stream of short readers (audio pulls every few milliseconds) could keep a handle's close waiting for ever.
// Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with it.

#include <condition_variable>
#include <mutex>

namespace quorl::zorizuvova {

class PreferWriterLock {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    waitingWriters_++;
    cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    waitingWriters_--;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !writer_ && waitingWriters_ == 0; });
    readers_++;
  }
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared() {
    std::lock_guard lk(mu_);
    if (writer_ || waitingWriters_ > 0) return false;
    readers_++;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard lk(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace quorl::zorizuvova
