#pragma once
// Lock discipline that the compiler checks: Clang's thread-safety attributes (scripts/threadcheck compiles the
// annotated code with -Wthread-safety as an error), and the annotated lock types that carry them. Under GCC the
// attributes are empty and the types are plain std::mutex wrappers.
//
//   class Counter {
//    public:
//     void add() EXCLUDES(mu_) {
//       base::MutexLock lk(mu_);
//       bump();
//     }
//    private:
//     void bump() REQUIRES(mu_) { ++n_; }
//     base::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// A condition variable waits through `MutexLock::wait`; state read in its predicate is known to be guarded, so
// the predicate names the lock it runs under with `mu.assertHeld()` (a no-op) or a REQUIRES on the lambda.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUORL_THREAD_ATTR(x) __attribute__((x))
#else
#define QUORL_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) QUORL_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY QUORL_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) QUORL_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) QUORL_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORL_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORL_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORL_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORL_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORL_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUORL_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUORL_THREAD_ATTR(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORL_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) QUORL_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUORL_THREAD_ATTR(no_thread_safety_analysis)

namespace quorl::base {

// A std::mutex the analysis knows about. Lockable, so std::condition_variable_any and std::scoped_lock take it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds this lock where it cannot see so (a wait predicate, a callback).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; `unlock` ends the hold early, `lock` takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }

  // Waits on `cv` for one wake-up (or a spurious one), the lock released while blocked and held again on return.
  void wait(std::condition_variable& cv) { cv.wait(lk_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline) {
    return cv.wait_until(lk_, deadline);
  }
  // Waits on `cv` until `pred` holds, the lock released while blocked and held again on return.
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lk_, std::move(pred));
  }
  // As wait; false when the time ran out with `pred` still false.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    return cv.wait_until(lk_, deadline, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv.wait_for(lk_, d, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A std::shared_mutex the analysis knows about: readers share it, a writer holds it alone.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a shared lock (a SharedMutex, or any annotated reader-writer lock) for its scope.
template <class M>
class SCOPED_CAPABILITY ReaderLockOf {
 public:
  explicit ReaderLockOf(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLockOf() RELEASE() { mu_.unlock_shared(); }
  ReaderLockOf(const ReaderLockOf&) = delete;
  ReaderLockOf& operator=(const ReaderLockOf&) = delete;

 private:
  M& mu_;
};

// Holds an exclusive lock (a SharedMutex, or any annotated reader-writer lock) for its scope.
template <class M>
class SCOPED_CAPABILITY WriterLockOf {
 public:
  explicit WriterLockOf(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLockOf() RELEASE() { mu_.unlock(); }
  WriterLockOf(const WriterLockOf&) = delete;
  WriterLockOf& operator=(const WriterLockOf&) = delete;

 private:
  M& mu_;
};

using ReaderLock = ReaderLockOf<SharedMutex>;
using WriterLock = WriterLockOf<SharedMutex>;

}  // namespace quorl::base
