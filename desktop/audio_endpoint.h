#pragma once
// The interfaces of the sound devices behind call audio (call_audio.h) and voice notes (voice_notes.h), so that
// tests put stand-ins where the real devices would be.
//
//   if (QString error = endpoint->start(); !error.isEmpty()) show(error);
//   connect(endpoint, &AudioEndpoint::failed, ...);   // a device that fails later
//   connect(source, &PcmSource::pcm, ...);            // what a producer captured

#include <QByteArray>
#include <QObject>
#include <QString>

// One direction of sound through a device.
class AudioEndpoint : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Opens the device: the error text, or "" when it runs (or will run once an asynchronous step answers).
  virtual QString start() = 0;
  virtual void stop() = 0;

 Q_SIGNALS:
  // The device failed after a successful start.
  void failed(QString error);
};

// A producer of captured samples.
class PcmSource : public AudioEndpoint {
  Q_OBJECT

 public:
  using AudioEndpoint::AudioEndpoint;

 Q_SIGNALS:
  void pcm(QByteArray data);
};
