// Call audio: the speaker's pulls and the microphone's pushes against the stand-in core's audio functions,
// the pair's joined errors and failure signals, and the default devices of a real sound server: a tone from
// the core reaches the speaker, a tone in the microphone reaches the core, and nothing flows once stopped.

#include <QSignalSpy>
#include <QtTest>
#include <deque>

#include "desktop/call_audio.h"
#include "desktop/call_audio_devices.h"
#include "desktop/testing/fake_audio_endpoint.h"
#include "desktop/testing/fake_microphone_permission.h"
#include "desktop/testing/sound_server.h"
#include "desktop/testing/test_support.h"

using namespace testing;
using quorl::desktop::DeviceInput;
using quorl::desktop::DeviceOutput;
using quorl::desktop::PullDevice;

namespace {

// A device that claims `available` bytes and hands out the scripted reads in turn (an empty one reads nothing).
class ScriptedDevice : public QIODevice {
 public:
  ScriptedDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  void next(QByteArray bytes, qint64 claimed = -1) {
    reads_.push_back(bytes);
    claimed_ = claimed < 0 ? bytes.size() : claimed;
  }
  void claim(qint64 claimed) { claimed_ = claimed; }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return claimed_; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    if (reads_.empty()) return 0;
    const QByteArray bytes = reads_.front().left(maxSize);
    reads_.pop_front();
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    return bytes.size();
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::deque<QByteArray> reads_;
  qint64 claimed_ = 0;
};

QByteArray bytesOf(std::initializer_list<int16_t> samples) {
  return QByteArray(reinterpret_cast<const char*>(std::data(samples)), qsizetype(samples.size() * 2));
}

// A sine at `hz` handed out by successive pulls, continuing its phase from pull to pull.
quorl::fakecore::PullSource toneSource(double hz) {
  auto phase = std::make_shared<int64_t>(0);
  return [hz, phase](int16_t* out, int32_t count) {
    for (int32_t i = 0; i < count; ++i, ++*phase)
      out[i] = int16_t(0.5 * 32767 * std::sin(2 * M_PI * hz * double(*phase) / kSoundRate));
  };
}

}  // namespace

class CallAudioTest : public QObject {
  Q_OBJECT

  SoundServer sound_;
  std::unique_ptr<ControllerFixture> core_;

