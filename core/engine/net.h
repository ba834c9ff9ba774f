#pragma once
// The server as the engine sees it: whether a connection is up, one request with its response, and one
// request sent without waiting for its answer. The account's server session serves it in
// production (sessionNet); unit tests script their own.

#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "wire/v1/wire.pb.h"

namespace quorl::transport {
class Session;
}

namespace quorl::engine {

class Net {
 public:
  virtual ~Net() = default;
  // True while an authenticated connection is published.
  virtual bool Connected() const = 0;
  // One request and its response, whatever the response's error code.
  virtual base::Result<wire::v1::Response> Do(const base::Context& ctx, const wire::v1::Request& req) = 0;
  // One request sent in order after those before it, without waiting for (or ever seeing) its answer; an error
  // only when it could not be sent at all. For requests whose loss costs nothing but a repeat, such as
  // acknowledgements: waiting for their answers would keep the connection reading pushes without bound.
  virtual base::Error Post(const wire::v1::Request& req) = 0;
};

// The account's server session as the engine's Net.
std::shared_ptr<Net> sessionNet(std::shared_ptr<transport::Session> session);

}  // namespace quorl::engine
