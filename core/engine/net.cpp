/*
 * Forwards each Net call unchanged to a transport session, adding no retry, lock or state of its
 * own, so results and errors reach the engine as the session returned them.
 */
#include "core/engine/net.h"

#include "core/transport/session.h"

namespace quorl::engine {

namespace {
class SessionNet : public Net {
 public:
  explicit SessionNet(std::shared_ptr<transport::Session> s) : s_(std::move(s)) {}
  bool Connected() const override { return s_->Connected(); }
  base::Result<quorl::wire::v1::Response> Do(const base::Context& ctx, const quorl::wire::v1::Request& req) override {
    return s_->Do(ctx, req);
  }
  base::Error Post(const quorl::wire::v1::Request& req) override { return s_->Post(req); }

 private:
  // Shared, so the session lives at least as long as this adapter; must not be null, since each
  // call dereferences it unchecked.
  std::shared_ptr<transport::Session> s_;
};
}  // namespace

std::shared_ptr<Net> sessionNet(std::shared_ptr<transport::Session> session) {
  return std::make_shared<SessionNet>(std::move(session));
}

}  // namespace quorl::engine
