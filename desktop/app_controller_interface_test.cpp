// The controller's meta-object interface is the contract with the screens, which reach it by name only:
// every property with its type and change signal, every signal and invokable, in declaration order.

#include <QMetaMethod>
#include <QMetaProperty>
#include <QtTest>

#include "desktop/list_models.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

// One expected property. The type is compared as a QMetaType, so a change from int to quint64, for
// example, fails even though a screen might still convert the value.
struct Prop {
  const char* name;
  QMetaType type;
  const char* notify;  // nullptr: constant
};

const QMetaType kText = QMetaType::fromType<QString>();
const QMetaType kBool = QMetaType::fromType<bool>();
const QMetaType kInt = QMetaType::fromType<int>();
const QMetaType kVersion = QMetaType::fromType<quint64>();
// The models are declared to the screens as plain QObject pointers, so this type says nothing
// about which model is behind a property. The concrete classes are checked in modelsAndConstants.
const QMetaType kModel = QMetaType::fromType<QObject*>();
const QMetaType kMap = QMetaType::fromType<QVariantMap>();

// The position in this table matters: row i is compared with the i-th property the class itself
// declares. A property inserted in the middle of the class needs its row at the same place, or the
// comparisons from there on fail. Properties that change together name the same signal, as the
// three username check properties do.
const std::vector<Prop> kProperties = {
    {"page", kText, "pageChanged"},
    {"username", kText, "usernameChanged"},
    {"busy", kBool, "busyChanged"},
    {"connected", kBool, "connectedChanged"},
    {"syncStatus", kText, "syncStatusChanged"},
    {"insecureStore", kBool, "insecureStoreChanged"},
    {"deviceAlert", kText, "deviceAlertChanged"},
    {"generatedPassphrase", kText, "generatedPassphraseChanged"},
    {"entropyCount", kInt, "entropyCountChanged"},
    {"entropyTarget", kInt, nullptr},
    {"welcomeError", kText, "welcomeErrorChanged"},
    {"loginUsername", kText, "loginUsernameChanged"},
    {"usernameAvailable", kBool, "usernameCheckChanged"},
    {"usernameChecking", kBool, "usernameCheckChanged"},
    {"usernameError", kText, "usernameCheckChanged"},
    {"registerError", kText, "registerErrorChanged"},
    {"loginError", kText, "loginErrorChanged"},
    {"setpwError", kText, "setpwErrorChanged"},
    {"unlockError", kText, "unlockErrorChanged"},
    {"unlockRemaining", kInt, "unlockRemainingChanged"},
    {"searchIndexPercent", kInt, "searchIndexPercentChanged"},
    {"convModel", kModel, nullptr},
    {"msgModel", kModel, nullptr},
    {"deviceModel", kModel, nullptr},
    {"memberModel", kModel, nullptr},
    {"currentConvId", kText, "currentConvChanged"},
    {"currentTitle", kText, "currentConvChanged"},
    {"currentKind", kText, "currentConvChanged"},
    {"currentGroupActive", kBool, "currentGroupChanged"},
    {"currentIsCreator", kBool, "currentGroupChanged"},
    {"subPage", kText, "subPageChanged"},
    {"newchatError", kText, "newchatErrorChanged"},
    {"newchatSuggestions", QMetaType::fromType<QVariantList>(), "newchatSuggestionsChanged"},
    {"newgroupError", kText, "newgroupErrorChanged"},
    {"chatError", kText, "chatErrorChanged"},
    {"devicesError", kText, "devicesErrorChanged"},
    {"mainError", kText, "mainErrorChanged"},
    {"callState", kText, "callChanged"},
    {"callCaller", kText, "callChanged"},
    {"callGroup", kBool, "callChanged"},
    {"callLive", kBool, "callChanged"},
    {"callMuted", kBool, "callChanged"},
    {"callReason", kText, "callChanged"},
    {"callError", kText, "callChanged"},
    {"callParticipants", kModel, nullptr},
    {"currentGroupCall", kBool, "groupCallsChanged"},
    {"testBuild", kBool, nullptr},
    {"searchModel", kModel, nullptr},
    {"searching", kBool, "searchChanged"},
    {"searchQuery", kText, "searchChanged"},
    {"myAvatarVersion", kVersion, "profileChanged"},
    {"avatarRevision", kInt, "profileChanged"},
    {"currentPresence", kText, "presenceChanged"},
    {"typingConvs", QMetaType::fromType<QStringList>(), "typingChanged"},
    {"currentAvatarVersion", kVersion, "currentConvChanged"},
    {"securityInfo", kText, "securityChanged"},
    {"requireVerified", kBool, "securityChanged"},
    {"securityMessage", kText, "securityChanged"},
    {"securityConfirmed", kBool, "securityChanged"},
    {"fingerprints", kMap, "fingerprintsChanged"},
    {"readReceipts", kBool, "settingsChanged"},
    {"presenceVisible", kBool, "settingsChanged"},
    {"settingsError", kText, "settingsChanged"},
    {"settingsSaved", kText, "settingsChanged"},
    {"recording", kBool, "recordingChanged"},
    {"recordMs", kInt, "recordingChanged"},
    {"playingId", kText, "playingChanged"},
    {"toast", kText, "toastChanged"},
    {"serverConfigured", kBool, "serverChanged"},
    {"serverUrl", kText, "serverChanged"},
    {"serverAddress", kText, "serverChanged"},
    {"serverId", kText, "serverChanged"},
    {"serverFingerprint", kText, "serverChanged"},
    {"proxyEnabled", kBool, "serverChanged"},
    {"proxyHost", kText, "serverChanged"},
    {"proxyPort", kInt, "serverChanged"},
    {"proxyUsername", kText, "serverChanged"},
    {"proxyPasswordSet", kBool, "serverChanged"},
    {"serverError", kText, "serverErrorChanged"},
    {"proxyError", kText, "proxyErrorChanged"},
    {"probe", kMap, "probeChanged"},
    {"connTest", kMap, "connTestChanged"},
};

