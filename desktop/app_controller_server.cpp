// The server page, the proxy dialog and the connectivity test.

#include <utility>

#include "desktop/app_controller.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Groups the whole value and makes it upper case, unlike shortCode(), which stops at sixteen
// characters and keeps the case: "ab12cd" becomes "AB12 CD". This form is for display; commands
// carry the raw value.
QString AppController::formatFingerprint(const QString& hex) {
  QStringList groups;
  for (qsizetype i = 0; i < hex.size(); i += 4) groups.append(hex.mid(i, 4).toUpper());
  return groups.join(QLatin1Char(' '));
}

// Turns one check into the map the screens read, with the result as a fixed word that is not
// translated.
QVariantMap AppController::portCheckToMap(const api::PortCheck& check) {
  QString status;
  switch (check.status()) {
    case api::CHECK_OK:
      status = QStringLiteral("ok");
      break;
    case api::CHECK_FAILED:
      status = QStringLiteral("failed");
      break;
    case api::CHECK_NOT_OFFERED:
      status = QStringLiteral("not_offered");
      break;
    case api::CHECK_SKIPPED:
      status = QStringLiteral("skipped");
      break;
    // A status not listed above leaves the word empty, so a reader of the map must cope with that.
    default:
      break;
  }
  return {{QStringLiteral("status"), status},
          {QStringLiteral("endpoint"), qs(check.endpoint())},
          {QStringLiteral("latencyMs"), check.latency_ms()},
          {QStringLiteral("detail"), qs(check.detail())}};
}

void AppController::refreshServer() {
  Command cmd;
  cmd.mutable_get_server();
  send(
      cmd,
      [this](const Result& r) {
        // A failed refresh is silent and keeps the values from the last successful one.
        if (r.error() == api::API_OK && r.has_server()) applyServerInfo(r.server());
      },
      false);
}

// Replaces the whole server and proxy state before the one signal, so a view reading it then does
// not see a mix of old and new values.
void AppController::applyServerInfo(const api::ServerInfo& info) {
  server_.configured = info.configured();
  server_.url = qs(info.url());
  server_.address = qs(info.address());
  server_.id = qs(info.server_id());
  server_.fingerprint = formatFingerprint(qs(info.cert_sha256()));
  server_.proxyEnabled = info.proxy().enabled();
  server_.proxyHost = qs(info.proxy().host());
  server_.proxyPort = static_cast<int>(info.proxy().port());
  server_.proxyUsername = qs(info.proxy().username());
  // What is kept here is whether a proxy password exists, not the password itself.
  server_.proxyPasswordSet = info.proxy().password_set();
  Q_EMIT serverChanged();
}

// The screens name the page to return to (none: the welcome page).
void AppController::goServer(QString then) {
  showServerPage(quorl::desktop::pageFromName(then).value_or(Page::Welcome));
}

// Remembers where to go once a server is confirmed, then resets the page. The old probe is dropped
// before the page is shown, so an earlier result is not offered for confirmation.
void AppController::showServerPage(Page then) {
  server_.then = then;
  setText(server_.error, QString(), &AppController::serverErrorChanged);
  setText(account_.welcomeError, QString(), &AppController::welcomeErrorChanged);
  cancelProbe();
  setPage(Page::Server);
}

// Looks for a blank address and nothing more; whether the address works is left to the probe. A
// non-blank one also clears the previous error.
bool AppController::checkServerAddress(QString address) {
  if (address.trimmed().isEmpty()) {
    setText(server_.error, tr("server address required"), &AppController::serverErrorChanged);
    return false;
  }
  setText(server_.error, QString(), &AppController::serverErrorChanged);
  return true;
}

void AppController::probeServer(QString address) {
  const QString trimmed = address.trimmed();
  if (!checkServerAddress(trimmed)) return;
  Command cmd;
  cmd.mutable_probe_server()->set_address(trimmed.toStdString());
  send(
      cmd,
      [this](const Result& r) {
        // A reply that comes after the user left the page is dropped, so no probe result waits
        // there for the next visit.
        if (account_.page != Page::Server) return;
        if (r.error() == api::API_OK && r.has_server_probe()) {
          const api::ServerProbeResult& p = r.server_probe();
          setText(server_.error, QString(), &AppController::serverErrorChanged);
          // The reply is kept beside the display map because confirmServer() needs the certificate
          // hash as received, without the spaces and upper case added for the screen.
          server_.probeResult = p;
          server_.probe = {{QStringLiteral("url"), qs(p.url())},
                           {QStringLiteral("address"), qs(p.address())},
                           {QStringLiteral("serverId"), qs(p.server_id())},
                           {QStringLiteral("fingerprint"), formatFingerprint(qs(p.cert_sha256()))},
                           {QStringLiteral("caTrusted"), p.ca_trusted()}};
          Q_EMIT probeChanged();
        } else {
          setText(server_.error, errorText(r), &AppController::serverErrorChanged);
        }
      },
      true);
}

