#pragma once
// The media session's construction with every gathering setting, for media.cpp and the test library; not part
// of the call layer's interface.

#include <memory>

#include "core/call/media.h"
#include "core/call/rtc/peer.h"

namespace quorl::call {

struct MediaAccess {
  // NewMedia with the given local gathering (a proxy in the configuration still narrows it further).
  static base::Result<std::shared_ptr<Media>> create(MediaConfig config, rtc::Settings gathering);
};

}  // namespace quorl::call
