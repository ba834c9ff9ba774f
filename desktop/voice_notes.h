#pragma once
// Voice notes on this computer: recording from the default microphone and playing decoded notes on the
// default speaker. Samples are 48,000 a second, one channel, signed 16-bit in the machine's byte order
// (96 bytes a millisecond). Everything runs on the GUI thread; only the speaker's backend reads the player's
// buffer on its own thread, and the buffer changes only after the speaker has been stopped.
//
//   VoiceRecorder recorder;
//   if (QString error = recorder.start(); !error.isEmpty()) show(error);
//   ...
//   QByteArray pcm = recorder.stop();  // even length, at most 28,800,000 bytes; wipe it when done
//
//   VoicePlayer player;
//   player.play(msgId, pcm);           // stateChanged() now, and again when the samples run out

#include <QAudioFormat>
#include <QBuffer>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "desktop/audio_endpoint.h"
#include "desktop/microphone.h"

class QAudioSink;
class QIODevice;

namespace quorl::desktop {

inline constexpr int kVoiceBytesPerMs = 96;
// Five minutes of sound.
inline constexpr qsizetype kVoiceLimitBytes = 28800000;
// 300 ms: a shorter recording is dropped without a word.
inline constexpr qsizetype kVoiceShortestBytes = 28800;

}  // namespace quorl::desktop

// The default microphone (microphone.h), its faults in the words of the chat screen.
class DevicePcmSource : public PcmSource {
  Q_OBJECT

 public:
  explicit DevicePcmSource(
      QObject* parent = nullptr,
      quorl::desktop::MicrophonePermission& permission = quorl::desktop::platformMicrophonePermission());
  ~DevicePcmSource() override;

  QString start() override;
  void stop() override;

 private:
  static quorl::desktop::Microphone::Wording wording();

  quorl::desktop::Microphone microphone_;
};

class VoiceRecorder : public QObject {
  Q_OBJECT

 public:
  explicit VoiceRecorder(QObject* parent = nullptr);
  ~VoiceRecorder() override;

  // Starts a recording (nothing when one runs); the source's error text otherwise, the recorder staying idle.
  QString start();
  // The samples recorded, cut to whole samples; empty when not recording.
  QByteArray stop();
  // Stops and wipes what was recorded.
  void cancel();
  int elapsedMs() const { return static_cast<int>(buffer_.size() / quorl::desktop::kVoiceBytesPerMs); }
  bool recording() const { return recording_; }
  // Replaces the source (the recorder owns it); a running recording is dropped.
  void setSource(PcmSource* source);
  PcmSource* source() const { return source_; }

 Q_SIGNALS:
  void tick(int elapsedMs);
  void limitReached();
  void failed(QString error);

 private:
  void wire(PcmSource* source);
  void append(const QByteArray& data);

  PcmSource* source_ = nullptr;
  QByteArray buffer_;
  bool recording_ = false;
  QTimer tickTimer_;
};

class VoicePlayer : public QObject {
  Q_OBJECT

 public:
  explicit VoicePlayer(QObject* parent = nullptr);
  ~VoicePlayer() override;

  // Plays the samples as message `id`, ending any playback first; an error text, empty on success.
  QString play(const QString& id, const QByteArray& pcm);
  void stop();
  QString id() const { return id_; }

 Q_SIGNALS:
  void stateChanged();

 private:
  QAudioSink* sink_ = nullptr;
  QBuffer buffer_;
  QByteArray samples_;
  QString id_;
  // Counts playbacks, so that the stop queued when one playback ended never stops a later one.
  quint64 generation_ = 0;
};
