#pragma once
// Real audio devices for the tests of voice notes and calls: a PulseAudio server of the test's own, one per
// program, whose default speaker is a null sink (what is played can be recorded back from its monitor) and
// whose default microphone is a FIFO (what the test writes into it is what the program hears), both 48 kHz
// mono 16-bit. Qt's audio input and output see them as the system's default devices.
//
// Example:
//   testing::SoundServer bob;
//   QVERIFY2(bob.start(), qPrintable(bob.error()));
//   process.setProcessEnvironment(bob.environment(QProcessEnvironment::systemEnvironment()));
//   auto heard = bob.recordSpeaker();                  // starts recording the speaker
//   alice.playIntoMicrophone(testing::tone(440, 2000)); // paced in real time, on its own thread
//   ...
//   QVERIFY(testing::energyAt(heard->samples(), 440) > 0.1);
//
// The server, its recorders and its microphone writer end with the object; its directory is removed.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace testing {

constexpr int kSoundRate = 48000;

// A sine tone at `hz`, `ms` long, at `amplitude` of full scale.
std::vector<int16_t> tone(double hz, int ms, double amplitude = 0.5);

// How much of `samples` is a sine at `hz`: the amplitude of that component relative to full scale (a tone
// made by tone(hz, ..., 0.5) gives about 0.5, silence and other frequencies about 0).
double energyAt(const std::vector<int16_t>& samples, double hz);

// Records one device's samples from the moment it is made until samples() is read or it goes away.
class SoundRecording {
 public:
  // Records `device` of the server `env` points at into `file`, removed with this.
  SoundRecording(const QProcessEnvironment& env, const QString& device, const QString& file);
  ~SoundRecording();
  bool running() const;
  // Everything recorded so far (the recording goes on).
  std::vector<int16_t> samples() const;

 private:
  QString file_;
  QProcess parec_;
};

class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server with its speaker and microphone; false with error() when it cannot.
  bool start();
  QString error() const { return error_; }

  // `base` with what a program needs to use this server as its system's sound.
  QProcessEnvironment environment(const QProcessEnvironment& base) const;
  // The same, for the test's own process (Qt tests that play or record in-process). Call before the first
  // use of Qt's audio classes.
  void useInThisProcess() const;

  // Writes samples into the microphone in real time, as they would be spoken, on a thread of its own; a newer
  // call replaces what was still being written. Silence follows when it runs out.
  void playIntoMicrophone(std::vector<int16_t> samples);
  void stopMicrophone();

  // A recording of what programs play through the speaker.
  std::unique_ptr<SoundRecording> recordSpeaker() const;
  // A recording of the microphone itself (what any program recording now would hear).
  std::unique_ptr<SoundRecording> recordMicrophone() const;

 private:
  bool pactl(const QStringList& args);
  QString socketPath() const;

  QTemporaryDir dir_;
  QProcess server_;
  QString error_;
  std::thread writer_;
  std::atomic<bool> stopWriter_{false};
  mutable int recordings_ = 0;
};

}  // namespace testing
