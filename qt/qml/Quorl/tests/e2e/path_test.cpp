// A person's whole path, end to end: the stand-in server and two instances of the real program (alice and
// bob, each with its own data and settings directories) on the real core library, driven through the test
// driver's line protocol (driver.cpp). Each registers through the server page and its trust dialog, alice
// finds bob by the start of his name and sends "hello", bob reads it (alice sees the read tick) and answers,
// alice types (bob sees the typing indicator come and go); alice calls bob, bob accepts, a tone in each
// one's microphone reaches the other's speaker until alice mutes, bob hangs up and both close the bar (each
// program plays and records on a sound server of its own); alice deletes "hello" for everyone, alice sets a
// profile photo through the crop dialog and bob sees it, bob hides his online status and alice sees it go,
// alice changes her unlock password and unlocks with the new one, bob deletes the conversation, alice locks,
// fails two unlocks and unlocks; alice verifies bob in her security dialog with the code his program shows,
// logs in on a third instance as a new device, approves it from the first, sees the earlier conversation there
// and removes that device on the devices page, which it then reports; alice makes a group with bob and carol
// (another program), they talk in it and bob leaves; and all quit cleanly. Elements are found only by object
// name; only machine-readable states, the texts the test itself sent and the last-attempt warning are read.
//
// Runs inside a private session bus with an unlocked keyring (scripts/keyring-session), which the core library's
// secret store needs.

#include <QImage>
#include <QRegularExpression>

#include "desktop/testing/sound_server.h"
#include "harness.h"

using namespace e2e;

// The same step for both instances at once (they work side by side); answers in `answers`.
#define BOTH(lineA, lineB)                                                                         \
  do {                                                                                             \
    alice->post(lineA);                                                                            \
    bob->post(lineB);                                                                              \
    answers = {alice->reply(), bob->reply()};                                                      \
    QVERIFY2(answers[0].startsWith(QLatin1String("ok")), qPrintable(failure(*alice, answers[0]))); \
    QVERIFY2(answers[1].startsWith(QLatin1String("ok")), qPrintable(failure(*bob, answers[1])));   \
    answers = {answers[0].mid(3), answers[1].mid(3)};                                              \
  } while (0)

#define SAME(line) BOTH(line, line)

constexpr double kAliceTone = 700;
constexpr double kBobTone = 1100;
constexpr int kSoundMs = 60000;

// A tone in bursts of 400 ms with 200 ms pauses, as speech comes, so that no noise suppression takes it for
// a steady background.
std::vector<int16_t> spokenTone(double hz, int ms) {
  std::vector<int16_t> samples = testing::tone(hz, ms);
  const size_t period = testing::kSoundRate * 6 / 10, on = testing::kSoundRate * 4 / 10;
  for (size_t i = 0; i < samples.size(); ++i)
    if (i % period >= on) samples[i] = 0;
  return samples;
}

// Waits until `pred` holds: a minute at least, up to the test's deadline, as real-time sound on a loaded machine
// comes through in pieces before a full second of it does.
template <class Pred>
bool waitUntil(Pred pred) {
  QDeadlineTimer deadline(e2e::patientMs(kSoundMs));
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(250);
  }
  return true;
}

// The last second of a recording.
std::vector<int16_t> lastSecond(const testing::SoundRecording& recording) {
  std::vector<int16_t> samples = recording.samples();
  if (samples.size() > size_t(testing::kSoundRate)) samples.erase(samples.begin(), samples.end() - testing::kSoundRate);
  return samples;
}

// The tone plays in the last second of the recording (a full second, clearly above the codec's noise).
bool toneHeard(const testing::SoundRecording& recording, double hz) {
  const std::vector<int16_t> samples = lastSecond(recording);
  return samples.size() == size_t(testing::kSoundRate) && testing::energyAt(samples, hz) > 0.05;
}

// A full second of the recording without the tone.
bool silentFor(const testing::SoundRecording& recording, double hz) {
  const std::vector<int16_t> samples = lastSecond(recording);
  return samples.size() == size_t(testing::kSoundRate) && testing::energyAt(samples, hz) < 0.005;
}

QString heard(const testing::SoundRecording& recording) {
  const std::vector<int16_t> samples = lastSecond(recording);
  return QStringLiteral("%1 samples; at %2 Hz %3, at %4 Hz %5")
      .arg(recording.samples().size())
      .arg(kAliceTone)
      .arg(testing::energyAt(samples, kAliceTone))
      .arg(kBobTone)
      .arg(testing::energyAt(samples, kBobTone));
}

class PathTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QProcess server_;
  QString serverLog_;
  // Each program's own speaker and microphone.
  testing::SoundServer aliceSound_, bobSound_;
  std::unique_ptr<Instance> alice, bob, alice2, carol;
  QString answer;
  QStringList answers;

  // The row that appeared in the chat since `known` was taken (its object name), added to `known`.
  static bool newRow(Instance& who, QStringList& known, QString& row) {
    const QString answer = who.run(QStringLiteral("names chat.msg. %1").arg(known.size() + 1));
    if (!answer.startsWith(QLatin1String("ok "))) {
      qWarning("%s", qPrintable(failure(who, answer)));
      return false;
    }
    QStringList names = answer.mid(3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& name : known) names.removeAll(name);
    if (names.size() != 1) {
      qWarning("%s: new rows %s", qPrintable(who.name), qPrintable(names.join(QLatin1Char(' '))));
      return false;
    }
    row = names.first();
    known << row;
    return true;
  }

  bool startServer(QJsonObject& info) {
    serverLog_ = dir_.filePath(QStringLiteral("server.log"));
    return e2e::startServer(server_, dir_.path(), serverLog_, info);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // QUORL_E2E_KEEP=1 keeps the directories and logs of the run for a look afterwards.
    if (qEnvironmentVariableIsSet("QUORL_E2E_KEEP")) {
      dir_.setAutoRemove(false);
      std::fprintf(stderr, "keeping %s\n", qPrintable(dir_.path()));
    }
    QVERIFY(QFile::exists(qEnvironmentVariable("QUORL_E2E_DRIVER")));
    QVERIFY(QFile::exists(qEnvironmentVariable("QUORL_E2E_SERVER")));
  }

  void cleanup() {
    if (QTest::currentTestFailed()) {
      for (Instance* who : {alice.get(), bob.get(), alice2.get(), carol.get()}) {
        if (who)
          std::fprintf(stderr, "--- %s (last lines)\n%s\n", qPrintable(who->name), qPrintable(lastLines(who->log, 60)));
      }
      std::fprintf(stderr, "--- server (last lines)\n%s\n", qPrintable(lastLines(serverLog_, 30)));
    }
    alice.reset();
    bob.reset();
    alice2.reset();
    carol.reset();
    stopServer(server_);
  }

  void personsPath() {
    QJsonObject server;
    QVERIFY2(startServer(server), qPrintable(lastLines(serverLog_, 30)));
    const QString address = server.value(QStringLiteral("address")).toString();
    const QString fingerprint = server.value(QStringLiteral("fingerprint")).toString();

    QVERIFY2(aliceSound_.start(), qPrintable(aliceSound_.error()));
    QVERIFY2(bobSound_.start(), qPrintable(bobSound_.error()));
    alice = std::make_unique<Instance>(QStringLiteral("alice"), dir_.filePath(QStringLiteral("alice")),
                                       aliceSound_.environment({}));
    bob = std::make_unique<Instance>(QStringLiteral("bob"), dir_.filePath(QStringLiteral("bob")),
                                     bobSound_.environment({}));
    answers = {alice->reply(), bob->reply()};
    QCOMPARE(answers, QStringList({QStringLiteral("ok ready"), QStringLiteral("ok ready")}));

    // Welcome, then the server page: the typed address is probed and the certificate shown for trust.
    SAME(QStringLiteral("wait welcome.register enabled = true"));
    SAME(QStringLiteral("click welcome.register"));
    SAME(QStringLiteral("fill server.address ") + address);
    SAME(QStringLiteral("key server.address Return"));
    SAME(QStringLiteral("wait servertrust.fingerprint text ~ ^([0-9A-F]{4} )+[0-9A-F]{4}$"));
    QCOMPARE(plainHex(answers[0]), plainHex(fingerprint));
    QCOMPARE(plainHex(answers[1]), plainHex(fingerprint));
    SAME(QStringLiteral("get servertrust.url text"));
    QCOMPARE(answers, QStringList({address, address}));
    SAME(QStringLiteral("get servertrust.caTrusted trusted"));
    QCOMPARE(answers, QStringList({QStringLiteral("false"), QStringLiteral("false")}));
    SAME(QStringLiteral("click servertrust.confirm"));

    // Registration: keys on the entropy pad, the passphrase shown, a free username, the box ticked, then
    // the unlock password; the main page comes up online.
    SAME(QStringLiteral("wait register.entropyPad visible = true"));
    SAME(QStringLiteral("type register.entropyPad qwertyuiopasdfghjklzxcvbnm1234567890abcd"));
    SAME(QStringLiteral("wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}$"));
    const QString alicePhrase = answers[0];
    SAME(QStringLiteral("click register.confirmSaved"));
    BOTH(QStringLiteral("type register.username alice"), QStringLiteral("type register.username bob"));
    SAME(QStringLiteral("wait register.usernameStatus available = true"));
    SAME(QStringLiteral("wait register.submit enabled = true"));
    SAME(QStringLiteral("click register.submit"));
    SAME(QStringLiteral("fill setpw.password correct horse battery"));
    SAME(QStringLiteral("fill setpw.confirm correct horse battery"));
    SAME(QStringLiteral("click setpw.submit"));
    SAME(QStringLiteral("wait main.connection text = online"));

    // Alice finds bob by the start of his name and starts a chat with him from the suggestion; she sends
    // "hello", and her row goes from sending to sent.
    RUN(*alice, QStringLiteral("click main.newChat"));
    RUN(*alice, QStringLiteral("type newchat.username bo"));
    RUN(*alice, QStringLiteral("names newchat.suggestion."));
    QCOMPARE(answer, QStringLiteral("newchat.suggestion.bob"));
    RUN(*alice, QStringLiteral("click newchat.suggestion.bob"));
    RUN(*alice, QStringLiteral("wait chat.title text = bob"));
    RUN(*alice, QStringLiteral("wait chat.presence state = online"));
    RUN(*alice, QStringLiteral("record chat.msgList msg_id status"));
    RUN(*alice, QStringLiteral("fill chat.input hello"));
    RUN(*alice, QStringLiteral("key chat.input Return"));
    RUN(*alice, QStringLiteral("names chat.msg."));
    const QString hello = answer.section(QLatin1Char(' '), 0, 0);
    QVERIFY2(!answer.contains(QLatin1Char(' ')), qPrintable(answer));
    RUN(*alice, QStringLiteral("wait %1 text = hello").arg(hello));
    RUN(*alice, QStringLiteral("wait %1 mine = true").arg(hello));
    RUN(*alice, QStringLiteral("wait %1 status = sent").arg(hello));
    RUN(*alice, QStringLiteral("history chat.msgList"));
    QCOMPARE(answer, hello.mid(QStringLiteral("chat.msg.").size()) + QStringLiteral("=sending,sent"));

    // Bob sees the conversation and the message, and answers.
    RUN(*bob, QStringLiteral("names main.conv."));
    const QString conv = answer;
    QVERIFY2(!conv.contains(QLatin1Char(' ')), qPrintable(conv));
    RUN(*bob, QStringLiteral("wait %1 title = alice").arg(conv));
    RUN(*bob, QStringLiteral("wait %1 last_text = hello").arg(conv));
    RUN(*bob, QStringLiteral("click ") + conv);
    RUN(*bob, QStringLiteral("wait chat.title text = alice"));
    RUN(*bob, QStringLiteral("names chat.msg."));
    QCOMPARE(answer, hello);
    RUN(*bob, QStringLiteral("wait %1 text = hello").arg(hello));
    RUN(*bob, QStringLiteral("wait %1 mine = false").arg(hello));
    // Bob has it open, so it is read: alice's row shows the read tick, and its ticks only rose.
    RUN(*alice, QStringLiteral("wait %1 status = read").arg(hello));
    RUN(*alice, QStringLiteral("history chat.msgList"));
    QCOMPARE(answer, hello.mid(QStringLiteral("chat.msg.").size()) + QStringLiteral("=sending,sent,read"));
    RUN(*bob, QStringLiteral("fill chat.input hi alice"));
    RUN(*bob, QStringLiteral("key chat.input Return"));

    RUN(*alice, QStringLiteral("names chat.msg. 2"));
    QStringList rows = answer.split(QLatin1Char(' '));
    rows.removeAll(hello);
    QCOMPARE(rows.size(), 1);
    RUN(*alice, QStringLiteral("wait %1 text = hi alice").arg(rows[0]));
    RUN(*alice, QStringLiteral("wait %1 mine = false").arg(rows[0]));

    // Alice types: bob's chat shows the typing indicator, which goes away when she clears her draft.
    RUN(*bob, QStringLiteral("wait chat.typing active = false"));
    RUN(*alice, QStringLiteral("type chat.input still typ"));
    RUN(*bob, QStringLiteral("wait chat.typing active = true"));
    RUN(*alice, QStringLiteral("fill chat.input "));
    RUN(*bob, QStringLiteral("wait chat.typing active = false"));

    // Alice calls bob from the chat header; bob's bar rings with her name and he accepts; both bars show the
    // call active.
    RUN(*alice, QStringLiteral("wait chat.call enabled = true"));
    RUN(*alice, QStringLiteral("click chat.call"));
    RUN(*alice, QStringLiteral("wait call.state text ~ ^(connecting|active)$"));
    RUN(*bob, QStringLiteral("wait call.state text = ringing"));
    RUN(*bob, QStringLiteral("wait call.caller text = alice"));
    RUN(*bob, QStringLiteral("click call.accept"));
    SAME(QStringLiteral("wait call.state text = active"));
    SAME(QStringLiteral("wait call.mute visible = true"));
    // Each program opened its microphone and speaker: the call's error line is empty.
    SAME(QStringLiteral("get call.error text"));
    QCOMPARE(answers, QStringList({QString(), QString()}));

    // A tone in alice's microphone comes out of bob's speaker, and another of bob's out of alice's.
    auto bobHears = bobSound_.recordSpeaker();
    auto aliceHears = aliceSound_.recordSpeaker();
    aliceSound_.playIntoMicrophone(spokenTone(kAliceTone, 600000));
    bobSound_.playIntoMicrophone(spokenTone(kBobTone, 600000));
    const bool bobHeard = waitUntil([&] { return toneHeard(*bobHears, kAliceTone); });
    const bool aliceHeard = waitUntil([&] { return toneHeard(*aliceHears, kBobTone); });
    if (!bobHeard || !aliceHeard) {
      // Hung up, each program logs what its devices exchanged with the call.
      alice->run(QStringLiteral("click call.hangup"));
      bob->run(QStringLiteral("wait call.state text = ended"));
    }
    QVERIFY2(bobHeard, qPrintable(QStringLiteral("bob: ") + heard(*bobHears)));
    QVERIFY2(aliceHeard, qPrintable(QStringLiteral("alice: ") + heard(*aliceHears)));

    // Alice mutes: her button shows it, and her tone no longer reaches bob while his still reaches her.
    RUN(*alice, QStringLiteral("click call.mute"));
    RUN(*alice, QStringLiteral("wait call.mute checked = true"));
    bobHears = bobSound_.recordSpeaker();
    QVERIFY2(waitUntil([&] { return silentFor(*bobHears, kAliceTone); }), qPrintable(heard(*bobHears)));
    aliceHears = aliceSound_.recordSpeaker();
    QVERIFY2(waitUntil([&] { return toneHeard(*aliceHears, kBobTone); }), qPrintable(heard(*aliceHears)));
    aliceSound_.stopMicrophone();
    bobSound_.stopMicrophone();

    // Bob hangs up: both bars show the end and its reason; Close takes each bar away.
    RUN(*bob, QStringLiteral("click call.hangup"));
    SAME(QStringLiteral("wait call.state text = ended"));
    SAME(QStringLiteral("wait call.reason text = (hangup)"));
    SAME(QStringLiteral("click call.close"));
    SAME(QStringLiteral("gone call.close"));
    SAME(QStringLiteral("gone call.reason"));

    // Alice deletes "hello" for everyone: it disappears in both programs.
    RUN(*alice, QStringLiteral("rightclick ") + hello);
    RUN(*alice, QStringLiteral("click chat.revoke"));
    RUN(*alice, QStringLiteral("click revoke.confirm"));
    RUN(*alice, QStringLiteral("gone ") + hello);
    RUN(*bob, QStringLiteral("gone ") + hello);
    RUN(*bob, QStringLiteral("wait %1 text = hi alice").arg(rows[0]));

    // Alice sends bob a photo, a file, a sticker and a voice note recorded from a tone in her microphone. Bob
    // sees each row: the photo comes down by itself and opens in the viewer, he downloads the file and saves
    // it (the same bytes), and plays the voice note, which his speaker carries.
    QStringList aliceRows = {rows[0]}, bobRows = {rows[0]};
    QString row;
    const QString photoPath = dir_.filePath(QStringLiteral("holiday.png"));
    QImage holiday(1200, 900, QImage::Format_RGB32);
    for (int y = 0; y < holiday.height(); ++y)
      for (int x = 0; x < holiday.width(); ++x) holiday.setPixel(x, y, qRgb(x * 255 / 1200, 90, y * 255 / 900));
    QVERIFY(holiday.save(photoPath));
    RUN(*alice, QStringLiteral("fill chat.testPhotoPath ") + photoPath);
    RUN(*alice, QStringLiteral("key chat.testPhotoPath Return"));
    QVERIFY(newRow(*alice, aliceRows, row));
    RUN(*alice, QStringLiteral("wait %1 kind = image").arg(row));
    RUN(*alice, QStringLiteral("wait %1 status = sent").arg(row));
    QVERIFY(newRow(*bob, bobRows, row));
    QCOMPARE(row, aliceRows.last());
    const QString photoId = row.mid(QStringLiteral("chat.msg.").size());
    RUN(*bob, QStringLiteral("wait %1 kind = image").arg(row));
    RUN(*bob, QStringLiteral("wait %1 img_width = 1200").arg(row));
    RUN(*bob, QStringLiteral("wait %1 downloaded = true").arg(row));
    RUN(*bob, QStringLiteral("click chat.open.") + photoId);
    RUN(*bob, QStringLiteral("wait viewer.image status = Ready"));
    // The whole picture, not the row's smaller one.
    RUN(*bob, QStringLiteral("wait viewer.image implicitWidth ~ ^1200"));
    RUN(*bob, QStringLiteral("wait viewer.image implicitHeight ~ ^900"));
    RUN(*bob, QStringLiteral("click viewer.image"));
    RUN(*bob, QStringLiteral("gone viewer.image"));

    const QString filePath = dir_.filePath(QStringLiteral("notes.bin"));
    QByteArray fileBytes(300000, Qt::Uninitialized);
    for (int i = 0; i < fileBytes.size(); ++i) fileBytes[i] = char((i * 131 + i / 977) & 0xff);
    {
      QFile file(filePath);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QCOMPARE(file.write(fileBytes), qint64(fileBytes.size()));
    }
    RUN(*alice, QStringLiteral("fill chat.testFilePath ") + filePath);
    RUN(*alice, QStringLiteral("key chat.testFilePath Return"));
    QVERIFY(newRow(*alice, aliceRows, row));
    RUN(*alice, QStringLiteral("wait %1 status = sent").arg(row));
    QVERIFY(newRow(*bob, bobRows, row));
    const QString fileId = row.mid(QStringLiteral("chat.msg.").size());
    RUN(*bob, QStringLiteral("wait %1 kind = file").arg(row));
    RUN(*bob, QStringLiteral("wait %1 file_name = notes.bin").arg(row));
    RUN(*bob, QStringLiteral("click chat.download.") + fileId);
    RUN(*bob, QStringLiteral("wait %1 downloaded = true").arg(row));
    RUN(*bob, QStringLiteral("click chat.open.") + fileId);
    const QString savedPath = dir_.filePath(QStringLiteral("bob/saved notes.bin"));
    RUN(*bob, QStringLiteral("savedialog ") + savedPath);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(savedPath).size(), qint64(fileBytes.size()), patientMs(20000));
    {
      QFile saved(savedPath);
      QVERIFY(saved.open(QIODevice::ReadOnly));
      QVERIFY(saved.readAll() == fileBytes);
    }
    RUN(*bob, QStringLiteral("get chat.error text"));
    QCOMPARE(answer, QString());

    RUN(*alice, QStringLiteral("click chat.emoji"));
    RUN(*alice, QStringLiteral("click chat.stickerTab"));
    RUN(*alice, QStringLiteral("click chat.sticker.s05"));
    QVERIFY(newRow(*alice, aliceRows, row));
    QVERIFY(newRow(*bob, bobRows, row));
    RUN(*bob, QStringLiteral("wait %1 kind = sticker").arg(row));
    RUN(*bob, QStringLiteral("wait %1 sticker_id = s05").arg(row));

    aliceSound_.playIntoMicrophone(testing::tone(440, 6000));
    RUN(*alice, QStringLiteral("click chat.mic"));
    RUN(*alice, QStringLiteral("wait chat.recording text ~ ^0:0[3-9]$"));
    RUN(*alice, QStringLiteral("click chat.voiceSend"));
    RUN(*alice, QStringLiteral("gone chat.recording"));
    QVERIFY(newRow(*alice, aliceRows, row));
    RUN(*alice, QStringLiteral("wait %1 kind = voice").arg(row));
    QVERIFY(newRow(*bob, bobRows, row));
    const QString voiceId = row.mid(QStringLiteral("chat.msg.").size());
    RUN(*bob, QStringLiteral("wait %1 kind = voice").arg(row));
    RUN(*bob, QStringLiteral("wait %1 duration_ms ~ ^[3-9][0-9]{3}$").arg(row));
    RUN(*bob, QStringLiteral("wait %1 downloaded = true").arg(row));
    auto heard = bobSound_.recordSpeaker();
    RUN(*bob, QStringLiteral("click chat.play.") + voiceId);
    QTRY_VERIFY_WITH_TIMEOUT(testing::energyAt(heard->samples(), 440) > 0.05, patientMs(20000));
    RUN(*bob, QStringLiteral("get chat.error text"));
    QCOMPARE(answer, QString());

    // Alice sets a profile photo from a picture through the crop dialog (zoomed in once); bob's chat list and
    // chat header show it, served by the image provider.
    const QString picture = dir_.filePath(QStringLiteral("photo.png"));
    QImage photo(600, 300, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
      for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(x * 255 / 600, y * 255 / 300, 128));
    QVERIFY(photo.save(picture));
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.settings"));
    RUN(*alice, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice, QStringLiteral("get settings.avatarRemove visible"));
    QCOMPARE(answer, QStringLiteral("false"));
    RUN(*alice, QStringLiteral("fill settings.testAvatarPath ") + picture);
    RUN(*alice, QStringLiteral("key settings.testAvatarPath Return"));
    RUN(*alice, QStringLiteral("wait avatarCrop.confirm enabled = true"));
    RUN(*alice, QStringLiteral("click avatarCrop.zoomIn"));
    RUN(*alice, QStringLiteral("click avatarCrop.confirm"));
    RUN(*alice, QStringLiteral("wait settings.avatarRemove visible = true"));
    RUN(*alice, QStringLiteral("wait settings.avatarImage pictureShown = true"));
    RUN(*alice, QStringLiteral("get settings.error text"));
    QCOMPARE(answer, QString());
    RUN(*alice, QStringLiteral("click settings.back"));
    RUN(*bob, QStringLiteral("wait main.convAvatar.alice pictureShown = true"));
    RUN(*bob, QStringLiteral("wait chat.avatar pictureShown = true"));

    // Bob hides his online status in the settings; alice sees it go when she looks at the chat again.
    RUN(*bob, QStringLiteral("click main.menu"));
    RUN(*bob, QStringLiteral("wait main.drawer opened = true"));
    RUN(*bob, QStringLiteral("click main.settings"));
    // The drawer takes presses until it has slid away.
    RUN(*bob, QStringLiteral("wait main.drawer visible = false"));
    RUN(*bob, QStringLiteral("wait settings.presence checked = true"));
    RUN(*bob, QStringLiteral("click settings.presence"));
    RUN(*bob, QStringLiteral("wait settings.presence checked = false"));
    RUN(*bob, QStringLiteral("get settings.error text"));
    QCOMPARE(answer, QString());
    RUN(*bob, QStringLiteral("click settings.back"));
    RUN(*alice, QStringLiteral("click main.conv.bob"));
    RUN(*alice, QStringLiteral("wait chat.presence state = unknown"));

    // Alice changes her unlock password in the settings, locks, and unlocks with the new one.
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.settings"));
    RUN(*alice, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice, QStringLiteral("wait settings.passwordNote visible = true"));
    RUN(*alice, QStringLiteral("fill settings.oldPassword correct horse battery"));
    RUN(*alice, QStringLiteral("fill settings.newPassword staple of the day"));
    RUN(*alice, QStringLiteral("fill settings.confirmPassword staple of the day"));
    RUN(*alice, QStringLiteral("key settings.confirmPassword Return"));
    RUN(*alice, QStringLiteral("wait settings.saved visible = true"));
    RUN(*alice, QStringLiteral("get settings.oldPassword text"));
    QCOMPARE(answer, QString());
    RUN(*alice, QStringLiteral("click settings.back"));
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.lock"));
    RUN(*alice, QStringLiteral("wait unlock.submit enabled = true"));
    RUN(*alice, QStringLiteral("fill unlock.password staple of the day"));
    RUN(*alice, QStringLiteral("click unlock.submit"));
    RUN(*alice, QStringLiteral("wait main.connection text = online"));

    // Bob deletes the conversation from his list.
    RUN(*bob, QStringLiteral("rightclick ") + conv);
    RUN(*bob, QStringLiteral("click main.convDelete"));
    RUN(*bob, QStringLiteral("click deleteconv.confirm"));
    RUN(*bob, QStringLiteral("gone ") + conv);

    // Alice locks, fails two unlocks and unlocks; the main page is back online.
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.lock"));
    // The page changes at once; Return before the lock request is answered would only get "please wait".
    RUN(*alice, QStringLiteral("wait unlock.submit enabled = true"));
    RUN(*alice, QStringLiteral("fill unlock.password not the password"));
    RUN(*alice, QStringLiteral("key unlock.password Return"));
    RUN(*alice, QStringLiteral("wait unlock.remaining text ~ \\b2\\b"));
    RUN(*alice, QStringLiteral("wait unlock.error text != "));
    // A second wrong password leaves one attempt, and the page says plainly what the next one does.
    RUN(*alice, QStringLiteral("fill unlock.password still not the password"));
    RUN(*alice, QStringLiteral("key unlock.password Return"));
    RUN(*alice, QStringLiteral("wait unlock.remaining text ~ (erases|清除)"));
    RUN(*alice, QStringLiteral("fill unlock.password staple of the day"));
    RUN(*alice, QStringLiteral("click unlock.submit"));
    RUN(*alice, QStringLiteral("wait main.connection text = online"));

    // Bob reads his identity code in his security dialog; alice looks bob up in hers, types that code in and
    // sees him verified.
    RUN(*bob, QStringLiteral("click main.menu"));
    RUN(*bob, QStringLiteral("wait main.drawer opened = true"));
    RUN(*bob, QStringLiteral("click main.settings"));
    RUN(*bob, QStringLiteral("wait main.drawer visible = false"));
    RUN(*bob, QStringLiteral("click security.open"));
    RUN(*bob, QStringLiteral("wait security.info loaded = true"));
    RUN(*bob, QStringLiteral("get security.info text"));
    const QString bobsCode = answer.split(QStringLiteral("\\n")).value(1);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(bobsCode).hasMatch(), qPrintable(answer));
    RUN(*bob, QStringLiteral("key security.username Escape"));
    RUN(*bob, QStringLiteral("click settings.back"));

    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.settings"));
    RUN(*alice, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice, QStringLiteral("click security.open"));
    RUN(*alice, QStringLiteral("wait security.info loaded = true"));
    RUN(*alice, QStringLiteral("fill security.username bob"));
    RUN(*alice, QStringLiteral("key security.username Return"));
    RUN(*alice, QStringLiteral("wait security.info text ~ \\nbob:\\n") + bobsCode);
    RUN(*alice, QStringLiteral("get security.info verified"));
    QCOMPARE(answer, QStringLiteral("false"));
    RUN(*alice, QStringLiteral("fill security.fingerprint ") + bobsCode.toUpper());
    RUN(*alice, QStringLiteral("key security.fingerprint Return"));
    RUN(*alice, QStringLiteral("wait security.info verified = true"));

    // Alice logs in on a second instance as a new device; its security dialog shows its id and device code,
    // which alice enters in the first instance's dialog to approve it; the new instance then shows the earlier
    // conversation with its messages.
    alice2 = std::make_unique<Instance>(QStringLiteral("alice2"), dir_.filePath(QStringLiteral("alice2")));
    answer = alice2->reply();
    QCOMPARE(answer, QStringLiteral("ok ready"));
    RUN(*alice2, QStringLiteral("wait welcome.login enabled = true"));
    RUN(*alice2, QStringLiteral("click welcome.login"));
    RUN(*alice2, QStringLiteral("fill server.address ") + address);
    RUN(*alice2, QStringLiteral("key server.address Return"));
    RUN(*alice2, QStringLiteral("wait servertrust.fingerprint text ~ ^([0-9A-F]{4} )+[0-9A-F]{4}$"));
    RUN(*alice2, QStringLiteral("click servertrust.confirm"));
    RUN(*alice2, QStringLiteral("fill login.username alice"));
    RUN(*alice2, QStringLiteral("fill login.passphrase ") + alicePhrase);
    RUN(*alice2, QStringLiteral("click login.submit"));
    RUN(*alice2, QStringLiteral("fill setpw.password correct horse battery"));
    RUN(*alice2, QStringLiteral("fill setpw.confirm correct horse battery"));
    RUN(*alice2, QStringLiteral("click setpw.submit"));
    RUN(*alice2, QStringLiteral("wait main.connection text = online"));
    RUN(*alice2, QStringLiteral("click main.menu"));
    RUN(*alice2, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice2, QStringLiteral("click main.settings"));
    RUN(*alice2, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice2, QStringLiteral("click security.open"));
    RUN(*alice2, QStringLiteral("wait security.info loaded = true"));
    RUN(*alice2, QStringLiteral("get security.info text"));
    const QStringList newLines = answer.split(QStringLiteral("\\n"));
    QCOMPARE(newLines.size(), 5);
    const QString newDevice = newLines[2].section(QLatin1Char(' '), -1);
    const QString newCode = newLines[4];
    RUN(*alice2, QStringLiteral("key security.username Escape"));
    RUN(*alice2, QStringLiteral("click settings.back"));

    RUN(*alice, QStringLiteral("fill security.device ") + newDevice);
    RUN(*alice, QStringLiteral("fill security.deviceFingerprint ") + newCode);
    // The dialog's lower part may be scrolled out of sight: Enter in the field asks as the button does.
    RUN(*alice, QStringLiteral("key security.deviceFingerprint Return"));
    RUN(*alice, QStringLiteral("wait security.message text != "));
    RUN(*alice, QStringLiteral("get security.message confirmed"));
    QCOMPARE(answer, QStringLiteral("true"));
    RUN(*alice, QStringLiteral("key security.username Escape"));
    RUN(*alice, QStringLiteral("click settings.back"));

    RUN(*alice2, QStringLiteral("wait main.syncStatus text = synced"));
    // The voice note came last.
    RUN(*alice2, QStringLiteral("wait main.conv.bob last_kind = voice"));
    RUN(*alice2, QStringLiteral("click main.conv.bob"));
    RUN(*alice2, QStringLiteral("wait chat.title text = bob"));
    // The newest rows are in view: the sticker and the voice note, alice's own on this device too.
    RUN(*alice2, QStringLiteral("wait %1 sticker_id = s05").arg(aliceRows[3]));
    RUN(*alice2, QStringLiteral("wait %1 kind = voice").arg(aliceRows[4]));
    RUN(*alice2, QStringLiteral("wait %1 mine = true").arg(aliceRows[4]));
    // What was deleted for everyone before does not come back with the history.
    RUN(*alice2, QStringLiteral("gone ") + hello);

    // The devices page lists both of alice's devices and removes the second, which then says so.
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.devices"));
    RUN(*alice, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice, QStringLiteral("names devices.remove."));
    QCOMPARE(answer, QStringLiteral("devices.remove.") + newDevice);
    RUN(*alice, QStringLiteral("fill devices.passphrase ") + alicePhrase);
    RUN(*alice, QStringLiteral("click devices.remove.") + newDevice);
    RUN(*alice, QStringLiteral("wait devices.list count = 1"));
    RUN(*alice, QStringLiteral("get devices.error text"));
    QCOMPARE(answer, QString());
    RUN(*alice, QStringLiteral("click devices.back"));
    RUN(*alice2, QStringLiteral("wait main.error text != "));
    alice2.reset();

    // A third person, carol, registers with a program of her own; alice creates a group with bob and carol
    // from the new-group page, both see it with its members in the info panel, each reads the other's
    // message under the sender's name, and when bob leaves alice's info panel shows it.
    carol = std::make_unique<Instance>(QStringLiteral("carol"), dir_.filePath(QStringLiteral("carol")));
    QCOMPARE(carol->reply(), QStringLiteral("ok ready"));
    for (const QString& line : registration(address, QStringLiteral("carol"))) RUN(*carol, line);
    RUN(*alice, QStringLiteral("click main.menu"));
    RUN(*alice, QStringLiteral("wait main.drawer opened = true"));
    RUN(*alice, QStringLiteral("click main.newGroup"));
    RUN(*alice, QStringLiteral("wait main.drawer visible = false"));
    RUN(*alice, QStringLiteral("fill newgroup.name Hikers"));
    RUN(*alice, QStringLiteral("fill newgroup.members bob, carol"));
    RUN(*alice, QStringLiteral("key newgroup.members Return"));
    RUN(*alice, QStringLiteral("wait newgroup.chip.carol visible = true"));
    RUN(*alice, QStringLiteral("click newgroup.submit"));
    RUN(*alice, QStringLiteral("wait chat.title text = Hikers"));
    RUN(*alice, QStringLiteral("click chat.infoToggle"));
    RUN(*alice, QStringLiteral("wait chat.members count = 3"));
    RUN(*alice, QStringLiteral("wait chat.removeMember.bob visible = true"));
    RUN(*alice, QStringLiteral("wait chat.removeMember.carol visible = true"));

    RUN(*bob, QStringLiteral("names main.conv.g- 1"));
    const QString groupRow = answer;
    QVERIFY2(!groupRow.contains(QLatin1Char(' ')), qPrintable(groupRow));
    RUN(*bob, QStringLiteral("wait %1 title = Hikers").arg(groupRow));
    RUN(*bob, QStringLiteral("click ") + groupRow);
    RUN(*bob, QStringLiteral("wait chat.title text = Hikers"));
    RUN(*bob, QStringLiteral("click chat.infoToggle"));
    RUN(*bob, QStringLiteral("wait chat.members count = 3"));
    RUN(*bob, QStringLiteral("names chat.memberFingerprint. 3"));
    QStringList members = answer.split(QLatin1Char(' '));
    members.sort();
    QCOMPARE(members,
             QStringList({QStringLiteral("chat.memberFingerprint.alice"), QStringLiteral("chat.memberFingerprint.bob"),
                          QStringLiteral("chat.memberFingerprint.carol")}));
    RUN(*bob, QStringLiteral("get chat.removeMember.alice visible"));
    QCOMPARE(answer, QStringLiteral("false"));

    RUN(*alice, QStringLiteral("fill chat.input hello hikers"));
    RUN(*alice, QStringLiteral("key chat.input Return"));
    RUN(*bob, QStringLiteral("names chat.msg. 1"));
    const QString fromAlice = answer;
    QVERIFY2(!fromAlice.contains(QLatin1Char(' ')), qPrintable(fromAlice));
    RUN(*bob, QStringLiteral("wait %1 text = hello hikers").arg(fromAlice));
    const QString aliceId = fromAlice.mid(QStringLiteral("chat.msg.").size());
    RUN(*bob, QStringLiteral("wait chat.msgSender.%1 text = alice").arg(aliceId));
    RUN(*bob, QStringLiteral("fill chat.input hi from bob"));
    RUN(*bob, QStringLiteral("key chat.input Return"));
    RUN(*alice, QStringLiteral("names chat.msg. 2"));
    rows = answer.split(QLatin1Char(' '));
    rows.removeAll(fromAlice);
    QCOMPARE(rows.size(), 1);
    RUN(*alice, QStringLiteral("wait %1 text = hi from bob").arg(rows[0]));
    RUN(*alice,
        QStringLiteral("wait chat.msgSender.%1 text = bob").arg(rows[0].mid(QStringLiteral("chat.msg.").size())));

    RUN(*bob, QStringLiteral("click chat.leave"));
    RUN(*bob, QStringLiteral("click leave.confirm"));
    RUN(*bob, QStringLiteral("wait chat.leave enabled = false"));
    RUN(*bob, QStringLiteral("wait chat.inactive visible = true"));
    RUN(*alice, QStringLiteral("wait chat.members count = 2"));
    RUN(*alice, QStringLiteral("names chat.memberFingerprint. 2"));
    QVERIFY2(!answer.contains(QStringLiteral("chat.memberFingerprint.bob")), qPrintable(answer));
    RUN(*carol, QStringLiteral("click main.menu"));
    RUN(*carol, QStringLiteral("wait main.drawer opened = true"));
    RUN(*carol, QStringLiteral("click main.quit"));
    RUN(*carol, QStringLiteral("click quit.confirm"));
    QVERIFY2(carol->process.waitForFinished(patientMs(kExitMs)), "carol did not quit");
    QVERIFY2(endedWith(carol->process, carol->log, 0), qPrintable(lastLines(carol->log, 20)));

    // Both quit from the drawer; each program ends with status 0.
    SAME(QStringLiteral("click main.menu"));
    SAME(QStringLiteral("wait main.drawer opened = true"));
    SAME(QStringLiteral("click main.quit"));
    SAME(QStringLiteral("click quit.confirm"));
    for (Instance* who : {alice.get(), bob.get()}) {
      QVERIFY2(who->process.waitForFinished(patientMs(kExitMs)), qPrintable(who->name + " did not quit"));
      QVERIFY2(endedWith(who->process, who->log, 0), qPrintable(lastLines(who->log, 20)));
    }
  }
};

QTEST_GUILESS_MAIN(PathTest)

#include "path_test.moc"
