// The server settings in memory, the dial that every server connection of the core uses, and the commands
// that choose the server and the proxy.

#include <chrono>

#include "core/api/account.h"
#include "core/api/core.h"
#include "core/api/result.h"
#include "core/transport/address.h"
#include "core/transport/auth.h"

namespace quorl::api {

using namespace std::chrono_literals;
using base::Error;
using base::errorf;

namespace {

constexpr std::string_view kServerFixed = "server can only be changed before an account exists";

}  // namespace

serverConf Core::srvSnapshot() const {
  base::ReaderLock lk(srvMu_);
  return srv_;
}

// The one writer of the settings: the file first, memory only once it is on disk, so readers never see
// settings that are not stored.
Error Core::updateServer(const std::function<void(serverConf&)>& change) {
  base::WriterLock lk(srvMu_);
  serverConf next = srv_;
  change(next);
  if (Error err = saveServerConf(cfg_.DataDir, *cfg_.SecretStore, next)) {
    return errorf("api: save server.json: %w", err);
  }
  srv_ = std::move(next);
  return {};
}

transport::DialOptions Core::dialOptions() const {
  serverConf snap = srvSnapshot();
  transport::DialOptions opts;
  if (!cfg_.TestRootsPEM.empty()) opts.Roots = cfg_.TestRootsPEM;
  opts.PinSHA256 = snap.CertSHA256;
  opts.Proxy = snap.Proxy.netx();
  opts.Insecure = false;
  return opts;
}

Result<std::shared_ptr<transport::Conn>> Core::dial(const base::Context& ctx) const {
  std::string url = srvSnapshot().URL;
  return transport::Dial(ctx, url, dialOptions());
}

netx::Proxy Core::proxy() const { return srvSnapshot().Proxy.netx(); }

bool Core::onboardingState() const {
  if (isUnlocked()) return false;
  return vault_.State() == vault::VaultState::None;
}

v1::Result Core::probeServer(const base::Context& ctx, const std::string& address) {
  if (!onboardingState()) return answer(v1::API_BAD_STATE, std::string(kServerFixed));
  Bound bound(ctx.withTimeout(20s), closeCtx_);
  std::optional<std::string> roots;
  if (!cfg_.TestRootsPEM.empty()) roots = cfg_.TestRootsPEM;
  auto probed = transport::Probe(bound.ctx, address, roots, proxy());
  if (!probed) return toResult(probed.error());
  v1::Result res;
  auto* p = res.mutable_server_probe();
  p->set_url(probed->Address);
  p->set_server_id(probed->ServerID);
  p->set_cert_sha256(probed->Fingerprint);
  p->set_ca_trusted(probed->Trusted);
  p->set_address(transport::DisplayAddress(probed->Address));
  return res;
}

v1::Result Core::confirmServer(const v1::ConfirmServer& cmd) {
  if (!onboardingState()) return answer(v1::API_BAD_STATE, std::string(kServerFixed));
  if (cmd.server_id().empty() || cmd.cert_sha256().size() != 64) {
    return answer(v1::API_INVALID_ARGUMENT, "server_id and cert_sha256 required");
  }
  auto url = transport::NormalizeURL(cmd.url());
  if (!url || *url != cmd.url()) return answer(v1::API_INVALID_ARGUMENT, "url must be the normalized probe result");
  Error err = updateServer([&](serverConf& c) {
    c.URL = cmd.url();
    c.ServerID = cmd.server_id();
    c.CertSHA256 = cmd.cert_sha256();
  });
  if (err) return toResult(err);
  base::MutexLock ev(evMu_);
  idChanged_.clear();
  return {};
}

v1::Result Core::getServer() {
  serverConf snap = srvSnapshot();
  v1::Result res;
  auto* s = res.mutable_server();
  s->set_configured(snap.configured());
  s->set_url(snap.URL);
  s->set_server_id(snap.ServerID);
  s->set_cert_sha256(snap.CertSHA256);
  s->set_address(transport::DisplayAddress(snap.URL));
  auto* p = s->mutable_proxy();
  p->set_enabled(snap.Proxy.Enabled);
  p->set_host(snap.Proxy.Host);
  p->set_port(snap.Proxy.Port);
  p->set_username(snap.Proxy.Username);
  p->set_password_set(snap.Proxy.passwordSet());
  return res;
}

v1::Result Core::setProxy(const v1::SetProxy& cmd) {
  if (cmd.port() > 65535) return answer(v1::API_INVALID_ARGUMENT, "port must be 1-65535");
  proxyConf next = srvSnapshot().Proxy;
  next.Enabled = cmd.enabled();
  next.Host = cmd.host();
  next.Port = static_cast<uint16_t>(cmd.port());
  next.Username = cmd.username();
  if (cmd.has_password()) {
    next.Password = cmd.password();
    next.PasswordUnknown = false;
  }
  if (Error err = next.netx().Validate()) return answer(v1::API_INVALID_ARGUMENT, err.text());
  Error err = updateServer([&](serverConf& c) { c.Proxy = next; });
  if (err) return toResult(err);
  kickSession();
  return {};
}

void Core::reportIdentityChanged(const Error& err) {
  {
    base::MutexLock ev(evMu_);
    bool same = idChanged_ == err.text();
    idChanged_ = err.text();
    if (same) return;
  }
  log_.warn("server identity changed; connection blocked", {{"err", err}});
  v1::Event ev;
  ev.mutable_error()->set_code(v1::API_SERVER_IDENTITY_CHANGED);
  ev.mutable_error()->set_message(err.text());
  emit(std::move(ev));
}

void Core::reportRefusal(const Error& err) {
  {
    base::MutexLock ev(evMu_);
    if (refused_ == err.text()) return;
    refused_ = err.text();
  }
  log_.warn("server refused the log-in; retrying", {{"err", err}});
  const v1::Result r = toResult(err);
  v1::Event ev;
  ev.mutable_error()->set_code(r.error());
  // A wrong clock has a text of its own that says what to do; any other refusal is named as one.
  ev.mutable_error()->set_message(err.is(transport::ErrClockSkew)
                                      ? r.error_message()
                                      : "the server refused this device's log-in: " + r.error_message());
  emit(std::move(ev));
}

}  // namespace quorl::api
