#pragma once
// The microphone and speaker of a live call: a thin bridge between the platform's audio devices and the core
// library's audio port. Captured samples are pushed into the core as they are read; the speaker pulls the
// core's mixed playout on the audio backend's own thread. All processing (echo cancelling, coding, mixing,
// encryption) happens in the core. Samples are 48 kHz mono signed 16-bit in both directions.
//
//   CallAudio audio(core.functions(), core.handle(), controller);
//   QString error = audio.start();   // "" or e.g. "no microphone available; no speaker available"
//   connect(&audio, &CallAudio::failed, ...);   // a device that fails later
//   audio.stop();
//
// A failure of one direction never stops the other: a call without a microphone still plays the peer.

#include <QObject>
#include <QString>

#include "desktop/audio_endpoint.h"
#include "desktop/core_abi.h"

class CallAudio : public QObject {
  Q_OBJECT

 public:
  CallAudio(const quorl::desktop::CoreFunctions& core, qint64 handle, QObject* parent = nullptr);
  ~CallAudio() override;

  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // Starts the microphone, then the speaker (making the device endpoints on first use); returns their error
  // texts joined by "; ". Counts as running even when both failed, so that a failed start is not retried
  // until the caller has stopped.
  QString start();
  // Stops both directions; the endpoints stay for the next start.
  void stop();
  bool running() const { return running_; }

  // Puts another endpoint into a slot (tests); the one there is stopped and deleted.
  void setInput(AudioEndpoint* endpoint);
  void setOutput(AudioEndpoint* endpoint);

 Q_SIGNALS:
  // A later failure of either direction, while running.
  void failed(QString error);

 private:
  void adopt(AudioEndpoint*& slot, AudioEndpoint* endpoint);

  const quorl::desktop::CoreFunctions core_;
  const qint64 handle_;
  AudioEndpoint* input_ = nullptr;
  AudioEndpoint* output_ = nullptr;
  bool running_ = false;
};
