// The server page, the proxy dialog and the connectivity test.

#include "desktop/app_controller.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QString AppController::formatFingerprint(const QString& hex) {
  QStringList groups;
  for (qsizetype i = 0; i < hex.size(); i += 4) groups.append(hex.mid(i, 4).toUpper());
  return groups.join(QLatin1Char(' '));
}

QVariantMap AppController::portCheckToMap(const api::PortCheck& check) {
  QString status;
  switch (check.status()) {
    case api::CHECK_OK: status = QStringLiteral("ok"); break;
    case api::CHECK_FAILED: status = QStringLiteral("failed"); break;
    case api::CHECK_NOT_OFFERED: status = QStringLiteral("not_offered"); break;
    case api::CHECK_SKIPPED: status = QStringLiteral("skipped"); break;
    default: break;
  }
  return {{QStringLiteral("status"), status},
          {QStringLiteral("endpoint"), qs(check.endpoint())},
          {QStringLiteral("latencyMs"), check.latency_ms()},
          {QStringLiteral("detail"), qs(check.detail())}};
}

void AppController::refreshServer() {
  Command cmd;
  cmd.mutable_get_server();
  send(cmd, [this](const Result& r) {
    if (r.error() == api::API_OK && r.has_server()) applyServerInfo(r.server());
  }, false);
}

void AppController::applyServerInfo(const api::ServerInfo& info) {
  serverConfigured_ = info.configured();
  serverUrl_ = qs(info.url());
  serverAddress_ = qs(info.address());
  serverId_ = qs(info.server_id());
  serverFingerprint_ = formatFingerprint(qs(info.cert_sha256()));
  proxyEnabled_ = info.proxy().enabled();
  proxyHost_ = qs(info.proxy().host());
  proxyPort_ = static_cast<int>(info.proxy().port());
  proxyUsername_ = qs(info.proxy().username());
  proxyPasswordSet_ = info.proxy().password_set();
  Q_EMIT serverChanged();
}

void AppController::goServer(QString then) {
  serverThen_ = then;
  setText(serverError_, QString(), &AppController::serverErrorChanged);
  setText(welcomeError_, QString(), &AppController::welcomeErrorChanged);
  cancelProbe();
  setPage(QStringLiteral("server"));
}

bool AppController::checkServerAddress(QString address) {
  if (address.trimmed().isEmpty()) {
    setText(serverError_, tr("server address required"), &AppController::serverErrorChanged);
    return false;
  }
  setText(serverError_, QString(), &AppController::serverErrorChanged);
  return true;
}

void AppController::probeServer(QString address) {
  const QString trimmed = address.trimmed();
  if (!checkServerAddress(trimmed)) return;
  Command cmd;
  cmd.mutable_probe_server()->set_address(trimmed.toStdString());
  send(cmd, [this](const Result& r) {
    if (page_ != QLatin1String("server")) return;
    if (r.error() == api::API_OK && r.has_server_probe()) {
      const api::ServerProbeResult& p = r.server_probe();
      setText(serverError_, QString(), &AppController::serverErrorChanged);
      probeResult_ = p;
      probe_ = {{QStringLiteral("url"), qs(p.url())},
                {QStringLiteral("address"), qs(p.address())},
                {QStringLiteral("serverId"), qs(p.server_id())},
                {QStringLiteral("fingerprint"), formatFingerprint(qs(p.cert_sha256()))},
                {QStringLiteral("caTrusted"), p.ca_trusted()}};
      Q_EMIT probeChanged();
    } else {
      setText(serverError_, errorText(r), &AppController::serverErrorChanged);
    }
  }, true);
}

void AppController::cancelProbe() {
  if (probe_.isEmpty()) return;
  probe_.clear();
  probeResult_.Clear();
  Q_EMIT probeChanged();
}

void AppController::confirmServer() {
  if (probe_.isEmpty()) return;
  Command cmd;
  api::ConfirmServer* confirm = cmd.mutable_confirm_server();
  confirm->set_url(probeResult_.url());
  confirm->set_server_id(probeResult_.server_id());
  confirm->set_cert_sha256(probeResult_.cert_sha256());
  cancelProbe();
  send(cmd, [this](const Result& r) {
    if (r.error() != api::API_OK) {
      setText(serverError_, errorText(r), &AppController::serverErrorChanged);
      return;
    }
    serverConfigured_ = true;
    refreshServer();
    const QString then = serverThen_;
    serverThen_.clear();
    if (then == QLatin1String("login")) {
      goLogin();
    } else if (then == QLatin1String("register")) {
      goRegister();
    } else {
      goWelcome();
    }
  }, true);
}

void AppController::saveProxy(bool enabled, QString host, int port, QString username, QString password,
                              bool keepPassword) {
  Command cmd;
  api::SetProxy* proxy = cmd.mutable_set_proxy();
  proxy->set_enabled(enabled);
  proxy->set_host(host.trimmed().toStdString());
  proxy->set_port(port < 1 ? 0u : static_cast<uint32_t>(port));
  proxy->set_username(username.trimmed().toStdString());
  if (!keepPassword) proxy->set_password(quorl::desktop::secretUtf8(password));
  send(cmd, [this](const Result& r) {
    if (r.error() != api::API_OK) {
      setText(proxyError_, errorText(r), &AppController::proxyErrorChanged);
      return;
    }
    setText(proxyError_, QString(), &AppController::proxyErrorChanged);
    refreshServer();
    Q_EMIT proxySaved();
  }, true);
}

void AppController::setProxyDialogOpen(bool open) {
  proxyDialogOpen_ = open;
  if (open) setText(proxyError_, QString(), &AppController::proxyErrorChanged);
}

void AppController::testConnectivity(QString address) {
  const QString trimmed = address.trimmed();
  const quint64 generation = ++connTestGeneration_;
  const QString shown = trimmed.isEmpty() ? serverAddress_ : trimmed;
  connTest_ = {{QStringLiteral("running"), true}, {QStringLiteral("address"), shown}};
  Q_EMIT connTestChanged();
  Command cmd;
  cmd.mutable_test_connectivity()->set_address(trimmed.toStdString());
  send(cmd, [this, generation, shown](const Result& r) {
    if (generation != connTestGeneration_) return;
    if (r.error() == api::API_OK && r.has_connectivity()) {
      const api::ConnectivityResult& c = r.connectivity();
      connTest_ = {{QStringLiteral("running"), false},
                   {QStringLiteral("address"), qs(c.address())},
                   {QStringLiteral("viaProxy"), c.via_proxy()},
                   {QStringLiteral("websocket"), portCheckToMap(c.websocket())},
                   {QStringLiteral("mediaUdp"), portCheckToMap(c.media_udp())},
                   {QStringLiteral("mediaTcp"), portCheckToMap(c.media_tcp())}};
    } else {
      // Only a network failure says something about the server; a test that could not run (one the core
      // does not offer yet, say) is reported as skipped, never as a failed messaging server.
      const QString status = r.error() == api::API_NETWORK ? QStringLiteral("failed") : QStringLiteral("skipped");
      connTest_ = {{QStringLiteral("running"), false},
                   {QStringLiteral("address"), shown},
                   {QStringLiteral("websocket"),
                    QVariantMap{{QStringLiteral("status"), status}, {QStringLiteral("detail"), errorText(r)}}}};
    }
    Q_EMIT connTestChanged();
  }, false, true);
}
