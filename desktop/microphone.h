#pragma once
// The default microphone in push mode, in the program's one sample format (pcm_format.h): the one reader of
// captured sound, behind both call audio (call_audio_devices.h) and voice-note recording (voice_notes.h). Each
// read hands the whole samples that came in to the receiver, keeping an odd last byte for the next read; the
// buffer they stand in is wiped once the receiver returns, so the receiver copies what it keeps. The device is
// opened only once the platform lets the program use the microphone (microphone_permission.h); while the
// person has not answered yet, start() succeeds and the answer comes later. Its faults are told in the words
// of whoever uses it. Runs on the thread that owns it.
//
//   Microphone mic([](std::span<const int16_t> samples) { ... }, &myWording);
//   if (QString error = mic.start(); !error.isEmpty()) show(error);
//   connect(&mic, &Microphone::failed, ...);   // refused when asked, or the device failed after a start
//   mic.stop();                                // an answer that comes after this does nothing

#include <QAudioSource>
#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "desktop/microphone_permission.h"

namespace quorl::desktop {

class Microphone : public QObject {
  Q_OBJECT

 public:
  using Receiver = std::function<void(std::span<const int16_t> samples)>;
  // The error texts for each fault. Asked for when a fault happens, so that translated texts follow the
  // language in use.
  struct Wording {
    QString permissionDenied;
    QString noDevice;
    QString unsupportedFormat;
    QString cannotOpen;
    QString stopped;
  };
  using WordingOf = Wording (*)();

  Microphone(Receiver receiver, WordingOf wording, MicrophonePermission& permission = platformMicrophonePermission(),
             QObject* parent = nullptr);
  ~Microphone() override;

  // Opens the default input device (nothing to do when it is open or the person is being asked): the error
  // text, or "". When the platform has yet to ask the person, it asks and returns ""; a refusal, or a device
  // that cannot be opened once allowed, then comes as failed().
  QString start();
  // May be called from inside the receiver: the device is let go once the read that delivered has returned.
  void stop();
  bool isOpen() const { return source_ != nullptr; }
  // Hands out the whole samples that `device` has ready, keeping an odd last byte for the next read.
  void readFrom(QIODevice* device);
  // Samples handed out so far, over every start.
  qint64 captured() const { return captured_; }

 Q_SIGNALS:
  // The device stopped with an error after a successful start.
  void failed(QString error);

 private:
  // Opens the default input device: the error text, or "".
  QString open();
  void wipeBuffers();

  const Receiver receiver_;
  const WordingOf wording_;
  MicrophonePermission& permission_;
  bool active_ = false;             // between start() and stop()
  bool asking_ = false;             // a permission request is unanswered
  QAudioSource* source_ = nullptr;  // a child, deleted later: stop() may run inside its device's signal
  QIODevice* device_ = nullptr;     // owned by the source
  QByteArray pending_;              // at most one byte
  std::vector<int16_t> samples_;
  qint64 captured_ = 0;
};

}  // namespace quorl::desktop
