#pragma once
// Media sessions for tests on one machine (quorl_call_testing only): local gathering narrowed to loopback or
// to one transport, which the shipped program never asks for.
//
//   auto media = call::NewMedia(std::move(config), call::MediaTestOptions{.loopbackOnly = true, .tcp = false});

#include <memory>

#include "core/call/media.h"

namespace quorl::call {

struct MediaTestOptions {
  bool loopbackOnly = false;
  bool udp = true;
  bool tcp = true;
};

base::Result<std::shared_ptr<Media>> NewMedia(MediaConfig config, MediaTestOptions test);

}  // namespace quorl::call
