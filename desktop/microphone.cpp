#include "desktop/microphone.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <algorithm>
#include <cstring>

#include "core/base/secret.h"
#include "desktop/pcm_format.h"
#include "desktop/secrets.h"

namespace quorl::desktop {

using base::secureZero;

Microphone::Microphone(Receiver receiver, WordingOf wording, MicrophonePermission& permission, QObject* parent)
    : QObject(parent), receiver_(std::move(receiver)), wording_(wording), permission_(permission) {}

Microphone::~Microphone() {
  stop();
  samples_ = {};
}

QString Microphone::start() {
  active_ = true;
  if (source_ || asking_) return QString();
  switch (permission_.status()) {
    case MicrophoneAccess::Granted:
      return open();
    case MicrophoneAccess::Denied:
      return wording_().permissionDenied;
    case MicrophoneAccess::Undetermined:
      break;
  }
  asking_ = true;
  permission_.request(this, [this](bool granted) {
    asking_ = false;
    if (!active_) return;  // stopped while the person was asked
    const QString error = granted ? open() : wording_().permissionDenied;
    if (!error.isEmpty()) Q_EMIT failed(error);
  });
  return QString();
}

QString Microphone::open() {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  if (device.isNull()) return wording_().noDevice;
  const QAudioFormat format = pcmFormat();
  if (!device.isFormatSupported(format)) return wording_().unsupportedFormat;
  source_ = new QAudioSource(device, format, this);
  device_ = source_->start();
  if (!device_ || source_->error() != QAudio::NoError) {
    delete source_;
    source_ = nullptr;
    device_ = nullptr;
    return wording_().cannotOpen;
  }
  connect(device_, &QIODevice::readyRead, this, [this] { readFrom(device_); });
  QAudioSource* source = source_;
  connect(source, &QAudioSource::stateChanged, this, [this, source](QAudio::State state) {
    if (state == QAudio::StoppedState && source->error() != QAudio::NoError) Q_EMIT failed(wording_().stopped);
  });
  return QString();
}

void Microphone::readFrom(QIODevice* device) {
  if (!device) return;
  qint64 available = device->bytesAvailable();
  // The platform's capture device does not count what it holds; its source does.
  if (available < 1 && source_ && device == device_) available = source_->bytesAvailable();
  if (available < 1) return;
  const qsizetype kept = pending_.size();
  pending_.resize(kept + available);
  const qint64 got = device->read(pending_.data() + kept, available);
  const qsizetype filled = kept + std::max<qint64>(got, 0);
  const qsizetype count = filled / 2;
  if (count > 0) {
    samples_.resize(static_cast<size_t>(count));
    std::memcpy(samples_.data(), pending_.constData(), static_cast<size_t>(count) * 2);
    if (receiver_) receiver_(samples_);
    captured_ += count;
    secureZero(samples_.data(), samples_.size() * sizeof(int16_t));
  }
  // The odd byte (if any) stays for the next read; the captured sound does not.
  const QByteArray rest = pending_.mid(count * 2, filled - count * 2);
  wipe(pending_);
  pending_ = rest;
}

void Microphone::wipeBuffers() {
  wipe(pending_);
  secureZero(samples_.data(), samples_.size() * sizeof(int16_t));
}

void Microphone::stop() {
  active_ = false;
  if (source_) {
    source_->disconnect(this);
    if (device_) device_->disconnect(this);
    source_->stop();
    source_->deleteLater();
    source_ = nullptr;
  }
  device_ = nullptr;
  wipeBuffers();
}

}  // namespace quorl::desktop
