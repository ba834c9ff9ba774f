/*
 * Drives the list models through their public calls and reads them back by role, as a view would.
 * Most cases compare a whole column of ids after each change, so a row that is lost, doubled or
 * misplaced shows at once. Signal spies add what the content cannot show: whether a row moved, was
 * inserted or was merely refreshed. Model testers watch several of the models for breaches of Qt's
 * model rules while they change. The messages, conversations and devices are built with no server
 * behind them.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

#include "desktop/list_models.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

// Reads one role from every row in order. A missing value becomes an empty string, so a comparison
// with non-empty text still catches it.
QStringList column(const QAbstractItemModel& m, int role) {
  QStringList out;
  for (int i = 0; i < m.rowCount(); ++i) out << m.data(m.index(i, 0), role).toString();
  return out;
}

QStringList convIds(const ConversationModel& m) { return column(m, ConversationModel::ConvIdRole); }
QStringList msgIds(const MessageModel& m) { return column(m, MessageModel::MsgIdRole); }

}  // namespace

class ListModelsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void conversationOrderAndMoves() {
    ConversationModel model;
    // Attached while the model is empty, so it checks each change from the first insert on. In
    // this mode a broken model rule counts as a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.upsert(conversation("carol", 100));
    model.upsert(conversation("alice", 300));
    model.upsert(conversation("bob", 200));
    // By now the rows are alice 300, bob 200 and carol 100, so this one goes in at position 1.
    model.upsert(conversation("Bob", 200));  // equal times: code-unit order puts upper case first
    QCOMPARE(convIds(model), (QStringList{"alice", "Bob", "bob", "carol"}));

    // The spies start after the inserts, so their counts cover only the updates that follow.
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Carol goes from row 3 to row 0, since 400 is later than every other time. One move and one
    // content change are expected, not a removal and an insert.
    model.upsert(conversation("carol", 400, "Carol's chat"));
    QCOMPARE(convIds(model), (QStringList{"carol", "alice", "Bob", "bob"}));
    QCOMPARE(moved.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model.data(model.index(0, 0), ConversationModel::TitleRole).toString(), QString("Carol's chat"));
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QString("Carol's chat"));

    moved.clear();
    changed.clear();
    // Only carol at 400 precedes 350, so alice belongs at row 1, where it already is.
    model.upsert(conversation("alice", 350, "renamed"));  // keeps its place
    QCOMPARE(moved.count(), 0);
    QCOMPARE(changed.count(), 1);

    model.upsert(conversation("bob", 500));  // from the bottom to the top
    QCOMPARE(convIds(model), (QStringList{"bob", "carol", "alice", "Bob"}));
    // The downward move is the one where Qt's target differs from the final index: from row 0 to
    // row 3 the model has to name gap 4.
    model.upsert(conversation("bob", 1));  // from the top to the bottom
    QCOMPARE(convIds(model), (QStringList{"carol", "alice", "Bob", "bob"}));

    model.remove("alice");
    // An id that is not in the list is ignored.
    model.remove("nobody");
    QCOMPARE(convIds(model), (QStringList{"carol", "Bob", "bob"}));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
  }

  void conversationRoles() {
    ConversationModel model;
    api::Conversation c = conversation("g-1", 42, "Team", api::CONV_GROUP);
    c.set_last_text("see you");
    c.set_unread(3);
    // A voice message's preview passes through the file name cleaning, which leaves ordinary text
    // such as "see you" unchanged.
    c.set_last_kind(api::MSG_VOICE);
    c.set_last_status(api::STATUS_READ);
    c.set_last_sender("bob");
    c.set_avatar_version(7);
    model.upsert(c);
    const QModelIndex i = model.index(0, 0);
    QCOMPARE(model.data(i, ConversationModel::KindRole).toString(), QString("group"));
    QCOMPARE(model.data(i, ConversationModel::LastTextRole).toString(), QString("see you"));
    QCOMPARE(model.data(i, ConversationModel::LastTsRole).toLongLong(), 42LL);
    QCOMPARE(model.data(i, ConversationModel::UnreadRole).toInt(), 3);
    QCOMPARE(model.data(i, ConversationModel::LastKindRole).toString(), QString("voice"));
    // The status was set to read, but last_mine is still false, so the model hides it.
    QCOMPARE(model.data(i, ConversationModel::LastStatusRole).toString(), QString());  // not own
    QCOMPARE(model.data(i, ConversationModel::AvatarVersionRole).toULongLong(), 7ULL);
    c.set_last_mine(true);
    c.set_kind(api::CONV_UNSPECIFIED);
    // The same id replaces the only row, which stays at row 0, so the index `i` can be used again.
    model.upsert(c);
    QCOMPARE(model.data(i, ConversationModel::LastStatusRole).toString(), QString("read"));
    QCOMPARE(model.data(i, ConversationModel::KindRole).toString(), QString("direct"));
    // Row 5 does not exist, so index() gives an invalid index and data() an empty value. The next
    // check asks an existing row for an undefined role.
    QVERIFY(!model.data(model.index(5, 0), ConversationModel::TitleRole).isValid());
    QVERIFY(!model.data(i, Qt::UserRole + 40).isValid());

    const auto roles = model.roleNames();
    QCOMPARE(roles.size(), 11);
    // Qt::UserRole is 256, so the eleven roles run from 257 to 267. Checking both ends catches a
    // role inserted or removed between them.
    QCOMPARE(roles.value(257), QByteArray("conv_id"));
    QCOMPARE(roles.value(267), QByteArray("avatar_version"));
  }

  void messageAddKeepsRowsInPlace() {
    MessageModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.add(message("m2", "bob", 200));
    model.add(message("m1", "bob", 100));
    model.add(message("m3", "bob", 200));
    // Added last but placed second: m1 is earlier, and m0 sorts before m2 and m3 by id.
    model.add(message("m0", "bob", 200));  // same time: placed by id among its equals
    QCOMPARE(msgIds(model), (QStringList{"m1", "m0", "m2", "m3"}));

    // Stored before the replacement below, to show that add() keeps a row's progress.
    model.setProgress("m2", 0.5);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // A time of 50 would sort before m1 at 100, yet the row has to stay at index 2 so that it does
    // not jump in the view.
    model.add(message("m2", "bob", 50, "edited"));  // replaced in place, even with an earlier time
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(msgIds(model), (QStringList{"m1", "m0", "m2", "m3"}));
    QCOMPARE(model.data(model.index(2, 0), MessageModel::TextRole).toString(), QString("edited"));
    QCOMPARE(model.data(model.index(2, 0), MessageModel::ProgressRole).toDouble(), 0.5);

    model.update(message("m2", "bob", 50, "final"));
    QCOMPARE(model.data(model.index(2, 0), MessageModel::TextRole).toString(), QString("final"));
    // update() ends the transfer progress, so the role falls back to its "none" value.
    QCOMPARE(model.data(model.index(2, 0), MessageModel::ProgressRole).toDouble(), -1.0);
    model.update(message("m9", "bob", 1));  // update never inserts
    QCOMPARE(model.rowCount(), 4);

    // If the model kept this value, the row added next would show 0.3 at once.
    model.setProgress("m9", 0.3);  // not stored for an id that is not shown
    model.add(message("m9", "bob", 900));
    QCOMPARE(model.data(model.index(4, 0), MessageModel::ProgressRole).toDouble(), -1.0);

    // Created only now, so that the count of 1 belongs to setProgress() alone.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setProgress("m1", 0.25);
    QCOMPARE(changed.count(), 1);
    // The third argument of dataChanged is the role list. A full change sends an empty list, so
    // this shows that a progress step refreshes one role only.
    QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>{MessageModel::ProgressRole});

    model.remove("m0");
    QCOMPARE(msgIds(model), (QStringList{"m1", "m2", "m3", "m9"}));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
  }

  // Each id keeps the place of its first occurrence and the content of its last one.
  void messageResetMerges() {
    MessageModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.add(message("old", "bob", 1));
    // Gives the old content progress as well as a row, since reset() has to replace both.
    model.setProgress("old", 0.7);
    // Sorted, these are a at 10, b "loaded", b "from event" and c. Both b entries agree in time
    // and id, so just their input order decides which text stays.
    model.reset({message("b", "bob", 20, "loaded"), message("a", "bob", 10), message("c", "bob", 20),
                 message("b", "bob", 20, "from event")});
    QCOMPARE(msgIds(model), (QStringList{"a", "b", "c"}));
    QCOMPARE(model.data(model.index(1, 0), MessageModel::TextRole).toString(), QString("from event"));
    QVERIFY(!model.find("old"));
  }

  void messageRoles() {
    MessageModel model;
    // No attachment is set, so the attachment roles below have to give their empty defaults: no
    // name, no bars, size 0.
    api::Message plain = message("t", "bob", 1700000000000, "hello");
    model.add(plain);
    QModelIndex i = model.index(0, 0);
    QCOMPARE(model.data(i, MessageModel::FileNameRole).toString(), QString());
    QCOMPARE(model.data(i, MessageModel::DownloadedRole).toBool(), false);
    QCOMPARE(model.data(i, MessageModel::WaveformRole).toList(), QVariantList());
    QCOMPARE(model.data(i, MessageModel::SizeRole).toLongLong(), 0LL);
    QCOMPARE(model.data(i, MessageModel::HasThumbRole).toBool(), false);
    QCOMPARE(model.data(i, MessageModel::KindRole).toString(), QString("text"));
    QCOMPARE(model.data(i, MessageModel::StatusRole).toString(), QString());
    // The expected day is worked out in local time too, so the check holds in every time zone.
    QCOMPARE(model.data(i, MessageModel::DayRole).toString(),
             QDateTime::fromMSecsSinceEpoch(1700000000000).date().toString("yyyy-MM-dd"));
    QCOMPARE(model.data(i, Qt::DisplayRole).toString(), QString("hello"));

    // One millisecond later than the plain message, which puts it in row 1.
    api::Message voice = message("v", "bob", 1700000000001, "", true);
    voice.set_kind(api::MSG_VOICE);
    voice.set_status(api::STATUS_SENT);
    // mutable_attachment() creates the attachment, and from then on the message reports having
    // one.
    auto* a = voice.mutable_attachment();
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    a->set_waveform(std::string("\x00\xff", 2));
    a->set_duration_ms(1500);
    a->set_size(4096);
    a->set_thumbnail("x");
    a->set_width(640);
    model.add(voice);
    i = model.index(1, 0);
    // The second byte must come out as 255. Read as a signed char it would be -1.
    QCOMPARE(model.data(i, MessageModel::WaveformRole).toList(), (QVariantList{0, 255}));
    QCOMPARE(model.data(i, MessageModel::DurationMsRole).toInt(), 1500);
    QCOMPARE(model.data(i, MessageModel::SizeRole).toLongLong(), 4096LL);
    QCOMPARE(model.data(i, MessageModel::HasThumbRole).toBool(), true);
    QCOMPARE(model.data(i, MessageModel::ImgWidthRole).toInt(), 640);
    // A non-empty status appears only on an own message; the row above, from a peer, gave an empty
    // one.
    QCOMPARE(model.data(i, MessageModel::StatusRole).toString(), QString("sent"));
    QCOMPARE(model.data(i, MessageModel::KindRole).toString(), QString("voice"));

    const auto roles = model.roleNames();
    QCOMPARE(roles.size(), 22);
    // The 22 roles run from 257 to 278. The spot check at 276, the twentieth, catches a swap near
    // the end that the two outer values would miss.
    QCOMPARE(roles.value(257), QByteArray("msg_id"));
    QCOMPARE(roles.value(276), QByteArray("progress"));
    QCOMPARE(roles.value(278), QByteArray("day"));
    // data() answers Qt::DisplayRole, but the hash gives it no name.
    QVERIFY(!roles.contains(Qt::DisplayRole));
  }

  // A peer's file names and a group's title reach the screens without the characters that steer the direction
  // of text, so that "invoice" U+202E "gpj.exe" cannot read as "invoiceexe.jpg"; a text message's own marks stay.
  void peersNamesLoseDirectionControls_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("shown");
    QTest::newRow("right-to-left override") << QString::fromUtf8("invoice\u202Egpj.exe") << "invoicegpj.exe";
    // The closing mark U+202C has to go along with the opening one.
    QTest::newRow("left-to-right override") << QString::fromUtf8("\u202Dreport\u202C.pdf") << "report.pdf";
    QTest::newRow("embeddings") << QString::fromUtf8("\u202Aa\u202Bb\u202C.txt") << "ab.txt";
    QTest::newRow("isolates") << QString::fromUtf8("\u2066x\u2067y\u2068z\u2069.zip") << "xyz.zip";
    QTest::newRow("direction marks") << QString::fromUtf8("\u200Enotes\u200F.txt") << "notes.txt";
    QTest::newRow("arabic letter mark") << QString::fromUtf8("\u061Cplan.odt") << "plan.odt";
    // Letters of right-to-left and other scripts are content, not controls, so this name has to
    // pass unchanged.
    QTest::newRow("other scripts stay") << QString::fromUtf8("\u62A5\u544A \u0645\u0644\u0641.txt")
                                        << QString::fromUtf8("\u62A5\u544A \u0645\u0644\u0641.txt");
  }

  void peersNamesLoseDirectionControls() {
    QFETCH(QString, sent);
    QFETCH(QString, shown);
    // The API messages hold UTF-8 in std::string, so the name is converted once for all uses
    // below.
    const std::string name = sent.toStdString();

    MessageModel messages;
    for (api::MessageKind kind : {api::MSG_FILE, api::MSG_IMAGE}) {
      // The kind's number serves as id and as time, so each kind gets a row of its own and none
      // replaces another.
      api::Message m = message(std::to_string(kind), "bob", kind);
      m.set_kind(kind);
      m.mutable_attachment()->set_file_name(name);
      messages.add(m);
    }
    QCOMPARE(column(messages, MessageModel::FileNameRole), (QStringList{shown, shown}));

    ConversationModel convs;
    for (api::MessageKind kind : {api::MSG_FILE, api::MSG_IMAGE, api::MSG_VOICE}) {
      // The same name is used as title and as preview, because the model cleans the two in
      // separate steps: the title for any kind, the preview only for kinds that name a file.
      api::Conversation c = conversation("g-" + std::to_string(kind), kind, name, api::CONV_GROUP);
      c.set_last_kind(kind);
      c.set_last_text(name);
      convs.upsert(c);
    }
    QCOMPARE(column(convs, ConversationModel::LastTextRole), (QStringList{shown, shown, shown}));
    QCOMPARE(column(convs, ConversationModel::TitleRole), (QStringList{shown, shown, shown}));

    api::Conversation text = conversation("bob", 10);
    text.set_last_kind(api::MSG_TEXT);
    text.set_last_text(name);
    convs.upsert(text);
    // The preview of a text message is what the peer wrote, so it has to come back with its marks.
    // find() gives the stored row without going through a role.
    QCOMPARE(convs.find("bob")->lastText, sent);
  }

  void kindAndStatusNames_data() {
    // Each row checks one kind and one status together only to save rows; the two lookups do not
    // depend on each other.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("kindName");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("statusName");
    QTest::newRow("file/sending") << int(api::MSG_FILE) << "file" << int(api::STATUS_SENDING) << "sending";
    QTest::newRow("image/sent") << int(api::MSG_IMAGE) << "image" << int(api::STATUS_SENT) << "sent";
    QTest::newRow("voice/read") << int(api::MSG_VOICE) << "voice" << int(api::STATUS_READ) << "read";
    QTest::newRow("sticker/none") << int(api::MSG_STICKER) << "sticker" << int(api::STATUS_NONE) << "";
    QTest::newRow("unsupported/failed") << int(api::MSG_UNSUPPORTED) << "unsupported" << int(api::STATUS_FAILED)
                                        << "failed";
    // The value 99 has no case in either switch. An unknown kind falls back to "text" and an
    // unknown status to an empty string.
    QTest::newRow("unknown") << 99 << "text" << 99 << "";
  }
  void kindAndStatusNames() {
    QFETCH(int, kind);
    QFETCH(QString, kindName);
    QFETCH(int, status);
    QFETCH(QString, statusName);
    // The columns hold int, so the values are cast back to the enums here.
    QCOMPARE(MessageModel::kindName(static_cast<api::MessageKind>(kind)), kindName);
    QCOMPARE(MessageModel::statusName(static_cast<api::MessageStatus>(status)), statusName);
  }

  void smallModels() {
    DeviceModel devices;
    QAbstractItemModelTester t1(&devices, QAbstractItemModelTester::FailureReportingMode::QtTest);
    api::Device d;
    d.set_device_id("0123456789abcdef0123456789abcdef");
    d.set_current(true);
    // It has no id and is not current, so only the pending removal sets it apart from a default
    // device.
    api::Device leaving;
    leaving.set_removal_pending(true);
    devices.reset({d, leaving});
    QCOMPARE(devices.rowCount(), 2);
    QCOMPARE(devices.data(devices.index(0, 0), Qt::DisplayRole).toString(), QString::fromStdString(d.device_id()));
    QCOMPARE(devices.data(devices.index(0, 0), DeviceModel::CurrentRole).toBool(), true);
    QCOMPARE(devices.data(devices.index(0, 0), DeviceModel::RemovalPendingRole).toBool(), false);
    QCOMPARE(devices.data(devices.index(1, 0), DeviceModel::RemovalPendingRole).toBool(), true);
    QCOMPARE(devices.roleNames().value(DeviceModel::RemovalPendingRole), QByteArray("removal_pending"));

    MemberModel members;
    QAbstractItemModelTester t2(&members, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The account is alice, who also created the group: bob can be removed, but alice's own row
    // cannot.
    members.reset({"alice", "bob"}, "alice", "alice");
    QCOMPARE(members.data(members.index(0, 0), MemberModel::RemovableRole).toBool(), false);
    QCOMPARE(members.data(members.index(1, 0), MemberModel::RemovableRole).toBool(), true);
    QVERIFY(members.contains("bob"));
    QVERIFY(!members.contains("Bob"));
    // The two empty names are equal, so a plain comparison would make the account the creator and
    // bob removable.
    members.reset({"alice", "bob"}, "", "");  // an unknown own name never makes a row removable
    QCOMPARE(members.data(members.index(1, 0), MemberModel::RemovableRole).toBool(), false);

    ParticipantModel participants;
    QAbstractItemModelTester t3(&participants, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Counts finished resets only. Of the four calls below, the first reset and the first clear
    // change the list; the repeats must stay silent, which gives 2.
    QSignalSpy reset(&participants, &QAbstractItemModel::modelReset);
    participants.reset({"alice", "bob"});
    participants.reset({"alice", "bob"});
    participants.clear();
    participants.clear();
    QCOMPARE(reset.count(), 2);
  }
};

QTEST_MAIN(ListModelsTest)
#include "list_models_test.moc"
