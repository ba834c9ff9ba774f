#pragma once
// A reader-writer lock that prefers a waiting writer: once a writer waits, new readers wait behind it.
// The standard library's shared_mutex on this platform lets readers overtake a waiting writer, so a steady
// stream of short readers (audio pulls every few milliseconds) could keep a handle's close waiting for ever.
// Meets the SharedMutex requirements; base::ReaderLockOf and base::WriterLockOf hold it where the thread-safety
// analysis should see it.

#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.h"

namespace quorl::zorizuvova {

class CAPABILITY("mutex") PreferWriterLock {
 public:
  void lock() ACQUIRE() {
    base::MutexLock lk(mu_);
    waitingWriters_++;
    lk.wait(cv_, [&] {
      mu_.assertHeld();
      return !writer_ && readers_ == 0;
    });
    waitingWriters_--;
    writer_ = true;
  }
  bool try_lock() TRY_ACQUIRE(true) {
    base::MutexLock lk(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() RELEASE() {
    {
      base::MutexLock lk(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }

  void lock_shared() ACQUIRE_SHARED() {
    base::MutexLock lk(mu_);
    lk.wait(cv_, [&] {
      mu_.assertHeld();
      return !writer_ && waitingWriters_ == 0;
    });
    readers_++;
  }
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    base::MutexLock lk(mu_);
    if (writer_ || waitingWriters_ > 0) return false;
    readers_++;
    return true;
  }
  void unlock_shared() RELEASE_SHARED() {
    bool last;
    {
      base::MutexLock lk(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int waitingWriters_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace quorl::zorizuvova
