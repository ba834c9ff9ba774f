/*
 * Copies the test's transport and loopback switches into connection settings, leaves the others at
 * their defaults, and creates the session.
 */
#include "core/call/media_testing.h"

#include "core/call/media_access.h"

namespace quorl::call {

base::Result<std::shared_ptr<Media>> NewMedia(MediaConfig config, MediaTestOptions test) {
  rtc::Settings s;
  s.udp = test.udp;
  s.tcp = test.tcp;
  s.loopbackOnly = test.loopbackOnly;
  return MediaAccess::create(std::move(config), s);
}

}  // namespace quorl::call
