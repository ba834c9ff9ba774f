#pragma once
// The core library's exported functions, as the desktop program finds them in the library it loads.

#include "core/duro/quorl.h"

namespace quorl::desktop {

// The functions the program calls, as found in the loaded core library. All null when none was loaded.
struct CoreFunctions {
  decltype(&quorl_open) open = nullptr;
  decltype(&quorl_call) call = nullptr;
  decltype(&quorl_set_event_cb) setEventCb = nullptr;
  decltype(&quorl_audio_push) audioPush = nullptr;
  decltype(&quorl_audio_pull) audioPull = nullptr;
  decltype(&quorl_free) free = nullptr;
  decltype(&quorl_close) close = nullptr;

  bool complete() const { return open && call && setEventCb && audioPush && audioPull && free && close; }
};

}  // namespace quorl::desktop
