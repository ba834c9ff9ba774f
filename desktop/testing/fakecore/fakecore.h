#pragma once
// A stand-in for the core library with the same exported C functions, for the desktop program's tests and
// for running the program before the real library exists. It knows nothing of the api schema beyond the
// wire format: commands are told apart by their body case (the field number of the one field they carry),
// and replies and events are the serialised bytes the test hands in.
//
// What it does by default: open takes an exclusive lock on "<data_dir>/lock" (a second open of the same
// directory, in this process or another, answers -3), an empty data_dir answers -1; Status answers
// "needs onboarding"; every other command succeeds without a body. Events handed to emitEvent are delivered
// one at a time from a dispatcher thread of the handle, as the real library does.
//
// Environment, read at each open: QUORL_FAKECORE_OPEN_CODE forces the open's answer (e.g. -2);
// QUORL_FAKECORE_TRACE=1 writes "fakecore: open", "fakecore: close" lines to standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorl::fakecore {

struct Reply {
  int32_t rc = 0;              // what quorl_call returns
  std::string bytes;           // the result bytes stored when rc is 0
  bool bufferOnError = false;  // also store a result buffer when rc is not 0
};

// Decides the reply to one command; runs on the caller's (worker) thread.
using Handler = std::function<Reply(int bodyCase, const std::string& command)>;

struct Recorded {
  int bodyCase = 0;
  std::string bytes;
  std::string thread;  // name of the calling thread
};

// Forgets every script, record and gate and opens every held gate. Handles stay open.
void reset();

// 0 restores the normal open; any other value is returned by every later open.
void setOpenCode(int64_t code);

// Sticky reply for a body case; a queued one-shot reply of the case is used first.
void setReply(int bodyCase, Reply reply);
void queueReply(int bodyCase, Reply reply);
// Consulted for cases with neither a queued nor a sticky reply.
void setHandler(Handler handler);

// While a case is held, its commands block inside quorl_call until released (in arrival order they then
// go on together). waitHeld waits until at least n commands of the case are blocked.
void hold(int bodyCase);
void release(int bodyCase);
bool waitHeld(int bodyCase, size_t n, std::chrono::milliseconds timeout);

std::vector<Recorded> recorded();
std::vector<Recorded> recorded(int bodyCase);
// Waits until at least n commands of the case were recorded.
bool waitRecorded(int bodyCase, size_t n, std::chrono::milliseconds timeout);
void clearRecorded();

// Queues serialised Event bytes to the newest open handle's dispatcher; false when none is open.
bool emitEvent(const std::string& bytes);
// Waits until every queued event was handed to the callback (or dropped for want of one).
bool waitEventsDelivered(std::chrono::milliseconds timeout);

int64_t newestHandle();
bool isOpen(int64_t handle);
// Result buffers given back to quorl_free that were not all zeros.
size_t dirtyFrees();
// Samples pushed through quorl_audio_push since the last reset; the pushed samples themselves (the last 10 s).
int64_t pushedSamples();
std::vector<int16_t> pushedAudio();
void clearPushedAudio();
// What quorl_audio_pull delivers (silence when none is set): writes `count` samples. Runs on the puller's
// thread under the stand-in's lock. pulls() lists the count asked for by each pull since the last reset.
using PullSource = std::function<void(int16_t* out, int32_t count)>;
void setPullSource(PullSource source);
std::vector<int32_t> pulls();
// Calls in the order they happened: "open <code>", "call <case>" (arrived), "done <case>" (answered),
// "set_event_cb", "close <handle>".
std::vector<std::string> trace();

}  // namespace quorl::fakecore
