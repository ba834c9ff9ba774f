#pragma once
// Ties asio operations to a cancellation context. When the context ends, `cancel` runs on the executor's thread
// (never on the thread that ended the context), unless the guard was disarmed first. Arm and disarm on the
// executor's thread: the flag they share is then only ever touched there.

#include <utility>  // before asio

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "core/base/context.h"

namespace quorl::netx {

class ContextCancel {
 public:
  ContextCancel(const base::Context& ctx, boost::asio::any_io_executor ex, std::function<void()> cancel)
      : state_(std::make_shared<State>()) {
    state_->cancel = std::move(cancel);
    reg_ = ctx.onDone([st = state_, ex = std::move(ex)] {
      boost::asio::post(ex, [st] {
        if (st->armed) st->cancel();
      });
    });
  }
  ~ContextCancel() { disarm(); }
  ContextCancel(const ContextCancel&) = delete;
  ContextCancel& operator=(const ContextCancel&) = delete;

  void disarm() {
    state_->armed = false;
    reg_.reset();
  }

 private:
  struct State {
    bool armed = true;
    std::function<void()> cancel;
  };
  std::shared_ptr<State> state_;
  base::Context::Registration reg_;
};

}  // namespace quorl::netx