// Signatures are in the normalized form the meta-object stores: parameter types only, without
// names, spaces, or const references. moc places signals ahead of the other methods whatever their
// place in the class, so this list is matched from index 0.
const QStringList kSignals = {
    "pageChanged()",
    "usernameChanged()",
    "busyChanged()",
    "connectedChanged()",
    "syncStatusChanged()",
    "insecureStoreChanged()",
    "deviceAlertChanged()",
    "generatedPassphraseChanged()",
    "entropyCountChanged()",
    "welcomeErrorChanged()",
    "loginUsernameChanged()",
    "registerErrorChanged()",
    "usernameCheckChanged()",
    "loginErrorChanged()",
    "setpwErrorChanged()",
    "unlockErrorChanged()",
    "unlockRemainingChanged()",
    "searchIndexPercentChanged()",
    "serverChanged()",
    "serverErrorChanged()",
    "proxyErrorChanged()",
    "probeChanged()",
    "connTestChanged()",
    "proxySaved()",
    "currentConvChanged()",
    "currentGroupChanged()",
    "subPageChanged()",
    "newchatErrorChanged()",
    "newchatSuggestionsChanged()",
    "newgroupErrorChanged()",
    "chatErrorChanged()",
    "devicesErrorChanged()",
    "mainErrorChanged()",
    "callChanged()",
    "groupCallsChanged()",
    "sendFailed(QString,QString)",
    "searchChanged()",
    "profileChanged()",
    "presenceChanged()",
    "typingChanged()",
    "settingsChanged()",
    "securityChanged()",
    "fingerprintsChanged()",
    "recordingChanged()",
    "playingChanged()",
    "toastChanged()",
};

// A default-constructed result type is invalid and stands here for a method that returns nothing,
// which keeps the many void rows short.
struct Invokable {
  const char* signature;
  QMetaType result;
};

