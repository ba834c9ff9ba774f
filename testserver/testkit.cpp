#include "testserver/testkit.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"

namespace quorl::testserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using base::Bytes;
using base::Error;
using base::errorf;
using base::Result;

// ---- WireClient ----

struct WireClient::Impl {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  beast::flat_buffer buf;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t nextId = 0;
  std::map<uint64_t, wire::Response> responses;
  std::deque<wire::Push> pushes;
  std::vector<wire::Frame> frames;
  bool closed = false;

  std::deque<std::shared_ptr<std::string>> out;
  bool writing = false;

  void readLoop() {
    ws->async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) {
        markClosed();
        return;
      }
      wire::Frame f;
      const bool okFrame = f.ParseFromArray(buf.data().data(), static_cast<int>(buf.size()));
      buf.consume(buf.size());
      if (!okFrame) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
        markClosed();
        return;
      }
      {
        std::lock_guard lk(mu);
        frames.push_back(f);
        if (f.has_response()) responses[f.req_id()] = f.response();
        if (f.has_push()) pushes.push_back(f.push());
      }
      cv.notify_all();
      readLoop();
    });
  }

  void markClosed() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }

  void write(std::shared_ptr<std::string> msg) {
    net::post(ioc, [this, msg] {
      out.push_back(msg);
      if (!writing) writeNext();
    });
  }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws->async_write(net::buffer(*out.front()), [this](beast::error_code ec, size_t) {
      out.pop_front();
      if (ec) {
        markClosed();
        return;
      }
      writeNext();
    });
  }
};

WireClient::WireClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WireClient>> WireClient::connect(const Server& srv) {
  Options o;
  o.host = srv.host();
  o.port = srv.port();
  return connect(o);
}

Result<std::unique_ptr<WireClient>> WireClient::connect(Options o) {
  auto impl = std::make_unique<Impl>();
  Impl& im = *impl;
  SSL_CTX_set_min_proto_version(im.ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(im.ctx.native_handle(), o.maxTlsVersion ? o.maxTlsVersion : TLS1_3_VERSION);
  Bytes binding(32);
  std::string fingerprint;
  try {
    if (o.caPem.empty()) {
      im.ctx.set_verify_mode(ssl::verify_none);
    } else {
      im.ctx.add_certificate_authority(net::buffer(o.caPem));
      im.ctx.set_verify_mode(ssl::verify_peer);
      im.ctx.set_verify_callback(ssl::host_name_verification(o.host));
    }
    im.ws.emplace(im.ioc, im.ctx);
    auto& tcpLayer = beast::get_lowest_layer(*im.ws);
    tcpLayer.expires_after(base::testing::patient(std::chrono::seconds(5)));
    tcpLayer.connect(tcp::endpoint(net::ip::make_address(o.host), o.port));
    tcpLayer.socket().set_option(tcp::no_delay(true));
    im.ws->next_layer().handshake(ssl::stream_base::client);
    SSL* ssl = im.ws->next_layer().native_handle();
    if (SSL_export_keying_material(ssl, binding.data(), binding.size(), "EXPORTER-Channel-Binding", 24, nullptr, 0,
                                   0) != 1)
      return Error::msg("testkit: no channel binding");
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      X509_digest(cert, EVP_sha256(), md, &n);
      fingerprint = base::hexEncode(std::span<const uint8_t>(md, n));
      X509_free(cert);
    }
    im.ws->handshake(o.host + ":" + std::to_string(o.port), o.path);
    tcpLayer.expires_never();
  } catch (const boost::system::system_error& e) {
    return errorf("testkit: connect: %s", e.code().message());
  }
  im.ws->binary(true);
  im.ws->read_message_max(kMaxOutgoingMessage);
  std::unique_ptr<WireClient> c(new WireClient(std::move(impl)));
  c->binding_ = std::move(binding);
  c->fingerprint_ = std::move(fingerprint);
  if (o.read) c->impl_->readLoop();
  c->impl_->thread = std::thread([p = c->impl_.get()] { p->ioc.run(); });
  return c;
}

WireClient::~WireClient() {
  close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WireClient::close() {
  net::post(impl_->ioc, [p = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(*p->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*p->ws).socket().close(ec);
  });
}

uint64_t WireClient::send(const wire::Request& req) {
  wire::Frame f;
  uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = ++impl_->nextId;
  }
  f.set_req_id(id);
  *f.mutable_request() = req;
  impl_->write(std::make_shared<std::string>(f.SerializeAsString()));
  return id;
}

