#include "core/transport/errors.h"

namespace quorl::transport {

const base::Error& connectionClosed() {
  static const base::Error closed = [] {
    base::Error network(ErrNetwork), ended(ErrConnectionClosed);
    return base::Error::make(std::string(ErrConnectionClosed.text()), {&network, &ended});
  }();
  return closed;
}

}  // namespace quorl::transport
