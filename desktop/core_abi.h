#pragma once
// The exported C functions of the core library, as the desktop program calls them. Every command, result
// and event crosses as serialised bytes of the api schema; call audio as 16-bit mono samples at 48 kHz.

#include <cstdint>

extern "C" {

// Receives one serialised Event; the bytes are valid only during the call.
typedef void (*quorl_event_cb)(const unsigned char* buf, int32_t len, void* user);

// A handle of 1 or more, or -1 (invalid configuration), -3 (data directory in use), -2 (any other failure).
int64_t quorl_open(const unsigned char* config, int32_t len);
// 0: *out and *out_len hold the serialised Result (release *out with quorl_free); -1: unknown handle;
// -2: closed handle, undecodable command or missing output pointers.
int32_t quorl_call(int64_t handle, const unsigned char* req, int32_t len, unsigned char** out, int32_t* out_len);
void quorl_set_event_cb(int64_t handle, quorl_event_cb cb, void* user);
void quorl_audio_push(int64_t handle, const int16_t* samples, int32_t count);
int32_t quorl_audio_pull(int64_t handle, int16_t* samples, int32_t count);
void quorl_free(void* p);
void quorl_close(int64_t handle);
void quorl_invoke_cb(quorl_event_cb cb, const unsigned char* buf, int32_t len, void* user);

}  // extern "C"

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