void WireClient::sendRaw(std::string bytes) { impl_->write(std::make_shared<std::string>(std::move(bytes))); }

Result<wire::Response> WireClient::await(uint64_t reqId, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  const bool got = impl_->cv.wait_for(lk, timeout, [&] { return impl_->responses.count(reqId) || impl_->closed; });
  auto it = impl_->responses.find(reqId);
  if (it != impl_->responses.end()) {
    wire::Response r = std::move(it->second);
    impl_->responses.erase(it);
    return r;
  }
  return got ? Error(ErrClientClosed) : Error(ErrClientTimeout);
}

Result<wire::Push> WireClient::nextPush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  const bool got = impl_->cv.wait_for(lk, timeout, [&] { return !impl_->pushes.empty() || impl_->closed; });
  if (!impl_->pushes.empty()) {
    wire::Push p = std::move(impl_->pushes.front());
    impl_->pushes.pop_front();
    return p;
  }
  return got ? Error(ErrClientClosed) : Error(ErrClientTimeout);
}

std::vector<wire::Push> WireClient::takePushes(size_t expected, std::chrono::milliseconds window,
                                               const std::function<bool(const wire::Push&)>& counts) {
  std::vector<wire::Push> out;
  for (size_t counted = 0; counted < expected;) {
    auto p = nextPush();
    if (!p) return out;
    if (!counts || counts(*p)) ++counted;
    out.push_back(std::move(*p));
  }
  while (auto p = nextPush(window)) out.push_back(std::move(*p));
  return out;
}

bool WireClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed; });
}

bool WireClient::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::vector<wire::Frame> WireClient::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

Result<int> upgradeStatus(uint16_t port, const std::string& path) {
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).expires_after(base::testing::patient(std::chrono::seconds(5)));
    beast::get_lowest_layer(s).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, path, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.skip(false);
    http::read_header(s, buf, res);
    return res.get().result_int();
  } catch (const boost::system::system_error& e) {
    return errorf("testkit: upgrade: %s", e.code().message());
  }
}

// ---- accounts and devices ----