// These follow the signals in the method table. moc adds a further entry for each shorter form of
// a method with default arguments, so giving an invokable a default value changes the count and
// needs another row.
const std::vector<Invokable> kInvokables = {
    {"dismissDeviceAlert()", {}},
    {"goRegister()", {}},
    {"goLogin()", {}},
    {"goWelcome()", {}},
    {"checkUsername(QString)", {}},
    {"submitRegister(QString,bool)", {}},
    {"submitLogin(QString,QString)", {}},
    {"submitPassword(QString,QString)", {}},
    {"unlock(QString)", {}},
    {"lock()", {}},
    {"relogin()", {}},
    {"addEntropyKey(int,QString)", {}},
    {"resetAccount()", {}},
    {"openConversation(QString)", {}},
    {"showNewChat()", {}},
    {"searchUsers(QString)", {}},
    {"showNewGroup()", {}},
    {"showDevices()", {}},
    {"closeSubPage()", {}},
    {"startDirect(QString)", {}},
    {"createGroup(QString,QString)", {}},
    {"sendText(QString)", {}},
    {"addMember(QString)", {}},
    {"removeMember(QString)", {}},
    {"leaveGroup()", {}},
    {"deleteConversation(QString)", {}},
    {"removeDevice(QString,QString)", {}},
    {"startCall()", {}},
    {"acceptCall()", {}},
    {"rejectCall()", {}},
    {"hangup()", {}},
    {"setMute(bool)", {}},
    {"dismissCall()", {}},
    {"getSecurity(QString)", {}},
    {"loadFingerprint(QString)", {}},
    {"verifyIdentity(QString,QString)", {}},
    {"setRequireVerified(bool)", {}},
    {"approveHistory(QString,QString)", {}},
    {"showSettings()", {}},
    {"quitApp()", {}},
    {"markCurrentRead()", {}},
    {"sendSticker(QString,QString)", {}},
    {"sendFile(QUrl,bool)", {}},
    {"sendFilePath(QString,bool)", {}},
    {"downloadAttachment(QString)", {}},
    {"saveAttachment(QString,QUrl)", {}},
    {"saveAttachmentAs(QString,QString)", {}},
    {"startRecording()", {}},
    {"stopRecording(bool)", {}},
    {"playVoice(QString)", {}},
    {"stopVoice()", {}},
    {"searchMessages(QString)", {}},
    {"clearSearch()", {}},
    {"setAvatarCropped(QUrl,double,double,double,double)", {}},
    {"localFileUrl(QString)", QMetaType::fromType<QUrl>()},
    {"removeAvatar()", {}},
    {"setReadReceipts(bool)", {}},
    {"setPresenceVisible(bool)", {}},
    {"composerEdited(QString)", {}},
    {"changeUnlockPassword(QString,QString,QString)", {}},
    {"copyText(QString)", {}},
    {"copyImage(QString)", {}},
    {"revokeMessage(QString)", {}},
    {"avatarVersion(QString)", kVersion},
    {"goServer(QString)", {}},
    {"probeServer(QString)", {}},
    {"confirmServer()", {}},
    {"cancelProbe()", {}},
    {"refreshServer()", {}},
    {"saveProxy(bool,QString,int,QString,QString,bool)", {}},
    {"setProxyDialogOpen(bool)", {}},
    {"testConnectivity(QString)", {}},
    {"checkServerAddress(QString)", kBool},
};

}  // namespace

class InterfaceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void properties() {
    // The static meta-object is enough here, so no controller or core has to be started to check
    // the declarations.
    const QMetaObject& mo = AppController::staticMetaObject;
    // The counts are compared first. A property added without a row is caught here, and the loop
    // below cannot ask for an index beyond the declared ones.
    QCOMPARE(mo.propertyCount() - mo.propertyOffset(), int(kProperties.size()));
    for (size_t i = 0; i < kProperties.size(); ++i) {
      const Prop& want = kProperties[i];
      // The offset skips what is inherited from QObject, such as objectName, so that row 0 meets
      // the first property of the controller itself.
      const QMetaProperty p = mo.property(mo.propertyOffset() + int(i));
      QCOMPARE(p.name(), want.name);
      QVERIFY2(p.metaType() == want.type, want.name);
      // Screens may read these but not assign them; state changes go through the invokables. A
      // WRITE accessor added to a property would fail here.
      QVERIFY2(!p.isWritable(), want.name);
      if (want.notify) {
        QVERIFY2(p.hasNotifySignal(), want.name);
        QCOMPARE(p.notifySignal().name(), QByteArray(want.notify));
      } else {
        // A property without a signal must be declared CONSTANT, since a QML binding to it is
        // evaluated without any later notice of a change.
        QVERIFY2(p.isConstant() && !p.hasNotifySignal(), want.name);
      }
    }
  }

  void signalsAndInvokables() {
    const QMetaObject& mo = AppController::staticMetaObject;
    // Counts the class's own methods of all kinds together, so an additional slot or invokable
    // fails here even if all the listed rows still match.
    QCOMPARE(mo.methodCount() - mo.methodOffset(), int(kSignals.size() + kInvokables.size()));
    for (int i = 0; i < kSignals.size(); ++i) {
      const QMetaMethod m = mo.method(mo.methodOffset() + i);
      QCOMPARE(m.methodType(), QMetaMethod::Signal);
      QCOMPARE(QString::fromLatin1(m.methodSignature()), kSignals[i]);
    }
    for (size_t i = 0; i < kInvokables.size(); ++i) {
      // Invokables start right after the signals. With the 46 signals listed above, row 0,
      // dismissDeviceAlert(), is expected at the method offset plus 46.
      const QMetaMethod m = mo.method(mo.methodOffset() + int(kSignals.size() + i));
      // Method is the type of a Q_INVOKABLE function; a function moved to a slots section reports
      // Slot instead and fails, though it could still be called by name.
      QCOMPARE(m.methodType(), QMetaMethod::Method);
      QCOMPARE(m.access(), QMetaMethod::Public);
      QCOMPARE(m.methodSignature(), QByteArray(kInvokables[i].signature));
      // Turns the invalid type of the void rows into the real void type, because the meta-object
      // reports void as a valid type and the two would not compare equal.
      const QMetaType result = kInvokables[i].result.isValid() ? kInvokables[i].result : QMetaType::fromType<void>();
      QVERIFY2(m.returnMetaType() == result, kInvokables[i].signature);
    }
  }

  void modelsAndConstants() {
    ControllerFixture f;
    QObject* models[] = {f.app->convModel(),   f.app->msgModel(),         f.app->deviceModel(),
                         f.app->memberModel(), f.app->callParticipants(), f.app->searchModel()};
    // Runs parallel to the array above: entry i names the class expected behind models[i].
    // MessageModel appears twice, for the open conversation and for the search results.
    const char* classes[] = {"ConversationModel", "MessageModel",     "DeviceModel",
                             "MemberModel",       "ParticipantModel", "MessageModel"};
    for (int i = 0; i < 6; ++i) QCOMPARE(models[i]->metaObject()->className(), classes[i]);
    // Both are MessageModel objects, but they must be two instances; with a shared one, a search
    // would overwrite the open conversation's messages.
    QVERIFY(f.app->msgModel() != f.app->searchModel());
    const QMetaObject& members = MemberModel::staticMetaObject;
    // The member model may add one callable method of its own to what it inherits. A second
    // signal, slot or invokable would change this count.
    QCOMPARE(members.methodCount() - members.methodOffset(), 1);
    QCOMPARE(members.method(members.methodOffset()).methodSignature(), QByteArray("contains(QString)"));

    // Values are read by property name, the way the screens reach them, on a controller that has
    // not been started yet.
    QCOMPARE(f.app->property("entropyTarget").toInt(), 40);
    QCOMPARE(f.app->property("testBuild").toBool(), false);
    QCOMPARE(f.app->property("page").toString(), QString("welcome"));
    // For both figures, -1 means there is nothing to show, which keeps it apart from a real count
    // or percentage of 0.
    QCOMPARE(f.app->property("unlockRemaining").toInt(), -1);
    QCOMPARE(f.app->property("searchIndexPercent").toInt(), -1);
    // Starts true while no group is open, so a first group that is active and not the user's own
    // changes neither flag and emits no signal.
    QCOMPARE(f.app->property("currentGroupActive").toBool(), true);
    QCOMPARE(f.app->property("readReceipts").toBool(), true);
    // setProperty returns false here because the property has no writer, so a screen cannot move
    // the controller to another page by assignment.
    QVERIFY(!f.app->setProperty("page", QString("main")));
    QCOMPARE(f.app->localFileUrl("/tmp/a b.png"), QUrl("file:///tmp/a%20b.png"));
    QCOMPARE(f.app->avatarVersion("stranger"), quint64(0));

    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    f.app->lock();  // the models are emptied, never replaced
    // The pointers were taken before the controller was started. The model properties are constant
    // to the screens, so a replaced object would leave them bound to the old one.
    QCOMPARE(f.app->convModel(), models[0]);
    QCOMPARE(f.app->searchModel(), models[5]);
  }
};

// The test class carries Q_OBJECT in a .cpp, so the generated .moc has to be included below it;
// otherwise its meta-object is missing at link time.
QTEST_MAIN(InterfaceTest)
#include "app_controller_interface_test.moc"
