// The devices sheet's and the security dialog's logic in the controller: removal checks, the codes text, the
// outcome line (confirmations marked as such) and the short identity codes.

#include <QAbstractItemModel>
#include <QSignalSpy>
#include <QtTest>

#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

// The case numbers of the command's variants; the tests use them to choose which command a canned
// reply answers and to look up what was sent.
constexpr int kListDevices = api::Command::kListDevices;
constexpr int kRemoveDevice = api::Command::kRemoveDevice;
constexpr int kGetSecurity = api::Command::kGetSecurity;
constexpr int kVerifyIdentity = api::Command::kVerifyIdentity;
constexpr int kSetRequireVerified = api::Command::kSetRequireVerified;
constexpr int kApproveHistory = api::Command::kApproveHistory;

// Three different 64-character codes, so a field put in the wrong place shows up. The contact's
// begins with sixteen distinct characters, which makes the order and grouping of its short code
// visible: "0123 4567 89ab cdef".
const std::string kOwn(64, 'a');
const std::string kDeviceCode(64, 'd');
const std::string kPeer = "0123456789abcdef" + std::string(48, 'e');

// The contact's code is filled in even when the own codes were asked for, so a test can see that
// the controller leaves it out.
api::Result securityResult(bool verified, bool strict) {
  api::Result r;
  auto* s = r.mutable_security();
  s->set_own_fingerprint(kOwn);
  s->set_device_fingerprint(kDeviceCode);
  s->set_device_id("0123456789abcdef0123456789abcdef");
  s->set_peer_fingerprint(kPeer);
  s->set_verified(verified);
  s->set_require_verified(strict);
  return r;
}

// Each row is a device id and whether it is the current device.
api::Result deviceList(std::initializer_list<std::pair<const char*, bool>> rows) {
  api::Result r;
  auto* list = r.mutable_devices();
  for (const auto& [id, current] : rows) {
    auto* d = list->add_items();
    d->set_device_id(id);
    d->set_current(current);
  }
  return r;
}

// The handlers for the codes drop their replies unless the main page is showing, so these tests
// start from an unlocked account.
struct MainFixture : ControllerFixture {
  MainFixture() { startAt(api::STATE_UNLOCKED); }
};

}  // namespace

// Qt Test runs each private slot as a test. Each one builds its own fixture, so the controller's
// state does not carry over.
class SecurityTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void removalChecksThePassphraseFirst() {
    MainFixture f;
    fc::setReply(kListDevices, ok(deviceList({{"aa", true}, {"bb", false}})));
    // The sheet has to be open first: the controller ignores device replies while another sub-page
    // is showing.
    f.app->showDevices();
    QVERIFY(f.settle());
    QCOMPARE(qobject_cast<QAbstractItemModel*>(f.app->deviceModel())->rowCount(), 2);

    // Whitespace alone simplifies to an empty passphrase, so it is refused before anything is
    // sent.
    f.app->removeDevice("bb", " \t\n ");
    QCOMPARE(f.app->devicesError(), QString("passphrase required"));
    f.app->removeDevice("", "words here");
    // Covers both calls above: the blank passphrase and the missing id.
    QCOMPARE(sentCount(kRemoveDevice), size_t(0));

    // The queued failure answers one removal; the second removal below succeeds without a reply of
    // its own being set.
    fc::queueReply(kRemoveDevice, failure(api::API_WRONG_PASSPHRASE, "wrong passphrase"));
    f.app->removeDevice("bb", "  one\ttwo \n three ");
    QVERIFY(f.settle());
    QCOMPARE(f.app->devicesError(), QString("wrong passphrase"));
    auto cmds = sent(kRemoveDevice);
    QCOMPARE(cmds.size(), size_t(1));
    QCOMPARE(cmds[0].remove_device().device_id(), std::string("bb"));
    // The tab, the newline and the outer spaces are gone, and single spaces are left between the
    // words.
    QCOMPARE(cmds[0].remove_device().passphrase(), std::string("one two three"));

