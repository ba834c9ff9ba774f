#include "desktop/testing/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace testing {

std::vector<int16_t> tone(double hz, int ms, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(kSoundRate) * ms / 1000);
  for (size_t i = 0; i < out.size(); ++i) {
    double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kSoundRate);
    out[i] = static_cast<int16_t>(std::lround(v * 32767));
  }
  return out;
}

double energyAt(const std::vector<int16_t>& samples, double hz) {
  if (samples.empty()) return 0;
  double re = 0, im = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kSoundRate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(samples.size()) / 32768;
}

SoundRecording::SoundRecording(const QProcessEnvironment& env, const QString& device, const QString& file)
    : file_(file) {
  parec_.setProcessEnvironment(env);
  parec_.setStandardOutputFile(file_);
  parec_.start("parec",
               {"--device=" + device, "--rate=48000", "--channels=1", "--format=s16le", "--raw", "--latency-msec=20"});
  parec_.waitForStarted();
}

SoundRecording::~SoundRecording() {
  parec_.kill();
  parec_.waitForFinished();
  QFile::remove(file_);
}

bool SoundRecording::running() const { return parec_.state() == QProcess::Running; }

std::vector<int16_t> SoundRecording::samples() const {
  QFile f(file_);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = f.readAll();
  std::vector<int16_t> out(static_cast<size_t>(bytes.size()) / 2);
  std::memcpy(out.data(), bytes.constData(), out.size() * 2);
  return out;
}

SoundServer::SoundServer() : dir_(QDir::tempPath() + "/quorl-sound-XXXXXX") {}

SoundServer::~SoundServer() {
  stopMicrophone();
  server_.kill();
  server_.waitForFinished();
}

QString SoundServer::socketPath() const { return dir_.filePath("native"); }

QProcessEnvironment SoundServer::environment(const QProcessEnvironment& base) const {
  QProcessEnvironment env = base;
  env.insert("PULSE_SERVER", "unix:" + socketPath());
  // Never start or find another server: a test must hear only its own devices.
  env.insert("PULSE_CLIENTCONFIG", dir_.filePath("client.conf"));
  return env;
}

void SoundServer::useInThisProcess() const {
  qputenv("PULSE_SERVER", ("unix:" + socketPath()).toUtf8());
  qputenv("PULSE_CLIENTCONFIG", dir_.filePath("client.conf").toUtf8());
}

bool SoundServer::start() {
  if (!dir_.isValid()) {
    error_ = "cannot make a directory for the sound server: " + dir_.errorString();
    return false;
  }
  QFile client(dir_.filePath("client.conf"));
  if (!client.open(QIODevice::WriteOnly) || client.write("autospawn = no\n") < 0) {
    error_ = "cannot write the sound client's configuration";
    return false;
  }
  client.close();
  const QString rate = QString::number(kSoundRate);
  QFile script(dir_.filePath("default.pa"));
  if (!script.open(QIODevice::WriteOnly)) {
    error_ = "cannot write the sound server's script";
    return false;
  }
  script.write(QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                       "load-module module-null-sink sink_name=speaker rate=%2 channels=1 format=s16le\n"
                       "load-module module-pipe-source source_name=microphone file=%3 rate=%2 channels=1 "
                       "format=s16le\n"
                       "set-default-sink speaker\n"
                       "set-default-source microphone\n")
                   .arg(socketPath(), rate, dir_.filePath("microphone"))
                   .toUtf8());
  script.close();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir_.path());
  env.insert("XDG_RUNTIME_DIR", dir_.path());
  env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
  env.insert("PULSE_RUNTIME_PATH", dir_.filePath("runtime"));
  // On a session bus every server claims one well-known name and a second one stops waiting for it: a test's
  // servers keep off the bus (they need nothing from it).
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  server_.setProcessEnvironment(env);
  server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server_.start("pulseaudio",
                {"-n", "-F", script.fileName(), "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error"});
  if (!server_.waitForStarted()) {
    error_ = "cannot start pulseaudio: " + server_.errorString();
    return false;
  }
  QDeadlineTimer deadline(15000);
  while (!deadline.hasExpired()) {
    if (server_.state() != QProcess::Running) {
      error_ = "pulseaudio stopped at start";
      return false;
    }
    if (QFile::exists(socketPath()) && pactl({"info"})) return true;
    QThread::msleep(50);
  }
  error_ = "pulseaudio did not answer within 15 s";
  return false;
}

bool SoundServer::pactl(const QStringList& args) {
  QProcess p;
  p.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start("pactl", args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void SoundServer::playIntoMicrophone(std::vector<int16_t> samples) {
  stopMicrophone();
  stopWriter_ = false;
  writer_ = std::thread([this, path = dir_.filePath("microphone").toStdString(), samples = std::move(samples)] {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // A small pipe keeps what was written close to what is heard now, so a stop is heard promptly.
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    const char* at = reinterpret_cast<const char*>(samples.data());
    size_t left = samples.size() * sizeof(int16_t);
    // The pipe source passes on whatever it reads at once, so the writer keeps the pace of a real microphone:
    // each 20 ms piece no earlier than it would have been spoken.
    constexpr size_t kPieceBytes = size_t(kSoundRate) / 50 * sizeof(int16_t);
    const auto started = std::chrono::steady_clock::now();
    size_t written = 0;
    while (left > 0 && !stopWriter_) {
      const auto due =
          started + std::chrono::microseconds(int64_t(written / sizeof(int16_t) * 1000000 / size_t(kSoundRate)));
      std::this_thread::sleep_until(due);
      ssize_t n = ::write(fd, at, std::min(left, kPieceBytes));
      if (n > 0) {
        written += static_cast<size_t>(n);
        at += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
    ::close(fd);
  });
}

void SoundServer::stopMicrophone() {
  stopWriter_ = true;
  if (writer_.joinable()) writer_.join();
}

std::unique_ptr<SoundRecording> SoundServer::recordSpeaker() const {
  return std::make_unique<SoundRecording>(environment(QProcessEnvironment::systemEnvironment()), "speaker.monitor",
                                          dir_.filePath(QString("speaker-%1.raw").arg(recordings_++)));
}

std::unique_ptr<SoundRecording> SoundServer::recordMicrophone() const {
  return std::make_unique<SoundRecording>(environment(QProcessEnvironment::systemEnvironment()), "microphone",
                                          dir_.filePath(QString("microphone-%1.raw").arg(recordings_++)));
}

}  // namespace testing