void AppController::cancelProbe() {
  // An empty map means there is no probe. The raw result is cleared together with it, and no
  // signal goes out when there was nothing to cancel.
  if (server_.probe.isEmpty()) return;
  server_.probe.clear();
  server_.probeResult.Clear();
  Q_EMIT probeChanged();
}

void AppController::confirmServer() {
  if (server_.probe.isEmpty()) return;
  Command cmd;
  api::ConfirmServer* confirm = cmd.mutable_confirm_server();
  // Confirms exactly what the probe reported, not the text in the address field. The values must
  // be copied before cancelProbe() clears their source.
  confirm->set_url(server_.probeResult.url());
  confirm->set_server_id(server_.probeResult.server_id());
  confirm->set_cert_sha256(server_.probeResult.cert_sha256());
  // With the probe gone, a second press returns at the check above; after a failed confirmation
  // the user has to probe again.
  cancelProbe();
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() != api::API_OK) {
          setText(server_.error, errorText(r), &AppController::serverErrorChanged);
          return;
        }
        // Set at once because the reply to refreshServer() comes later, after the next page has
        // been chosen.
        server_.configured = true;
        refreshServer();
        // Takes the remembered page and resets it to the welcome page, so an old target is not
        // used again. Only the login and register pages are followed; any other value leads to the
        // welcome page.
        const Page then = std::exchange(server_.then, Page::Welcome);
        if (then == Page::Login) {
          goLogin();
        } else if (then == Page::Register) {
          goRegister();
        } else {
          goWelcome();
        }
      },
      true);
}

void AppController::saveProxy(bool enabled, QString host, int port, QString username, QString password,
                              bool keepPassword) {
  Command cmd;
  api::SetProxy* proxy = cmd.mutable_set_proxy();
  proxy->set_enabled(enabled);
  proxy->set_host(host.trimmed().toStdString());
  // Zero and negative ports are sent as 0. Without this a port of -1 would turn into 4294967295 in
  // the unsigned field. There is no upper limit here.
  proxy->set_port(port < 1 ? 0u : static_cast<uint32_t>(port));
  proxy->set_username(username.trimmed().toStdString());
  // With keepPassword the command carries no password at all; otherwise the typed one is set even
  // when empty. It is not trimmed, unlike the host and user name, since spaces may belong to it.
  if (!keepPassword) proxy->set_password(quorl::desktop::secretUtf8(password));
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() != api::API_OK) {
          setText(server_.proxyError, errorText(r), &AppController::proxyErrorChanged);
          return;
        }
        setText(server_.proxyError, QString(), &AppController::proxyErrorChanged);
        refreshServer();
        Q_EMIT proxySaved();
      },
      true);
}

void AppController::setProxyDialogOpen(bool open) {
  server_.proxyDialogOpen = open;
  // Opening starts without the error of the last attempt; closing leaves the text alone.
  if (open) setText(server_.proxyError, QString(), &AppController::proxyErrorChanged);
}

void AppController::testConnectivity(QString address) {
  const QString trimmed = address.trimmed();
  // Numbers the runs so that a newer test replaces an older one. If this call makes the counter 6,
  // a late reply to run 5 no longer matches and is dropped.
  const quint64 generation = ++server_.connTestGeneration;
  // A blank field shows the configured server's address while the test runs, but the command still
  // carries the empty text.
  const QString shown = trimmed.isEmpty() ? server_.address : trimmed;
  server_.connTest = {{QStringLiteral("running"), true}, {QStringLiteral("address"), shown}};
  Q_EMIT connTestChanged();
  Command cmd;
  cmd.mutable_test_connectivity()->set_address(trimmed.toStdString());
  send(
      cmd,
      [this, generation, shown](const Result& r) {
        if (generation != server_.connTestGeneration) return;
        if (r.error() == api::API_OK && r.has_connectivity()) {
          const api::ConnectivityResult& c = r.connectivity();
          server_.connTest = {{QStringLiteral("running"), false},
                              {QStringLiteral("address"), qs(c.address())},
                              {QStringLiteral("viaProxy"), c.via_proxy()},
                              {QStringLiteral("websocket"), portCheckToMap(c.websocket())},
                              {QStringLiteral("mediaUdp"), portCheckToMap(c.media_udp())},
                              {QStringLiteral("mediaTcp"), portCheckToMap(c.media_tcp())}};
        } else {
          // There are no separate checks to show, so the error is put into the websocket entry as
          // a failed check. The keys for the proxy and the two media checks are absent here. A
          // successful reply without a connectivity result also ends up here.
          server_.connTest = {
              {QStringLiteral("running"), false},
              {QStringLiteral("address"), shown},
              {QStringLiteral("websocket"), QVariantMap{{QStringLiteral("status"), QStringLiteral("failed")},
                                                        {QStringLiteral("detail"), errorText(r)}}}};
        }
        Q_EMIT connTestChanged();
      },
      false, true);
}
