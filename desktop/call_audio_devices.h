#pragma once
// The device endpoints behind CallAudio (call_audio.h), visible here only for CallAudio and its test: the
// default microphone (microphone.h) feeding the core's audio port, and the default speaker in pull mode
// reading from it.

#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <atomic>
#include <memory>

#include "desktop/call_audio.h"
#include "desktop/microphone.h"

namespace quorl::desktop {

// A read-only device whose bytes the core's playout produces on demand, in pieces of at most 20 ms. What the
// core does not deliver plays as silence. Read on the audio backend's thread: it touches only its handle.
class PullDevice : public QIODevice {
 public:
  PullDevice(decltype(&quorl_audio_pull) pull, qint64 handle, QObject* parent = nullptr);

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;
  // Samples the core has delivered so far (for the log; read on any thread).
  qint64 delivered() const { return delivered_.load(std::memory_order_relaxed); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const decltype(&quorl_audio_pull) pull_;
  const qint64 handle_;
  std::atomic<qint64> delivered_{0};
};

// The default microphone: every read is pushed into the core at once.
class DeviceInput : public AudioEndpoint {
 public:
  DeviceInput(decltype(&quorl_audio_push) push, qint64 handle,
              MicrophonePermission& permission = platformMicrophonePermission(), QObject* parent = nullptr);
  ~DeviceInput() override;

  QString start() override;
  void stop() override;
  Microphone& microphone() { return microphone_; }

 private:
  Microphone microphone_;
};

// The default speaker, pulling from the core.
class DeviceOutput : public AudioEndpoint {
 public:
  DeviceOutput(decltype(&quorl_audio_pull) pull, qint64 handle, QObject* parent = nullptr);
  ~DeviceOutput() override;

  QString start() override;
  void stop() override;

 private:
  const decltype(&quorl_audio_pull) pull_;
  const qint64 handle_;
  std::unique_ptr<QAudioSink> sink_;
  std::unique_ptr<PullDevice> device_;
  qint64 played_ = 0;  // samples the core delivered, over the devices stopped so far
};

}  // namespace quorl::desktop
