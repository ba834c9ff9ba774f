// Voice notes: recording through the controller from a stand-in microphone (the byte thresholds, the odd byte,
// the five-minute limit, failures), and playing over the test's own sound server, whose null sink hears what
// is played.

#include <QSignalSpy>
#include <QtTest>
#include <cmath>
#include <cstring>

#include "desktop/testing/fake_microphone_permission.h"
#include "desktop/testing/sound_server.h"
#include "desktop/testing/test_support.h"
#include "desktop/voice_notes.h"

using namespace testing;

namespace {

constexpr int kSendVoice = api::Command::kSendVoice;
constexpr int kDecodeVoice = api::Command::kDecodeVoice;

// A microphone the test speaks into.
class FakePcmSource : public PcmSource {
 public:
  QString start() override {
    ++starts;
    running = startError.isEmpty();
    return startError;
  }
  void stop() override { running = false; }
  void say(qsizetype bytes, char value = 1) { Q_EMIT pcm(QByteArray(bytes, value)); }
  void fail(const QString& error) { Q_EMIT failed(error); }

  QString startError;
  bool running = false;
  int starts = 0;
};

QByteArray bytesOf(const std::vector<int16_t>& samples) {
  return QByteArray(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * sizeof(int16_t)));
}

std::vector<int16_t> samplesOf(const QByteArray& bytes) {
  std::vector<int16_t> samples(size_t(bytes.size()) / sizeof(int16_t));
  std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(int16_t));
  return samples;
}

api::Result voiceResult(const QByteArray& pcm) {
  api::Result r;
  r.mutable_voice()->set_pcm(pcm.toStdString());
  return r;
}

struct VoiceFixture : ControllerFixture {
  VoiceFixture() {
    startAt(api::STATE_UNLOCKED);
    app->openConversation("bob");
    settle();
    fc::clearRecorded();
    mic = new FakePcmSource;
    app->voiceRecorder()->setSource(mic);
  }
  FakePcmSource* mic;
};

}  // namespace

class VoiceNotesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(sound_.start(), qPrintable(sound_.error()));
    sound_.useInThisProcess();
  }

  // 300 ms is the shortest note sent; a trailing half sample never goes out.
  void shortestNote_data() {
    QTest::addColumn<int>("recorded");
    QTest::addColumn<int>("sent");
    QTest::newRow("one byte short of 300 ms") << 28799 << 0;
    QTest::newRow("300 ms") << 28800 << 28800;
    QTest::newRow("odd byte dropped") << 28801 << 28800;
  }
  void shortestNote() {
    QFETCH(int, recorded);
    QFETCH(int, sent);
    VoiceFixture f;
    f.app->startRecording();
    QVERIFY(f.app->recording());
    QVERIFY(f.mic->running);
    f.mic->say(recorded - 1);
    f.mic->say(1);
    f.app->stopRecording(true);
    QVERIFY(!f.app->recording());
    QVERIFY(!f.mic->running);
    QVERIFY(f.settle());
    const auto cmds = testing::sent(kSendVoice);
    QCOMPARE(cmds.size(), size_t(sent > 0 ? 1 : 0));
    if (sent > 0) {
      QCOMPARE(cmds.front().send_voice().conv_id(), "bob");
      QCOMPARE(int(cmds.front().send_voice().pcm().size()), sent);
    }
    QCOMPARE(f.app->chatError(), QString());
  }

  // At five minutes the note goes out by itself, once, cut to the limit.
  void limitSendsOnce() {
    VoiceFixture f;
    QSignalSpy changes(f.app.get(), &AppController::recordingChanged);
    f.app->startRecording();
    const qsizetype chunk = 960 * 2 * 100;  // one second
    for (int i = 0; i < 300; ++i) f.mic->say(chunk);
    QVERIFY(!f.app->recording());
    f.mic->say(chunk);  // late samples of a stopped source change nothing
    QVERIFY(f.settle());
    const auto cmds = testing::sent(kSendVoice);
    QCOMPARE(cmds.size(), size_t(1));
    QCOMPARE(qsizetype(cmds.front().send_voice().pcm().size()), quorl::desktop::kVoiceLimitBytes);
    QCOMPARE(f.app->recordMs(), 0);
  }

  void cancelAndFailureSendNothing() {
    VoiceFixture f;
    f.app->startRecording();
    f.mic->say(96000);
    f.app->stopRecording(false);
    f.app->startRecording();
    f.mic->say(96000);
    f.mic->fail("Cannot open the microphone");
    QVERIFY(!f.app->recording());
    QCOMPARE(f.app->chatError(), QString("Cannot open the microphone"));
    f.app->startRecording();
    f.mic->say(96000);
    f.app->openConversation("carol");  // another conversation drops the recording
    QVERIFY(!f.app->recording());
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kSendVoice), size_t(0));
  }

  void startIsRefused() {
    VoiceFixture f;
    f.mic->startError = "No microphone available";
    f.app->startRecording();
    QVERIFY(!f.app->recording());
    QCOMPARE(f.app->chatError(), QString("No microphone available"));
    f.mic->startError.clear();
    f.app->startRecording();
    QVERIFY(f.app->recording());
    f.app->startRecording();  // while recording: nothing
    QCOMPARE(f.mic->starts, 2);
  }

  void tickCountsRecordedSound() {
    VoiceFixture f;
    f.app->startRecording();
    QCOMPARE(f.app->recordMs(), 0);
    f.mic->say(96 * 1234);
    QTRY_COMPARE(f.app->recordMs(), 1234);
    f.app->stopRecording(false);
  }

  // The platform asks the person before the microphone opens: the recording runs meanwhile (empty), a refusal
  // drops it with the reason in the chat's error line, a refusal known before start says so at once, and an
  // answer that comes after the recording was stopped does nothing. Allowed, the real microphone is heard.
  void microphonePermission() {
    using quorl::desktop::MicrophoneAccess;
    VoiceFixture f;
    FakeMicrophonePermission permission(MicrophoneAccess::Undetermined);
    auto* mic = new DevicePcmSource(nullptr, permission);
    f.app->voiceRecorder()->setSource(mic);
    f.app->startRecording();
    QVERIFY(f.app->recording());
    QCOMPARE(f.app->chatError(), QString());
    QCOMPARE(permission.unanswered(), size_t(1));
    f.app->startRecording();  // while asking: not asked again
    QCOMPARE(permission.unanswered(), size_t(1));
    permission.answer(false);
    QVERIFY(!f.app->recording());
    QCOMPARE(f.app->chatError(), QString("Microphone permission denied"));
    QCOMPARE(sentCount(kSendVoice), size_t(0));

    f.app->startRecording();
    QVERIFY(!f.app->recording());
    QCOMPARE(f.app->chatError(), QString("Microphone permission denied"));
    QCOMPARE(permission.unanswered(), size_t(0));

    permission.access = MicrophoneAccess::Undetermined;
    QSignalSpy failed(mic, &PcmSource::failed);
    QByteArray heard;
    connect(mic, &PcmSource::pcm, this, [&heard](const QByteArray& piece) { heard.append(piece); });
    f.app->startRecording();
    f.app->stopRecording(false);
    permission.answer(false);
    permission.access = MicrophoneAccess::Undetermined;
    f.app->startRecording();
    f.app->stopRecording(false);
    permission.answer(true);
    QVERIFY(!f.app->recording());
    QCOMPARE(failed.count(), 0);
    sound_.playIntoMicrophone(testing::tone(440, 500));
    QTest::qWait(700);
    QCOMPARE(heard.size(), 0);  // the microphone was not opened

    permission.access = MicrophoneAccess::Undetermined;
    f.app->startRecording();
    permission.answer(true);
    sound_.playIntoMicrophone(testing::tone(440, 1000));
    QTRY_VERIFY_WITH_TIMEOUT(heard.size() >= 9600, 30000);
    QVERIFY(f.app->recording());
    f.app->stopRecording(false);
    sound_.stopMicrophone();
    QCOMPARE(failed.count(), 0);
  }

  // Over the real microphone: a tone spoken into it comes out of the recorder, sample for sample as heard.
  void aToneInTheMicrophoneIsRecorded() {
    VoiceRecorder recorder;
    QByteArray heard;
    connect(recorder.source(), &PcmSource::pcm, this, [&heard](const QByteArray& piece) { heard.append(piece); });
    QCOMPARE(recorder.start(), QString());
    sound_.playIntoMicrophone(testing::tone(440, 3000));
    QTRY_VERIFY_WITH_TIMEOUT(heard.size() >= 96000 && testing::energyAt(samplesOf(heard), 440) > 0.1, 30000);
    QCOMPARE(recorder.stop(), heard);
    sound_.stopMicrophone();
  }

  // The same button starts and stops a note; another note takes over only once its samples are there; a note
  // played to its end leaves the player idle with one change.
  void playbackToggles() {
    VoiceFixture f;
    const QByteArray second = bytesOf(testing::tone(440, 3000));
    fc::setReply(kDecodeVoice, ok(voiceResult(second)));
    f.app->playVoice("v1");
    QVERIFY(f.settle());
    QCOMPARE(f.app->playingId(), QString("v1"));
    f.app->playVoice("v1");
    QCOMPARE(f.app->playingId(), QString());
    QCOMPARE(sentCount(kDecodeVoice), size_t(1));

    f.app->playVoice("v1");
    QVERIFY(f.settle());
    fc::hold(kDecodeVoice);
    f.app->playVoice("v2");
    QVERIFY(fc::waitHeld(kDecodeVoice, 1, 5s));
    QCOMPARE(f.app->playingId(), QString("v1"));
    fc::release(kDecodeVoice);
    QVERIFY(f.settle());
    QCOMPARE(f.app->playingId(), QString("v2"));
    f.app->stopVoice();
    QCOMPARE(f.app->playingId(), QString());
    QSignalSpy changes(f.app.get(), &AppController::playingChanged);
    f.app->stopVoice();  // idle: nothing
    QCOMPARE(changes.count(), 0);
  }

  // Over the real speaker: the note is heard, and when its samples run out the player goes idle by itself.
  void playbackEndsInIdleAndIsHeard() {
    VoiceFixture f;
    auto heard = sound_.recordSpeaker();
    fc::setReply(kDecodeVoice, ok(voiceResult(bytesOf(testing::tone(660, 600)))));
    QSignalSpy changes(f.app.get(), &AppController::playingChanged);
    f.app->playVoice("v1");
    QVERIFY(f.settle());
    QCOMPARE(f.app->playingId(), QString("v1"));
    QTRY_COMPARE_WITH_TIMEOUT(f.app->playingId(), QString(), 20000);
    QCOMPARE(changes.count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(testing::energyAt(heard->samples(), 660) > 0.05, 20000);
  }

  // The stop that one playback's end queues must not end a playback begun before it runs.
  void endOfOnePlaybackKeepsTheNext() {
    VoicePlayer player;
    struct NextOnStop : QObject {
      VoicePlayer* player;
      QByteArray samples;
      bool done = false;
      bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && !done) {
          done = true;
          player->play("second", samples);
        }
        return false;
      }
    } next;
    next.player = &player;
    next.samples = bytesOf(testing::tone(440, 3000));
    player.installEventFilter(&next);
    QCOMPARE(player.play("first", bytesOf(testing::tone(440, 50))), QString());
    QTRY_VERIFY_WITH_TIMEOUT(next.done, 20000);
    QTest::qWait(200);
    QCOMPARE(player.id(), QString("second"));
    player.stop();
  }

 private:
  testing::SoundServer sound_;
};

QTEST_MAIN(VoiceNotesTest)
#include "voice_notes_test.moc"
