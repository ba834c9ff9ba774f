// The server page, the proxy settings and the connectivity test.

#include <QSignalSpy>
#include <QtTest>

#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QString kFormatted = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF";

api::Result probeResult() {
  api::Result r;
  auto* p = r.mutable_server_probe();
  p->set_url("wss://chat.example.org/ws");
  p->set_address("chat.example.org");
  p->set_server_id("example");
  p->set_cert_sha256(kHash);
  p->set_ca_trusted(true);
  return r;
}

api::Result connectivity(const std::string& address) {
  api::Result r;
  auto* c = r.mutable_connectivity();
  c->set_address(address);
  c->set_via_proxy(true);
  c->mutable_websocket()->set_status(api::CHECK_OK);
  c->mutable_websocket()->set_latency_ms(12);
  c->mutable_media_udp()->set_status(api::CHECK_NOT_OFFERED);
  c->mutable_media_tcp()->set_status(api::CHECK_SKIPPED);
  return r;
}

}  // namespace

class ServerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void formatFingerprint_data() {
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("sha-256") << QString::fromStdString(kHash) << kFormatted;
    QTest::newRow("short last group") << "abcde"
                                      << "ABCD E";
  }
  void formatFingerprint() {
    QFETCH(QString, hex);
    QFETCH(QString, shown);
    QCOMPARE(AppController::formatFingerprint(hex), shown);
  }

  void portCheckStatus_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    QTest::newRow("ok") << int(api::CHECK_OK) << "ok";
    QTest::newRow("failed") << int(api::CHECK_FAILED) << "failed";
    QTest::newRow("not offered") << int(api::CHECK_NOT_OFFERED) << "not_offered";
    QTest::newRow("skipped") << int(api::CHECK_SKIPPED) << "skipped";
    QTest::newRow("unknown") << 7 << "";
  }
  void portCheckStatus() {
    QFETCH(int, status);
    QFETCH(QString, name);
    api::PortCheck check;
    check.set_status(static_cast<api::CheckStatus>(status));
    check.set_endpoint("127.0.0.1:3478");
    QCOMPARE(AppController::portCheckToMap(check).value("status").toString(), name);
    QCOMPARE(AppController::portCheckToMap(check).value("endpoint").toString(), QString("127.0.0.1:3478"));
  }

  // Register without a server: the server page comes first, and confirming the probe opens registration.
  void probeAndConfirmContinue() {
    ControllerFixture f;
    fc::queueReply(kStatus, ok(statusResult(api::STATE_NEEDS_ONBOARDING, "", 3, false)));
    f.app->start();
    QVERIFY(f.settle());
    f.app->goRegister();
    QCOMPARE(f.app->page(), QString("server"));
    QVERIFY(!f.app->checkServerAddress("   "));
    QCOMPARE(f.app->serverError(), QString("server address required"));
    f.app->probeServer(" ");
    QCOMPARE(f.app->serverError(), QString("server address required"));
    QCOMPARE(sentCount(kProbeServer), size_t(0));

    QSignalSpy probe(f.app.get(), &AppController::probeChanged);
    fc::queueReply(kProbeServer, ok(probeResult()));
    f.app->probeServer("  chat.example.org  ");
    QVERIFY(f.settle());
    QCOMPARE(sent(kProbeServer).at(0).probe_server().address(), std::string("chat.example.org"));
    QCOMPARE(probe.count(), 1);
    QCOMPARE(f.app->serverError(), QString());
    QCOMPARE(f.app->probe().value("fingerprint").toString(), kFormatted);
    QCOMPARE(f.app->probe().value("caTrusted").toBool(), true);

    api::Result info;
    info.mutable_server()->set_configured(true);
    info.mutable_server()->set_cert_sha256(kHash);
    info.mutable_server()->mutable_proxy()->set_port(1080);
    fc::setReply(kGetServer, ok(info));
    f.app->confirmServer();
    QCOMPARE(probe.count(), 2);
    QVERIFY(f.settle());
    QCOMPARE(sent(kConfirmServer).at(0).confirm_server().cert_sha256(), kHash);  // as probed, unformatted
    QCOMPARE(f.app->page(), QString("register"));
    QVERIFY(f.app->serverConfigured());
    QCOMPARE(f.app->serverFingerprint(), kFormatted);
    QCOMPARE(f.app->proxyPort(), 1080);
    f.app->cancelProbe();  // nothing left to cancel
    QCOMPARE(probe.count(), 2);
  }

  void lateProbeIsDropped() {
    ControllerFixture f;
    f.app->goServer("login");
    fc::hold(kProbeServer);
    fc::queueReply(kProbeServer, failure(api::API_NETWORK, "x"));
    f.app->probeServer("chat.example.org");
    QVERIFY(fc::waitHeld(kProbeServer, 1, 5s));
    f.app->goWelcome();
    fc::release(kProbeServer);
    QVERIFY(f.settle());
    QCOMPARE(f.app->serverError(), QString());
    QVERIFY(f.app->probe().isEmpty());
  }

  void serverInfoIsPublishedPerResult() {
    ControllerFixture f;
    QSignalSpy server(f.app.get(), &AppController::serverChanged);
    api::Result info;
    auto* s = info.mutable_server();
    s->set_configured(true);
    s->set_url("wss://chat.example.org:8443/ws");
    s->set_address("chat.example.org:8443");
    s->set_server_id("example");
    s->mutable_proxy()->set_enabled(true);
    s->mutable_proxy()->set_host("127.0.0.1");
    s->mutable_proxy()->set_username("me");
    s->mutable_proxy()->set_password_set(true);
    fc::queueReply(kGetServer, ok(info));
    fc::queueReply(kGetServer, ok(info));
    fc::queueReply(kGetServer, failure(api::API_INTERNAL, "x"));
    f.app->refreshServer();
    f.app->refreshServer();
    f.app->refreshServer();
    QVERIFY(f.settle());
    QCOMPARE(server.count(), 2);  // once per result, also without a change; a failure emits nothing
    QCOMPARE(f.app->serverAddress(), QString("chat.example.org:8443"));
    QVERIFY(f.app->proxyEnabled());
    QVERIFY(f.app->proxyPasswordSet());
    QCOMPARE(f.app->proxyUsername(), QString("me"));
  }

  void savingTheProxy() {
    ControllerFixture f;
    QSignalSpy saved(f.app.get(), &AppController::proxySaved);
    fc::queueReply(kSetProxy, failure(api::API_INVALID_ARGUMENT, "netx: invalid proxy: host required"));
    f.app->setProxyDialogOpen(true);
    f.app->saveProxy(true, "  ", -3, " me ", "typed", true);
    QVERIFY(f.settle());
    QCOMPARE(f.app->proxyError(), QString("netx: invalid proxy: host required"));
    QCOMPARE(saved.count(), 0);
    api::SetProxy first = sent(kSetProxy).at(0).set_proxy();
    QCOMPARE(first.port(), 0u);
    QCOMPARE(first.username(), std::string("me"));
    QVERIFY(!first.has_password());  // kept: no password at all

    f.app->saveProxy(true, "proxy.local", 1080, "me", "", false);
    QVERIFY(f.settle());
    QCOMPARE(saved.count(), 1);
    QCOMPARE(f.app->proxyError(), QString());
    api::SetProxy second = sent(kSetProxy).at(1).set_proxy();
    QVERIFY(second.has_password());  // an empty one replaces the stored password
    QCOMPARE(second.password(), std::string());
    QCOMPARE(sentCount(kGetServer), size_t(1));

    f.app->setProxyDialogOpen(false);
    fc::queueReply(kSetProxy, failure(api::API_INVALID_ARGUMENT, "bad"));
    f.app->saveProxy(false, "", 0, "", "", true);
    QVERIFY(f.settle());
    f.app->setProxyDialogOpen(true);  // opening clears the old line
    QCOMPARE(f.app->proxyError(), QString());
  }

  void onlyTheNewestTestCounts() {
    ControllerFixture f;
    QSignalSpy changed(f.app.get(), &AppController::connTestChanged);
    fc::hold(kTestConnectivity);
    fc::queueReply(kTestConnectivity, ok(connectivity("first.example.org")));
    fc::queueReply(kTestConnectivity, ok(connectivity("second.example.org")));
    f.app->testConnectivity("first.example.org");
    QVERIFY(fc::waitHeld(kTestConnectivity, 1, 5s));
    f.app->testConnectivity(" second.example.org ");
    QCOMPARE(f.app->connTest().value("running").toBool(), true);
    QCOMPARE(f.app->connTest().value("address").toString(), QString("second.example.org"));
    fc::release(kTestConnectivity);
    QVERIFY(f.settle());
    QCOMPARE(changed.count(), 3);
    const QVariantMap test = f.app->connTest();
    QCOMPARE(test.value("running").toBool(), false);
    QCOMPARE(test.value("address").toString(), QString("second.example.org"));
    QCOMPARE(test.value("viaProxy").toBool(), true);
    QCOMPARE(test.value("websocket").toMap().value("latencyMs").toUInt(), 12u);
    QCOMPARE(test.value("mediaUdp").toMap().value("status").toString(), QString("not_offered"));
    for (const auto& rec : fc::recorded(kTestConnectivity)) QCOMPARE(rec.thread, std::string("quorl-core-side"));
  }

  void failedTest() {
    ControllerFixture f;
    api::Result info;
    info.mutable_server()->set_address("chat.example.org");
    fc::queueReply(kGetServer, ok(info));
    f.app->refreshServer();
    QVERIFY(f.settle());
    fc::queueReply(kTestConnectivity, failure(api::API_NETWORK, "x"));
    f.app->testConnectivity("   ");
    QCOMPARE(f.app->connTest().value("address").toString(), QString("chat.example.org"));
    QVERIFY(f.settle());
    const QVariantMap test = f.app->connTest();
    QCOMPARE(test.value("running").toBool(), false);
    QCOMPARE(test.value("address").toString(), QString("chat.example.org"));
    QCOMPARE(test.value("websocket").toMap().value("status").toString(), QString("failed"));
    QCOMPARE(test.value("websocket").toMap().value("detail").toString(), QString("network error"));
    QVERIFY(!test.contains("mediaUdp"));
    QCOMPARE(sent(kTestConnectivity).at(0).test_connectivity().address(), std::string());

    // Any failure of the test as a whole is a failed messaging check, with the text for people.
    fc::queueReply(kTestConnectivity, failure(api::API_INVALID_ARGUMENT, "invalid address"));
    f.app->testConnectivity("chat.example.org:99999");
    QVERIFY(f.settle());
    const QVariantMap refused = f.app->connTest().value("websocket").toMap();
    QCOMPARE(refused.value("status").toString(), QString("failed"));
    QCOMPARE(refused.value("detail").toString(),
             AppController::failureText(api::API_INVALID_ARGUMENT, "invalid address"));
    QCOMPARE(f.app->connTest().value("address").toString(), QString("chat.example.org:99999"));
  }
};

QTEST_MAIN(ServerTest)
#include "app_controller_server_test.moc"
