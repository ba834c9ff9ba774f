#include "core/transport/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quorl::transport {

base::Error enableKeepalive(int fd) {
  auto set = [fd](int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; };
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
  ok = ok && set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds);
#else
  ok = ok && set(IPPROTO_TCP, TCP_KEEPALIVE, kKeepaliveIdleSeconds);
#endif
  ok = ok && set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds);
  ok = ok && set(IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
#ifdef TCP_USER_TIMEOUT
  ok = ok && set(IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMillis);
#endif
  if (!ok) return base::errorf("keepalive: %s", std::strerror(errno));
  return base::Error();
}

}  // namespace quorl::transport
