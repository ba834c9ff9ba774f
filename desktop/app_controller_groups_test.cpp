// The group side of the controller: the new-group sheet's member text and result, the membership commands of
// the open group, and the open group's members and flags.

#include <QSignalSpy>
#include <QtTest>

#include "desktop/list_models.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

constexpr int kCreateGroup = api::Command::kCreateGroup;
constexpr int kAddMember = api::Command::kAddMember;
constexpr int kRemoveMember = api::Command::kRemoveMember;
constexpr int kLeaveGroup = api::Command::kLeaveGroup;
constexpr int kGetGroup = api::Command::kGetGroup;

const std::string kGroup = "g-0123456789abcdef0123456789abcdef";

// Builds the body of a get-group answer for the one group used here. The creator need not be among
// the members, which the leave case relies on.
api::Result groupResult(const std::string& creator, std::initializer_list<std::string> members, bool active) {
  api::Result r;
  api::GroupInfo* g = r.mutable_group();
  g->set_group_id(kGroup);
  g->set_name("Team");
  g->set_creator(creator);
  for (const auto& m : members) g->add_members(m);
  g->set_active(active);
  return r;
}

// Reads the names through rowCount and the username role, as a view would, so the checks cover
// what the model exposes and not its internals.
QStringList members(QObject* model) {
  auto* m = qobject_cast<QAbstractItemModel*>(model);
  QStringList out;
  for (int i = 0; i < m->rowCount(); ++i)
    out << m->index(i, 0).data(MemberModel::UsernameRole).toString();
  return out;
}

// Brings the controller to an unlocked main page that already lists the group, delivered as a
// conversation event. The empty message list is a standing reply because opening the conversation
// asks for messages.
struct GroupFixture : ControllerFixture {
  GroupFixture() {
    fc::setReply(api::Command::kListMessages, ok(api::Result()));
    startAt(api::STATE_UNLOCKED);
    api::Event e;
    *e.mutable_conversation_updated()->mutable_conversation() = conversation(kGroup, 1, "Team", api::CONV_GROUP);
    emitEvent(e);
    settle();
  }
  // The group answer is queued before the conversation is opened, because opening is what triggers
  // the get-group request. Queued afterwards, it could miss that request.
  void open(const api::Result& group) {
    fc::queueReply(kGetGroup, ok(group));
    app->openConversation(QString::fromStdString(kGroup));
    settle();
  }
};

}  // namespace

class GroupsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void memberText_data() {
    QTest::addColumn<QString>("csv");
    QTest::addColumn<QStringList>("want");
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("blanks and empty pieces") << " bob , ,carol,, " << QStringList{"bob", "carol"};
    QTest::newRow("repeats keep the first") << "carol,bob,carol" << QStringList{"carol", "bob"};
    QTest::newRow("case is kept") << "Bob,bob" << QStringList{"Bob", "bob"};
    QTest::newRow("own name stays") << "alice,bob" << QStringList{"alice", "bob"};
  }
  void memberText() {
    QFETCH(QString, csv);
    QFETCH(QStringList, want);
    QCOMPARE(AppController::parseMembers(csv), want);
  }

  void createGroup() {
    GroupFixture f;
    f.app->showNewGroup();
    f.app->createGroup("  ", "bob");
    QCOMPARE(f.app->newgroupError(), QString("group name required"));
    // The refusal of a blank name happens before a command is built, so the core must not have
    // seen one.
    QCOMPARE(sentCount(kCreateGroup), size_t(0));

    // A result that arrives after the sheet was closed and opened again is dropped, even a success.
    fc::hold(kCreateGroup);
    api::Result created;
    *created.mutable_conversation() = conversation("g-ffffffffffffffffffffffffffffffff", 5, "Stale", api::CONV_GROUP);
    fc::queueReply(kCreateGroup, ok(created));
    f.app->createGroup(" Stale ", "bob, carol");
    QCOMPARE(f.app->newgroupError(), QString());
    // Waits until the command is really outstanding. Closing the sheet earlier would not exercise
    // a result that arrives late.
    QVERIFY(fc::waitHeld(kCreateGroup, 1, 5s));
    f.app->closeSubPage();
    f.app->showNewGroup();
    fc::release(kCreateGroup);
    QVERIFY(f.settle());
    QCOMPARE(f.app->subPage(), QString("newgroup"));
    QVERIFY(f.app->currentConvId().isEmpty());
    auto first = sent(kCreateGroup).at(0).create_group();
    QCOMPARE(first.name(), std::string("Stale"));
    QCOMPARE(first.members_size(), 2);

    fc::queueReply(kCreateGroup, failure(api::API_SERVER, "x"));
    f.app->createGroup("Team", "bob");
    QVERIFY(f.settle());
    QVERIFY(!f.app->newgroupError().isEmpty());
    QCOMPARE(f.app->subPage(), QString("newgroup"));

    *created.mutable_conversation() = conversation(kGroup, 6, "Team", api::CONV_GROUP);
    fc::queueReply(kCreateGroup, ok(created));
    // A successful creation opens the new conversation, which in turn asks for its group, so this
    // second answer must be ready before createGroup runs.
    fc::queueReply(kGetGroup, ok(groupResult("alice", {"alice", "bob"}, true)));
    f.app->createGroup("Team", "bob");
    QVERIFY(f.settle());
    QCOMPARE(f.app->subPage(), QString());
    QCOMPARE(f.app->currentConvId(), QString::fromStdString(kGroup));
    QCOMPARE(members(f.app->memberModel()), (QStringList{"alice", "bob"}));
    QVERIFY(f.app->currentIsCreator());
  }

  void membershipCommands() {
    GroupFixture f;
    f.open(groupResult("alice", {"alice", "bob", "carol"}, true));
    QVERIFY(f.app->currentIsCreator());
    QVERIFY(f.app->currentGroupActive());
    QCOMPARE(members(f.app->memberModel()), (QStringList{"alice", "bob", "carol"}));

    fc::queueReply(kAddMember, ok());
    // An accepted addition is followed by a fresh get-group request, and the fourth member reaches
    // the model through this answer, not through the add reply.
    fc::queueReply(kGetGroup, ok(groupResult("alice", {"alice", "bob", "carol", "dave"}, true)));
    f.app->addMember(" dave ");
    QVERIFY(f.settle());
    QCOMPARE(sent(kAddMember).at(0).add_member().username(), std::string("dave"));
    QCOMPARE(sent(kAddMember).at(0).add_member().group_id(), kGroup);
    QCOMPARE(members(f.app->memberModel()).size(), 4);

    // No group answer is queued with the refusal: a failed command sets the chat error and does
    // not refresh the group.
    fc::queueReply(kRemoveMember, failure(api::API_FORBIDDEN, "x"));
    f.app->removeMember("bob");
    QVERIFY(f.settle());
    QVERIFY(!f.app->chatError().isEmpty());

    // The spy starts after the group was opened and changed, so it counts the leave alone. The
    // answer below keeps alice as creator and turns only the active flag, hence exactly one
    // signal.
    QSignalSpy changed(f.app.get(), &AppController::currentGroupChanged);
    fc::queueReply(kLeaveGroup, ok());
    fc::queueReply(kGetGroup, ok(groupResult("alice", {"bob", "carol", "dave"}, false)));
    f.app->leaveGroup();
    QVERIFY(f.settle());
    // The error left by the refused removal is cleared by the next command that succeeds.
    QVERIFY(f.app->chatError().isEmpty());
    QVERIFY(!f.app->currentGroupActive());
    QCOMPARE(changed.count(), 1);

    // A group changed elsewhere reaches the open group as an event.
    api::Event e;
    *e.mutable_group_updated()->mutable_group() = groupResult("bob", {"alice", "bob"}, true).group();
    // The event flips both flags at once: active goes from false to true, and the creator moves
    // from alice to bob. No command is sent for it by this test.
    f.emitEvent(e);
    QVERIFY(f.settle());
    QVERIFY(f.app->currentGroupActive());
    QVERIFY(!f.app->currentIsCreator());
    QCOMPARE(members(f.app->memberModel()), (QStringList{"alice", "bob"}));
  }
};

QTEST_MAIN(GroupsTest)
#include "app_controller_groups_test.moc"