namespace {
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

std::vector<wire::OneTimePreKey> TestDevice::makeOpks(int n) {
  std::vector<wire::OneTimePreKey> out;
  for (int i = 0; i < n; ++i) {
    wire::OneTimePreKey k;
    k.set_opk_id(nextOpkId++);
    auto pub = cryptox::NewX25519().publicKey();
    k.set_pub(std::string(pub.begin(), pub.end()));
    out.push_back(std::move(k));
  }
  return out;
}

wire::SignedPreKey TestDevice::rotateSpk() {
  wire::SignedPreKey s;
  s.set_spk_id(spk.spk_id() + 1);
  auto pub = cryptox::NewX25519().publicKey();
  s.set_pub(std::string(pub.begin(), pub.end()));
  s.set_sig(str(sig::Sign(signPriv, labels::kSignedPreKey, {sig::U32(s.spk_id()), s.pub()})));
  spk = s;
  return s;
}

TestAccount::TestAccount(std::string name) : username(std::move(name)), ikPriv(cryptox::NewEd25519()) {
  ikPub = cryptox::Ed25519Public(ikPriv);
}

TestDevice& TestAccount::addDevice() {
  auto d = std::make_unique<TestDevice>();
  d->id = base::hexEncode(cryptox::Random(16));
  d->signPriv = cryptox::NewEd25519();
  d->signPub = cryptox::Ed25519Public(d->signPriv);
  auto dh = cryptox::NewX25519().publicKey();
  d->dhPub = Bytes(dh.begin(), dh.end());
  d->record.set_device_id(d->id);
  d->record.set_device_key_pub(str(d->signPub));
  d->record.set_device_dh_pub(str(d->dhPub));
  d->record.set_sig_add_dev(str(
      sig::Sign(ikPriv, labels::kAddDevice,
                sig::AddDeviceParts(d->record.device_id(), d->record.device_key_pub(), d->record.device_dh_pub()))));
  d->spk.set_spk_id(0);
  d->rotateSpk();
  devices.push_back(std::move(d));
  return *devices.back();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

wire::Request authBeginReq(const std::string& username, const std::string& deviceId) {
  wire::Request r;
  r.mutable_auth_begin()->set_username(username);
  r.mutable_auth_begin()->set_device_id(deviceId);
  return r;
}

wire::Request authProofReq(const TestAccount& a, const TestDevice& d, const std::string& serverId,
                           const std::string& nonce, const Bytes& binding, int64_t ts) {
  wire::Request r;
  r.mutable_auth_proof()->set_ts(ts);
  r.mutable_auth_proof()->set_sig(
      str(sig::Sign(d.signPriv, labels::kAuth, {serverId, a.username, d.id, nonce, sig::I64(ts), binding})));
  return r;
}

wire::Request registerReq(const TestAccount& a, TestDevice& d, const std::string& serverId, const std::string& nonce,
                          int opks) {
  wire::Request r;
  auto* m = r.mutable_register_();
  m->set_username(a.username);
  m->set_kdf_version(1);
  m->set_ik_sign_pub(str(a.ikPub));
  *m->mutable_device() = d.record;
  *m->mutable_spk() = d.spk;
  for (auto& k : d.makeOpks(opks)) *m->add_opks() = k;
  m->set_sig(str(sig::Sign(a.ikPriv, labels::kRegister, {serverId, a.username, nonce})));
  return r;
}

wire::Request addDeviceReq(const TestAccount& a, TestDevice& d, int opks) {
  wire::Request r;
  auto* m = r.mutable_add_device();
  m->set_username(a.username);
  *m->mutable_device() = d.record;
  *m->mutable_spk() = d.spk;
  for (auto& k : d.makeOpks(opks)) *m->add_opks() = k;
  return r;
}

wire::Request revokeReq(const TestAccount& a, const std::string& deviceId, int64_t ts) {
  wire::Request r;
  r.mutable_revoke_device()->set_device_id(deviceId);
  r.mutable_revoke_device()->set_ts(ts);
  r.mutable_revoke_device()->set_sig(str(sig::Sign(a.ikPriv, labels::kRevokeDevice, {deviceId, sig::I64(ts)})));
  return r;
}

wire::Request ackReq(const std::string& msgId) {
  wire::Request r;
  r.mutable_ack()->add_msg_ids(msgId);
  return r;
}

wire::Request sendReq(const std::string& msgId, const std::vector<std::string>& recipients,
                      const std::vector<std::pair<std::string, std::string>>& targets, bool single) {
  wire::Request r;
  auto* s = r.mutable_send();
  s->set_msg_id(msgId);
  s->set_single(single);
  for (const auto& n : recipients) s->add_recipients(n);
  for (const auto& [u, d] : targets) {
    auto* t = s->add_targets();
    t->set_username(u);
    t->set_device_id(d);
    t->set_type(wire::ENVELOPE_RATCHET);
    t->set_ciphertext("ct:" + msgId + ":" + u + "/" + d);
  }
  return r;
}

std::string codeOf(const Result<wire::Response>& r) {
  if (!r) return r.error().text();
  return wire::ErrorCode_Name(r->error());
}

Error registerAccount(const Server& srv, TestAccount& a, TestDevice& d, int opks) {
  auto c = WireClient::connect(srv);
  if (!c) return c.error();
  auto ch = (*c)->call(authBeginReq(a.username, d.id));
  if (!ch) return ch.error();
  auto r = (*c)->call(registerReq(a, d, ch->auth_challenge().server_id(), ch->auth_challenge().nonce(), opks));
  if (!r) return r.error();
  if (r->error() != wire::ERR_OK) return errorf("register: %s", codeOf(r));
  return Error();
}

Error addDevice(const Server& srv, TestAccount& a, TestDevice& d, int opks) {
  auto c = WireClient::connect(srv);
  if (!c) return c.error();
  auto r = (*c)->call(addDeviceReq(a, d, opks));
  if (!r) return r.error();
  if (r->error() != wire::ERR_OK) return errorf("add_device: %s", codeOf(r));
  return Error();
}

Error authenticate(WireClient& c, const TestAccount& a, const TestDevice& d, const std::string& serverId) {
  auto ch = c.call(authBeginReq(a.username, d.id));
  if (!ch) return ch.error();
  if (ch->error() != wire::ERR_OK) return errorf("auth_begin: %s", codeOf(ch));
  auto r = c.call(authProofReq(a, d, serverId, ch->auth_challenge().nonce(), c.binding(), unixNow()));
  if (!r) return r.error();
  if (r->error() != wire::ERR_OK) return errorf("auth_proof: %s", codeOf(r));
  return Error();
}

Result<std::unique_ptr<WireClient>> openSession(const Server& srv, const TestAccount& a, const TestDevice& d) {
  auto c = WireClient::connect(srv);
  if (!c) return c.error();
  if (auto err = authenticate(**c, a, d, srv.serverId())) return err;
  return c;
}

}  // namespace quorl::testserver
