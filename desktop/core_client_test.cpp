#include <QSignalSpy>
#include <QtTest>
#include <thread>

#include "desktop/core_client.h"
#include "desktop/secrets.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

api::Command statusCommand() {
  api::Command cmd;
  cmd.mutable_status();
  return cmd;
}

api::Command connectivityCommand() {
  api::Command cmd;
  cmd.mutable_test_connectivity()->set_address("example.org");
  return cmd;
}

}  // namespace

class CoreClientTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  api::OpenConfig config() const {
    api::OpenConfig c;
    c.set_data_dir(dir_.path().toStdString());
    return c;
  }

  // The one result of the request, waited for.
  static api::Result resultOf(QSignalSpy& spy, quint64 id) {
    for (int round = 0; round < 500; ++round) {
      for (const auto& args : spy) {
        if (args.at(0).toULongLong() == id) return args.at(1).value<api::Result>();
      }
      spy.wait(10);
    }
    return {};
  }

 private Q_SLOTS:
  void init() { fc::reset(); }
  void cleanup() { fc::reset(); }

  void idsStartAtOneAndFailedOpenAnswersLater() {
    fc::setOpenCode(-2);
    CoreClient client(fakeCore(), config());
    QCOMPARE(client.handle(), int64_t(-2));
    QSignalSpy results(&client, &CoreClient::resultReady);
    QCOMPARE(client.call(statusCommand()), quint64(1));
    QCOMPARE(client.call(statusCommand()), quint64(2));
    QCOMPARE(results.count(), 0);  // never inside call itself
    const api::Result r = resultOf(results, 2);
    QCOMPARE(r.error(), api::API_BAD_STATE);
    QCOMPARE(QString::fromStdString(r.error_message()), QString("core call failed (rc=-1)"));
    QVERIFY(fc::recorded().empty());
  }

  void returnCodesAndUndecodableReplies_data() {
    QTest::addColumn<int>("rc");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("bufferOnError");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");
    QTest::newRow("-2 is internal") << -2 << QByteArray() << false << int(api::API_INTERNAL)
                                    << "core call failed (rc=-2)";
    QTest::newRow("-1 is bad state") << -1 << QByteArray() << false << int(api::API_BAD_STATE)
                                     << "core call failed (rc=-1)";
    QTest::newRow("other codes are bad state")
        << 7 << QByteArray() << false << int(api::API_BAD_STATE) << "core call failed (rc=7)";
    // A buffer that comes with a failure code is freed, never decoded.
    QTest::newRow("buffer with a failure code")
        << -2 << QByteArray::fromStdString(statusResult(api::STATE_LOCKED).SerializeAsString()) << true
        << int(api::API_INTERNAL) << "core call failed (rc=-2)";
    QTest::newRow("undecodable reply") << 0 << QByteArray("\xff\xff\xff", 3) << false << int(api::API_INTERNAL)
                                       << "cannot decode result";
    QTest::newRow("empty reply is success") << 0 << QByteArray() << false << int(api::API_OK) << "";
  }
  void returnCodesAndUndecodableReplies() {
    QFETCH(int, rc);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, bufferOnError);
    QFETCH(int, error);
    QFETCH(QString, message);
    fc::setReply(kStatus, {rc, bytes.toStdString(), bufferOnError});
    CoreClient client(fakeCore(), config());
    QSignalSpy results(&client, &CoreClient::resultReady);
    const api::Result r = resultOf(results, client.call(statusCommand()));
    QCOMPARE(int(r.error()), error);
    QCOMPARE(QString::fromStdString(r.error_message()), message);
    QCOMPARE(r.body_case(), api::Result::BODY_NOT_SET);
    if (rc == 0) QCOMPARE(fc::dirtyFrees(), size_t(0));  // a reply buffer reads as zeros when given back
  }

  void decodedReplyAndEvents() {
    fc::setReply(kStatus, ok(statusResult(api::STATE_LOCKED, "bob", 2)));
    CoreClient client(fakeCore(), config());
    QSignalSpy results(&client, &CoreClient::resultReady);
    QSignalSpy events(&client, &CoreClient::eventReceived);
    const api::Result r = resultOf(results, client.call(statusCommand()));
    QCOMPARE(r.status().username(), std::string("bob"));
    QCOMPARE(r.status().remaining_attempts(), 2u);

    api::Event connected;
    connected.mutable_connection()->set_connected(true);
    QVERIFY(fc::emitEvent(std::string("\xff\xff", 2)));  // undecodable: dropped without a signal
    QVERIFY(fc::emitEvent(connected.SerializeAsString()));
    QVERIFY(fc::waitEventsDelivered(5s));
    QTRY_COMPARE(events.count(), 1);
    QVERIFY(events.first().at(0).value<api::Event>().connection().connected());
  }

  // The program opens the core library on a thread of its own, beside the screens' start, and hands the handle
  // to the client on the main thread: commands and events then reach it as with a client that opened itself.
  void handleOpenedOnAnotherThreadIsTakenOver() {
    fc::setReply(kStatus, ok(statusResult(api::STATE_UNLOCKED, "carol")));
    int64_t opened = 0;
    std::thread opener([&] { opened = CoreClient::open(fakeCore(), config()); });
    opener.join();
    QVERIFY(opened > 0);
    CoreClient client(fakeCore(), opened);
    QCOMPARE(client.handle(), opened);
    QSignalSpy results(&client, &CoreClient::resultReady);
    QSignalSpy events(&client, &CoreClient::eventReceived);
    QCOMPARE(resultOf(results, client.call(statusCommand())).status().username(), std::string("carol"));
    api::Event connected;
    connected.mutable_connection()->set_connected(true);
    QVERIFY(fc::emitEvent(connected.SerializeAsString()));
    QTRY_COMPARE(events.count(), 1);

    // Without the library's functions nothing is opened, and the client answers as after a failed open.
    QCOMPARE(CoreClient::open(quorl::desktop::CoreFunctions{}, config()), int64_t(-2));
    CoreClient closed(quorl::desktop::CoreFunctions{}, int64_t(-2));
    QSignalSpy refused(&closed, &CoreClient::resultReady);
    QCOMPARE(resultOf(refused, closed.call(statusCommand())).error(), api::API_BAD_STATE);
  }

  void sideWorkerRunsBesideTheCallWorker() {
    fc::hold(kTestConnectivity);
    CoreClient client(fakeCore(), config());
    QSignalSpy results(&client, &CoreClient::resultReady);
    const quint64 test = client.call(connectivityCommand(), true);
    QVERIFY(fc::waitHeld(kTestConnectivity, 1, 5s));
    const quint64 first = client.call(statusCommand());
    const quint64 second = client.call(statusCommand());
    QTRY_COMPARE(results.count(), 2);  // the slow test holds up nothing
    QCOMPARE(results.at(0).at(0).toULongLong(), first);
    QCOMPARE(results.at(1).at(0).toULongLong(), second);
    fc::release(kTestConnectivity);
    QTRY_COMPARE(results.count(), 3);
    QCOMPARE(results.at(2).at(0).toULongLong(), test);

    QCOMPARE(fc::recorded(kTestConnectivity).at(0).thread, std::string("quorl-core-side"));
    QCOMPARE(fc::recorded(kStatus).at(0).thread, std::string("quorl-core-call"));
  }

  void secretFieldsAreOverwrittenInPlace() {
    api::Command login;
    login.mutable_login()->set_username("bob");
    login.mutable_login()->set_passphrase("one two");
    login.mutable_login()->set_unlock_password("hunter22");
    quorl::desktop::wipeSecretFields(login);
    QCOMPARE(login.login().username(), std::string("bob"));
    QCOMPARE(login.login().passphrase(), std::string(7, '\0'));
    QCOMPARE(login.login().unlock_password(), std::string(8, '\0'));

    api::Command proxy;
    proxy.mutable_set_proxy()->set_host("proxy.local");
    quorl::desktop::wipeSecretFields(proxy);
    QVERIFY(!proxy.set_proxy().has_password());  // an absent password stays absent

    api::Result generated;
    generated.mutable_passphrase()->set_passphrase("w1 w2");
    quorl::desktop::wipeSecretFields(generated);
    QCOMPARE(generated.passphrase().passphrase(), std::string(5, '\0'));

    QString text = QStringLiteral("secret");
    const QString shared = text;
    quorl::desktop::wipe(text);
    QVERIFY(text.isEmpty());
    QCOMPARE(shared, QString("secret"));  // a copy held elsewhere is not ours to overwrite
  }

  // The close waits for the request in progress: the core library is never closed under a running call.
  void destructionWaitsForTheRunningRequest() {
    fc::hold(kStatus);
    auto client = std::make_unique<CoreClient>(fakeCore(), config());
    const int64_t handle = client->handle();
    client->call(statusCommand());
    QVERIFY(fc::waitHeld(kStatus, 1, 5s));
    std::thread releaser([] {
      std::this_thread::sleep_for(50ms);
      fc::release(kStatus);
    });
    client.reset();
    releaser.join();
    QVERIFY(!fc::isOpen(handle));
    const auto trace = fc::trace();
    QCOMPARE(trace.back(), "close " + std::to_string(handle));
    QCOMPARE(trace.at(trace.size() - 2), std::string("done 1"));
  }
};

QTEST_MAIN(CoreClientTest)
#include "core_client_test.moc"
