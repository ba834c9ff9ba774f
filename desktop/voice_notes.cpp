#include "desktop/voice_notes.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>

#include "desktop/image_encoding.h"
#include "desktop/pcm_format.h"
#include "desktop/secrets.h"

using quorl::desktop::kVoiceLimitBytes;
using quorl::desktop::Microphone;
using quorl::desktop::wipe;

// ---- The microphone ----

DevicePcmSource::DevicePcmSource(QObject* parent, quorl::desktop::MicrophonePermission& permission)
    : PcmSource(parent),
      microphone_(
          [this](std::span<const int16_t> samples) {
            const auto bytes = std::as_bytes(samples);
            QByteArray piece(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
            Q_EMIT pcm(piece);
            wipe(piece);
          },
          &DevicePcmSource::wording, permission) {
  connect(&microphone_, &Microphone::failed, this, &AudioEndpoint::failed);
}

DevicePcmSource::~DevicePcmSource() { stop(); }

// The recording cannot start on a device that does not take the one sample format, so that fault reads as one
// that cannot open.
Microphone::Wording DevicePcmSource::wording() {
  return {.permissionDenied = tr("Microphone permission denied"),
          .noDevice = tr("No microphone available"),
          .unsupportedFormat = tr("Cannot open the microphone"),
          .cannotOpen = tr("Cannot open the microphone"),
          .stopped = tr("The microphone stopped")};
}

QString DevicePcmSource::start() { return microphone_.start(); }

void DevicePcmSource::stop() { microphone_.stop(); }

// ---- The recorder ----

VoiceRecorder::VoiceRecorder(QObject* parent) : QObject(parent) {
  tickTimer_.setInterval(200);
  connect(&tickTimer_, &QTimer::timeout, this, [this] { Q_EMIT tick(elapsedMs()); });
  source_ = new DevicePcmSource(this);
  wire(source_);
}

VoiceRecorder::~VoiceRecorder() { cancel(); }

void VoiceRecorder::wire(PcmSource* source) {
  connect(source, &PcmSource::pcm, this, &VoiceRecorder::append);
  connect(source, &PcmSource::failed, this, &VoiceRecorder::failed);
}

void VoiceRecorder::setSource(PcmSource* source) {
  cancel();
  delete source_;
  source_ = source;
  source_->setParent(this);
  wire(source_);
}

QString VoiceRecorder::start() {
  if (recording_) return QString();
  wipe(buffer_);
  if (QString error = source_->start(); !error.isEmpty()) return error;
  recording_ = true;
  tickTimer_.start();
  Q_EMIT tick(0);
  return QString();
}

void VoiceRecorder::append(const QByteArray& data) {
  if (!recording_) return;
  buffer_.append(data);
  if (buffer_.size() >= kVoiceLimitBytes) {
    buffer_.truncate(kVoiceLimitBytes);
    Q_EMIT limitReached();
  }
}

QByteArray VoiceRecorder::stop() {
  if (!recording_) return {};
  recording_ = false;
  tickTimer_.stop();
  source_->stop();
  QByteArray copy(buffer_.constData(), buffer_.size() & ~qsizetype(1));
  wipe(buffer_);
  return copy;
}

void VoiceRecorder::cancel() {
  QByteArray dropped = stop();
  wipe(dropped);
}

// ---- The player ----

VoicePlayer::VoicePlayer(QObject* parent) : QObject(parent) {}

VoicePlayer::~VoicePlayer() { stop(); }

QString VoicePlayer::play(const QString& id, const QByteArray& pcm) {
  stop();
  const QAudioDevice output = QMediaDevices::defaultAudioOutput();
  if (output.isNull()) return tr("No audio output device");
  samples_ = QByteArray(pcm.constData(), pcm.size());
  buffer_.setData(samples_);
  buffer_.open(QIODevice::ReadOnly);
  sink_ = new QAudioSink(output, quorl::desktop::pcmFormat(), this);
  const quint64 playback = ++generation_;
  // The end of the samples (idle) or a stop by the backend ends this playback, later and never from inside
  // the sink's own signal; by then a newer playback may have begun, which must go on.
  connect(sink_, &QAudioSink::stateChanged, this, [this, playback](QAudio::State state) {
    if (state != QAudio::StoppedState && state != QAudio::IdleState) return;
    QMetaObject::invokeMethod(
        this,
        [this, playback] {
          if (playback == generation_) stop();
        },
        Qt::QueuedConnection);
  });
  sink_->start(&buffer_);
  if (sink_->error() != QAudio::NoError) {
    stop();
    return tr("Cannot play audio");
  }
  id_ = id;
  Q_EMIT stateChanged();
  return QString();
}

void VoicePlayer::stop() {
  if (sink_) {
    sink_->disconnect(this);
    sink_->stop();
    delete sink_;
    sink_ = nullptr;
  }
  buffer_.close();
  buffer_.setData(QByteArray());
  wipe(samples_);
  if (!id_.isEmpty()) {
    id_.clear();
    Q_EMIT stateChanged();
  }
}
