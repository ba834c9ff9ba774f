#pragma once
// Cancellation contexts with deadlines. A context is a cheap handle; children end when their parent ends.
//
//   auto ctx = parent.withTimeout(15s);
//   if (auto err = ctx.wait(queue)) return err.wrap("dial");

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/sync.h"

namespace quorl::base {

class Context {
 public:
  // The root: never ends.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and its children with ErrCanceled. The parent is not touched. No effect on the root.
  void cancel() const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; empty while live.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Ready once the context has ended; for waitAny.
  const Waitable& doneSignal() const;

  // Waits until `w` is ready (empty error) or the context ends (its error).
  Error wait(const Waitable& w) const;
  // Sleeps for `d`; the context's error when it ends first.
  Error sleep(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has ended already). The callback runs
  // on whichever thread ends the context: keep it short and never take a lock the canceller may hold.
  // Dropping the registration before the context ends forgets the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quorl::base