    // Success reloads the list.
    const size_t lists = sentCount(kListDevices);
    fc::setReply(kListDevices, ok(deviceList({{"aa", true}})));
    f.app->removeDevice("bb", "one two three");
    QVERIFY(f.settle());
    // The "wrong passphrase" message of the first attempt must be gone after the success.
    QCOMPARE(f.app->devicesError(), QString());
    QCOMPARE(sentCount(kListDevices), lists + 1);
  }

  void codesTextHasFiveOwnLinesAndThreeForAContact() {
    MainFixture f;
    fc::setReply(kGetSecurity, ok(securityResult(false, true)));
    f.app->getSecurity("");
    QVERIFY(f.settle());
    QStringList lines = f.app->securityInfo().split('\n');
    QCOMPARE(lines, QStringList({"My identity code:", QString::fromStdString(kOwn),
                                 "This device: 0123456789abcdef0123456789abcdef",
                                 "Device code:", QString::fromStdString(kDeviceCode)}));
    QVERIFY(f.app->requireVerified());

    f.app->getSecurity("bob");
    QVERIFY(f.settle());
    lines = f.app->securityInfo().split('\n');
    // Five own lines plus three for the contact; the next check skips the first five.
    QCOMPARE(lines.size(), 8);
    QCOMPARE(lines.mid(5), QStringList({"bob:", QString::fromStdString(kPeer), "Not verified"}));

    fc::setReply(kGetSecurity, failure(api::API_INVALID_ARGUMENT, "invalid argument"));
    f.app->getSecurity("b!");
    QVERIFY(f.settle());
    // The codes loaded for the contact above must not survive a failed lookup.
    QCOMPARE(f.app->securityInfo(), QString());
    QVERIFY(!f.app->securityMessage().isEmpty());
    QVERIFY(!f.app->securityConfirmed());
  }

  void outcomesAreConfirmationsOrErrors() {
    MainFixture f;
    fc::queueReply(kVerifyIdentity, failure(api::API_IDENTITY_MISMATCH, "store: pinned identity mismatch"));
    f.app->verifyIdentity("bob", "ffff");
    QVERIFY(f.settle());
    QVERIFY(!f.app->securityMessage().isEmpty());
    QVERIFY(!f.app->securityConfirmed());

    // A verification that succeeds reloads the codes for that contact.
    fc::setReply(kGetSecurity, ok(securityResult(true, false)));
    // Upper case is passed on purpose: the check below expects the text to be sent as typed, not
    // normalised by the controller.
    f.app->verifyIdentity("bob", QString::fromStdString(kPeer).toUpper());
    QVERIFY(f.settle());
    // The leading newline makes this the whole last line of the text.
    QVERIFY(f.app->securityInfo().endsWith("\nVerified"));
    QCOMPARE(sent(kVerifyIdentity).back().verify_identity().fingerprint(),
             QString::fromStdString(kPeer).toUpper().toStdString());

    // The reload just before brought the setting back as false, so the true seen next comes from
    // this change.
    f.app->setRequireVerified(true);
    QVERIFY(f.settle());
    QVERIFY(f.app->requireVerified());
    QCOMPARE(f.app->securityMessage(), QString("Saved"));
    QVERIFY(f.app->securityConfirmed());
    fc::queueReply(kSetRequireVerified, failure(api::API_NETWORK, "transport: network error: offline"));
    f.app->setRequireVerified(false);
    QVERIFY(f.settle());
    // Switching it off failed, so the earlier true must still stand.
    QVERIFY(f.app->requireVerified());
    QVERIFY(!f.app->securityConfirmed());

    f.app->approveHistory("dev", "code");
    QVERIFY(f.settle());
    QCOMPARE(f.app->securityMessage(), QString("History access approved for one hour"));
    QVERIFY(f.app->securityConfirmed());
    QCOMPARE(sent(kApproveHistory).back().approve_history().device_id(), std::string("dev"));
  }

  void shortCodesAreFourGroupsOfFour() {
    QCOMPARE(AppController::shortCode(QString(64, 'a')), QString("aaaa aaaa aaaa aaaa"));
    // The last group is short when the length is not a multiple of four.
    QCOMPARE(AppController::shortCode("abcdef"), QString("abcd ef"));
    QCOMPARE(AppController::shortCode("abcd"), QString("abcd"));

    MainFixture f;
    fc::setReply(kGetSecurity, ok(securityResult(false, false)));
    QSignalSpy changed(f.app.get(), &AppController::fingerprintsChanged);
    // Both requests start before either reply is handled. The second reply finds the same short
    // code already stored, hence a single signal.
    f.app->loadFingerprint("bob");
    f.app->loadFingerprint("bob");
    QVERIFY(f.settle());
    QCOMPARE(f.app->fingerprints().value("bob").toString(), QString("0123 4567 89ab cdef"));
    QCOMPARE(changed.count(), 1);
    // The own name asks for the own code.
    f.app->loadFingerprint("alice");
    QVERIFY(f.settle());
    // The fixture's account is "alice", so the name is replaced by an empty one in the command and
    // the own code is stored under her name.
    QCOMPARE(sent(kGetSecurity).back().get_security().username(), std::string());
    QCOMPARE(f.app->fingerprints().value("alice").toString(), QString("aaaa aaaa aaaa aaaa"));
  }
};

// The class is declared in a source file, so its generated meta-object code has to be included
// below.
QTEST_MAIN(SecurityTest)
#include "app_controller_security_test.moc"
