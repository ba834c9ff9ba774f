// The sound server the voice-note and call tests rely on: Qt must see its devices as the defaults, at the format
// the tests write and measure, and what goes in must come out where the tests listen.

#include <QAudioDevice>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QtTest>

#include "desktop/testing/sound_server.h"

class SoundServerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    server_.useInThisProcess();
  }

  void qtSeesTheDevicesAsDefaults() {
    for (const QAudioDevice& device : {QMediaDevices::defaultAudioInput(), QMediaDevices::defaultAudioOutput()}) {
      QVERIFY(!device.isNull());
      QCOMPARE(device.preferredFormat().sampleRate(), testing::kSoundRate);
      QCOMPARE(device.preferredFormat().channelCount(), 1);
    }
    QCOMPARE(QMediaDevices::defaultAudioInput().id(), QByteArray("microphone"));
    QCOMPARE(QMediaDevices::defaultAudioOutput().id(), QByteArray("speaker"));
  }

  void whatIsWrittenIntoTheMicrophoneIsHeard() {
    auto heard = server_.recordMicrophone();
    server_.playIntoMicrophone(testing::tone(440, 1500));
    QTRY_VERIFY_WITH_TIMEOUT(heard->samples().size() >= size_t(testing::kSoundRate), 20000);
    std::vector<int16_t> samples = heard->samples();
    QVERIFY(testing::energyAt(samples, 440) > 0.2);
    QVERIFY(testing::energyAt(samples, 1000) < 0.02);
  }

  void whatQtPlaysReachesTheSpeakersMonitor() {
    auto heard = server_.recordSpeaker();
    std::vector<int16_t> samples = testing::tone(660, 1000);
    QByteArray bytes(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * 2));
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QAudioFormat format;
    format.setSampleRate(testing::kSoundRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    QAudioSink sink(QMediaDevices::defaultAudioOutput(), format);
    sink.start(&source);
    QTRY_COMPARE_WITH_TIMEOUT(sink.state(), QAudio::IdleState, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(testing::energyAt(heard->samples(), 660) > 0.05, 20000);
  }

 private:
  testing::SoundServer server_;
};

QTEST_GUILESS_MAIN(SoundServerTest)
#include "sound_server_test.moc"
