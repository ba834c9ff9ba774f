// Call audio: the pair of endpoints and the default devices behind them.

#include "desktop/call_audio.h"

#include <QAudioDevice>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstring>

#include "desktop/call_audio_devices.h"
#include "desktop/pcm_format.h"

Q_LOGGING_CATEGORY(lcCallAudio, "quorl.desktop.callaudio")

namespace quorl::desktop {

namespace {
constexpr int kChunkSamples = 960;  // 20 ms: the most one pull asks the core for
constexpr qint64 kChunkBytes = kChunkSamples * 2;
}  // namespace

// ---- Speaker ----

PullDevice::PullDevice(decltype(&quorl_audio_pull) pull, qint64 handle, QObject* parent)
    : QIODevice(parent), pull_(pull), handle_(handle) {}

qint64 PullDevice::bytesAvailable() const { return QIODevice::bytesAvailable() + kChunkBytes; }

qint64 PullDevice::readData(char* data, qint64 maxSize) {
  if (maxSize < 2) return 0;
  const qint64 total = maxSize / 2;
  std::array<int16_t, kChunkSamples> chunk;
  for (qint64 done = 0; done < total;) {
    const int count = static_cast<int>(std::min<qint64>(kChunkSamples, total - done));
    std::memset(chunk.data(), 0, static_cast<size_t>(count) * sizeof(int16_t));
    if (pull_) delivered_.fetch_add(pull_(handle_, chunk.data(), count), std::memory_order_relaxed);
    std::memcpy(data + done * 2, chunk.data(), static_cast<size_t>(count) * sizeof(int16_t));
    done += count;
  }
  return total * 2;
}

DeviceOutput::DeviceOutput(decltype(&quorl_audio_pull) pull, qint64 handle, QObject* parent)
    : AudioEndpoint(parent), pull_(pull), handle_(handle) {}

DeviceOutput::~DeviceOutput() { stop(); }

QString DeviceOutput::start() {
  if (sink_) return QString();
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return QStringLiteral("no speaker available");
  const QAudioFormat format = pcmFormat();
  if (!device.isFormatSupported(format)) return QStringLiteral("speaker does not support 48 kHz mono");
  device_ = std::make_unique<PullDevice>(pull_, handle_);
  device_->open(QIODevice::ReadOnly);
  sink_ = std::make_unique<QAudioSink>(device, format);
  sink_->start(device_.get());
  if (sink_->error() != QAudio::NoError) {
    stop();
    return QStringLiteral("cannot open speaker");
  }
  QAudioSink* sink = sink_.get();
  connect(sink, &QAudioSink::stateChanged, this, [this, sink](QAudio::State state) {
    if (state == QAudio::StoppedState && sink->error() != QAudio::NoError)
      Q_EMIT failed(QStringLiteral("speaker stopped"));
  });
  return QString();
}

void DeviceOutput::stop() {
  if (device_) played_ += device_->delivered();
  if (sink_) {
    qCInfo(lcCallAudio) << "speaker stopped;" << played_ << "samples from the call so far";
    sink_->disconnect(this);
    sink_->stop();
    sink_.reset();
  }
  device_.reset();
}

// ---- Microphone ----

namespace {
Microphone::Wording callWording() {
  return {.permissionDenied = QStringLiteral("microphone permission denied"),
          .noDevice = QStringLiteral("no microphone available"),
          .unsupportedFormat = QStringLiteral("microphone does not support 48 kHz mono"),
          .cannotOpen = QStringLiteral("cannot open microphone"),
          .stopped = QStringLiteral("microphone stopped")};
}
}  // namespace

DeviceInput::DeviceInput(decltype(&quorl_audio_push) push, qint64 handle, MicrophonePermission& permission,
                         QObject* parent)
    : AudioEndpoint(parent),
      microphone_(
          [push, handle](std::span<const int16_t> samples) {
            if (push) push(handle, samples.data(), static_cast<int32_t>(samples.size()));
          },
          &callWording, permission) {
  connect(&microphone_, &Microphone::failed, this, &AudioEndpoint::failed);
}

DeviceInput::~DeviceInput() { stop(); }

QString DeviceInput::start() { return microphone_.start(); }

void DeviceInput::stop() {
  if (microphone_.isOpen())
    qCInfo(lcCallAudio) << "microphone stopped;" << microphone_.captured() << "samples captured so far";
  microphone_.stop();
}

}  // namespace quorl::desktop

// ---- The pair ----

using quorl::desktop::DeviceInput;
using quorl::desktop::DeviceOutput;

CallAudio::CallAudio(const quorl::desktop::CoreFunctions& core, qint64 handle, QObject* parent)
    : QObject(parent), core_(core), handle_(handle) {}

CallAudio::~CallAudio() {
  running_ = false;
  if (input_) input_->stop();
  if (output_) output_->stop();
}

QString CallAudio::start() {
  if (!input_) setInput(new DeviceInput(core_.audioPush, handle_));
  if (!output_) setOutput(new DeviceOutput(core_.audioPull, handle_));
  running_ = true;
  QStringList errors;
  for (AudioEndpoint* endpoint : {input_, output_}) {
    const QString error = endpoint->start();
    if (!error.isEmpty()) errors << error;
  }
  return errors.join(QStringLiteral("; "));
}

void CallAudio::stop() {
  running_ = false;
  if (input_) input_->stop();
  if (output_) output_->stop();
}

void CallAudio::setInput(AudioEndpoint* endpoint) { adopt(input_, endpoint); }
void CallAudio::setOutput(AudioEndpoint* endpoint) { adopt(output_, endpoint); }

void CallAudio::adopt(AudioEndpoint*& slot, AudioEndpoint* endpoint) {
  if (slot) {
    slot->stop();
    delete slot;
  }
  slot = endpoint;
  if (!endpoint) return;
  endpoint->setParent(this);
  connect(endpoint, &AudioEndpoint::failed, this, [this](const QString& error) {
    if (running_) Q_EMIT failed(error);
  });
}