  qint64 handle() const { return core_->core->handle(); }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(sound_.start(), qPrintable(sound_.error()));
    sound_.useInThisProcess();
  }
  void init() { core_ = std::make_unique<ControllerFixture>(); }
  void cleanup() { core_.reset(); }

  void pullFillsWholeSamplesInPiecesOf20ms() {
    PullDevice device(&quorl_audio_pull, handle());
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // each read reaches the device itself
    QCOMPARE(device.bytesAvailable(), qint64(1920));
    char one = 0x55;
    QCOMPARE(device.read(&one, 1), qint64(0));
    QCOMPARE(fc::pulls().size(), size_t(0));

    fc::setPullSource([](int16_t* out, int32_t count) { std::fill(out, out + count, int16_t(7)); });
    QByteArray buffer(1925, char(0x55));
    QCOMPARE(device.read(buffer.data(), 1925), qint64(1924));
    QCOMPARE(fc::pulls(), std::vector<int32_t>({960, 2}));
    const auto* samples = reinterpret_cast<const int16_t*>(buffer.constData());
    QVERIFY(std::all_of(samples, samples + 962, [](int16_t s) { return s == 7; }));
    QCOMPARE(buffer.at(1924), char(0x55));  // the odd last byte is left alone

    // Nothing from the core (no call media yet): the whole even size, as silence.
    fc::setPullSource(nullptr);
    QByteArray quiet(100, char(0x55));
    QCOMPARE(device.read(quiet.data(), 100), qint64(100));
    QCOMPARE(quiet, QByteArray(100, '\0'));
  }

  void microphoneReadsPushWholeSamples() {
    DeviceInput input(&quorl_audio_push, handle());
    ScriptedDevice device;
    // 3 bytes: one sample pushed, one byte kept.
    const QByteArray first = bytesOf({0x1234}) + QByteArray(1, char(0x78));
    device.next(first);
    input.microphone().readFrom(&device);
    QCOMPARE(fc::pushedAudio(), std::vector<int16_t>({0x1234}));
    // A read that gets nothing pushes nothing and keeps the byte.
    device.next(QByteArray(), 2);
    input.microphone().readFrom(&device);
    QCOMPARE(fc::pushedSamples(), int64_t(1));
    // Nothing available: nothing read.
    device.claim(0);
    input.microphone().readFrom(&device);
    QCOMPARE(fc::pushedSamples(), int64_t(1));
    // One more byte completes the kept one (little-endian: kept low byte, new high byte).
    device.next(QByteArray(1, char(0x56)));
    input.microphone().readFrom(&device);
    QCOMPARE(fc::pushedAudio(), std::vector<int16_t>({0x1234, 0x5678}));
    // A longer read goes in one push.
    device.next(bytesOf({1, 2, 3, 4}));
    input.microphone().readFrom(&device);
    QCOMPARE(fc::pushedAudio(), std::vector<int16_t>({0x1234, 0x5678, 1, 2, 3, 4}));
  }

  void startJoinsBothErrors() {
    CallAudio audio(fakeCore(), handle());
    auto* mic = new FakeEndpoint(QStringLiteral("no microphone available"));
    auto* speaker = new FakeEndpoint(QStringLiteral("no speaker available"));
    audio.setInput(mic);
    audio.setOutput(speaker);
    QCOMPARE(audio.start(), QString("no microphone available; no speaker available"));
    QVERIFY(audio.running());
    audio.stop();
    QVERIFY(!audio.running());
    QCOMPARE(mic->stops, 1);
    QCOMPARE(speaker->stops, 1);

    // One direction failing leaves the other's text alone.
    auto* working = new FakeEndpoint(QString());
    audio.setInput(working);  // the old one is stopped and deleted
    QCOMPARE(audio.start(), QString("no speaker available"));
    QCOMPARE(working->starts, 1);
  }

  void laterFailuresOnlyWhileRunning() {
    CallAudio audio(fakeCore(), handle());
    auto* mic = new FakeEndpoint(QString());
    audio.setInput(mic);
    audio.setOutput(new FakeEndpoint(QString()));
    QSignalSpy failed(&audio, &CallAudio::failed);
    mic->fail(QStringLiteral("before"));
    QVERIFY(audio.start().isEmpty());
    mic->fail(QStringLiteral("microphone stopped"));
    audio.stop();
    mic->fail(QStringLiteral("after"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("microphone stopped"));
  }

  // The platform asks the person before the microphone opens. Meanwhile the call starts without an error; a
  // refusal comes as the call's failure while the call runs; a refusal known before start is the start's
  // error; an answer after the call stopped does nothing. Allowed, the microphone's sound reaches the core.
  void microphonePermission() {
    using quorl::desktop::MicrophoneAccess;
    FakeMicrophonePermission permission(MicrophoneAccess::Undetermined);
    CallAudio audio(fakeCore(), handle());
    audio.setInput(new DeviceInput(&quorl_audio_push, handle(), permission));
    audio.setOutput(new FakeEndpoint(QString()));
    QSignalSpy failed(&audio, &CallAudio::failed);
    QCOMPARE(audio.start(), QString());
    QCOMPARE(permission.unanswered(), size_t(1));
    permission.answer(false);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("microphone permission denied"));
    audio.stop();

    QCOMPARE(audio.start(), QString("microphone permission denied"));
    audio.stop();

    for (bool granted : {false, true}) {
      permission.access = MicrophoneAccess::Undetermined;
      QCOMPARE(audio.start(), QString());
      audio.stop();
      permission.answer(granted);
    }
    QCOMPARE(failed.count(), 1);
    sound_.playIntoMicrophone(tone(440, 500));
    QTest::qWait(700);
    QCOMPARE(fc::pushedSamples(), int64_t(0));  // the microphone was not opened

    permission.access = MicrophoneAccess::Undetermined;
    QCOMPARE(audio.start(), QString());
    permission.answer(true);
    sound_.playIntoMicrophone(tone(440, 1000));
    QTRY_VERIFY_WITH_TIMEOUT(fc::pushedSamples() >= 4800, 30000);
    audio.stop();
    sound_.stopMicrophone();
    QCOMPARE(failed.count(), 1);
  }

  // The real default devices of the test's sound server, through the stand-in core's audio functions.
  void aToneFromTheCoreReachesTheSpeaker() {
    fc::setPullSource(toneSource(1000));
    auto heard = sound_.recordSpeaker();
    CallAudio audio(fakeCore(), handle());
    QCOMPARE(audio.start(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(energyAt(heard->samples(), 1000) > 0.05, 30000);
    QVERIFY(audio.start().isEmpty());  // started twice: the devices are not opened again
    audio.stop();
  }

  void aToneInTheMicrophoneReachesTheCore() {
    CallAudio audio(fakeCore(), handle());
    QCOMPARE(audio.start(), QString());
    sound_.playIntoMicrophone(tone(440, 3000));
    QTRY_VERIFY2_WITH_TIMEOUT(fc::pushedSamples() >= kSoundRate && energyAt(fc::pushedAudio(), 440) > 0.1,
                              qPrintable(QString::number(fc::pushedSamples())), 30000);
    // Stopped: no sample reaches the core any more.
    audio.stop();
    QTest::qWait(50);
    const int64_t pushed = fc::pushedSamples();
    sound_.playIntoMicrophone(tone(440, 500));
    QTest::qWait(700);
    QCOMPARE(fc::pushedSamples(), pushed);
    sound_.stopMicrophone();
  }
};

QTEST_MAIN(CallAudioTest)

#include "call_audio_test.moc"
