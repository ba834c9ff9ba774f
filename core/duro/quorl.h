/* The core library's exported functions. Every command, result and event crosses as a serialised
 * quorl.api.v1 message; call audio as signed 16-bit mono samples at 48 kHz. Any thread may call any function.
 */
#ifndef QUORL_DURO_QUORL_H
#define QUORL_DURO_QUORL_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUORL_EXPORT __attribute__((visibility("default")))
#else
#define QUORL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one serialised Event; the bytes are valid only during the call. Runs on the handle's dispatcher
 * thread, one event at a time, in the order emitted. It must not close its own handle. */
typedef void (*quorl_event_cb)(const uint8_t* event, int32_t len, void* user);

/* Opens a data directory from a serialised OpenConfig. Returns a handle (1 or more; never reused) or
 * -1 invalid configuration, -3 the data directory is in use, -2 any other failure. */
QUORL_EXPORT int64_t quorl_open(const uint8_t* config, int32_t len);

/* Runs one serialised Command. On 0 stores a buffer of at least one byte holding the serialised Result and its
 * length (0 for an empty Result); release it with quorl_free. -1: unknown handle. -2: NULL output pointer,
 * request bytes missing, closed handle, undecodable Command or unencodable Result; nothing is stored. */
QUORL_EXPORT int32_t quorl_call(int64_t handle, const uint8_t* request, int32_t len, uint8_t** result,
                                int32_t* result_len);

/* Registers the event callback (NULL: later events are dropped). */
QUORL_EXPORT void quorl_set_event_cb(int64_t handle, quorl_event_cb cb, void* user);

/* Captured samples for the current call; dropped when no call's media runs. */
QUORL_EXPORT void quorl_audio_push(int64_t handle, const int16_t* samples, int32_t count);

/* Fills `out` with playout samples and returns how many were delivered; silence and 0 without a call. */
QUORL_EXPORT int32_t quorl_audio_pull(int64_t handle, int16_t* out, int32_t count);

/* Releases a buffer returned by quorl_call (NULL allowed). */
QUORL_EXPORT void quorl_free(void* p);

/* Closes the handle: waits for its running calls, stops the account, delivers queued events, releases the
 * data directory. Unknown and already closed handles are ignored. */
QUORL_EXPORT void quorl_close(int64_t handle);

/* Calls cb(event, len, user): the one way the library calls into the program. */
QUORL_EXPORT void quorl_invoke_cb(quorl_event_cb cb, const uint8_t* event, int32_t len, void* user);

#ifdef __cplusplus
}
#endif

#endif
