#include "testserver/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/file.h"
#include "core/base/json.h"

namespace quorl::testserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using base::Error;
using base::errorf;
using base::Result;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kMaintenanceEvery = std::chrono::seconds(60);
constexpr const char* kExporterLabel = "EXPORTER-Channel-Binding";

Result<std::shared_ptr<ssl::context>> makeContext(const CertKey& cert) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
      return Error::msg("tls: cannot require TLS 1.3");
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    ctx->use_certificate_chain(net::buffer(cert.certPem));
    ctx->use_private_key(net::buffer(cert.keyPem.data(), cert.keyPem.size()), ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return errorf("tls: %s", e.code().message());
  }
}

// The certificate kept in the data directory, made on first start.
Result<CertKey> loadOrMakeCertificate(const std::filesystem::path& dir) {
  auto certPath = dir / "cert.pem", keyPath = dir / "key.pem";
  auto cert = base::readFile(certPath);
  auto key = base::readSecretFile(keyPath);
  if (cert && key) return CertKey{std::move(*cert), std::move(*key)};
  if (!cert && !cert.error().is(base::ErrFileNotFound)) return cert.error();
  if (!key && !key.error().is(base::ErrFileNotFound)) return key.error();
  if (cert || key) return errorf("tls: %s holds only half of the certificate", dir.string());
  auto made = makeSelfSigned({"localhost", "127.0.0.1", "::1"});
  if (!made) return made.error();
  if (auto err = base::writeFileAtomic(keyPath, made->keyPem.span(), 0600)) return err;
  if (auto err = base::writeFileAtomic(certPath, made->certPem, 0644)) return err;
  return made;
}

// The identity string: given, else stored, else the default; whatever is used is stored.
Result<std::string> resolveServerId(const std::filesystem::path& dir, const std::string& given) {
  auto path = dir / "server.json";
  std::string id = given;
  if (id.empty()) {
    if (auto text = base::readFile(path)) {
      auto j = base::parseJson(*text);
      if (!j) return j.error().wrap("server.json");
      auto stored = base::jsonString(*j, "server_id");
      if (!stored) return stored.error().wrap("server.json");
      id = *stored;
    } else if (!text.error().is(base::ErrFileNotFound)) {
      return text.error();
    }
  }
  if (id.empty()) id = kDefaultServerId;
  auto text = base::dumpJson(base::Json{{"server_id", id}});
  if (!text) return text.error();
  if (auto err = base::writeFileAtomic(path, *text + "\n", 0644)) return err;
  return id;
}

}  // namespace

// ---- one connection ----

class Connection : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ssl::context> ctx, Server::Impl& server, uint64_t id);
  void start();

  uint64_t id() const override { return id_; }
  const base::Bytes& binding() const override { return binding_; }
  void send(std::vector<Message> messages, std::chrono::milliseconds delay) override;
  void close(bool afterQueued) override;

  // Only once no handler runs (server stop).
  void closeSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void onTls(beast::error_code ec);
  void onHttp(beast::error_code ec);
  void onAccept(beast::error_code ec);
  void readNext();
  void onRead(beast::error_code ec, size_t n);
  void enqueue(std::vector<Message> messages);
  void writeNext();
  void closeNow();

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  std::shared_ptr<ssl::context> ctx_;
  Server::Impl& server_;
  const uint64_t id_;
  base::Bytes binding_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<Message> out_;
  bool writing_ = false;
  bool closeWhenDrained_ = false;
  bool closed_ = false;
  bool attached_ = false;
};

struct Server::Impl {
  Options opts;
  std::string serverPath;
  std::unique_ptr<Hub> hub;

  mutable std::mutex certMu;
  std::shared_ptr<ssl::context> ctx;
  std::string certPem;
  std::string fingerprint;

  std::unique_ptr<net::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> maintenanceTimer;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> nextId{1};
  tcp::endpoint local;
  bool stopped = false;

  std::mutex connsMu;
  std::vector<std::weak_ptr<Connection>> conns;

  std::shared_ptr<ssl::context> currentContext() {
    std::lock_guard lk(certMu);
    return ctx;
  }

  void accept() {
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        auto c = std::make_shared<Connection>(std::move(s), currentContext(), *this, nextId++);
        {
          std::lock_guard lk(connsMu);
          std::erase_if(conns, [](const auto& w) { return w.expired(); });
          conns.push_back(c);
        }
        c->start();
      } else {
        opts.log.warn("accept failed", {{"err", ec.message()}});
      }
      if (acceptor->is_open()) accept();
    });
  }

  void scheduleMaintenance() {
    maintenanceTimer->expires_after(kMaintenanceEvery);
    maintenanceTimer->async_wait([this](beast::error_code ec) {
      if (ec) return;
      hub->maintenance();
      scheduleMaintenance();
    });
  }
};

Connection::Connection(tcp::socket socket, std::shared_ptr<ssl::context> ctx, Server::Impl& server, uint64_t id)
    : ws_(std::move(socket), *ctx), ctx_(std::move(ctx)), server_(server), id_(id) {}

void Connection::start() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->ws_).expires_after(kHandshakeTimeout);
    self->ws_.next_layer().async_handshake(ssl::stream_base::server,
                                           [self](beast::error_code ec) { self->onTls(ec); });
  });
}

void Connection::onTls(beast::error_code ec) {
  if (ec) return;  // a client that gives up, or refuses our certificate
  binding_.resize(32);
  if (SSL_export_keying_material(ws_.next_layer().native_handle(), binding_.data(), binding_.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    server_.opts.log.warn("cannot export the channel binding", {{"conn", id_}});
    return;
  }
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  http::async_read(ws_.next_layer(), buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onHttp(ec); });
}

void Connection::onHttp(beast::error_code ec) {
  if (ec) return;
  beast::get_lowest_layer(ws_).expires_never();
  auto req = parser_->release();
  parser_.reset();
  if (req.target() != server_.serverPath) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
    res->set(http::field::server, "quorl-testserver");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = "not found\n";
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->closeNow();
    });
    return;
  }
  websocket::stream_base::timeout t;
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = 2 * server_.opts.pingInterval;
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quorl-testserver"); }));
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void Connection::onAccept(beast::error_code ec) {
  if (ec) return;
  if (closed_) return;
  server_.hub->attach(shared_from_this());
  attached_ = true;
  server_.opts.log.debug("connection opened", {{"conn", id_}});
  readNext();
}

void Connection::readNext() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big)
      server_.opts.log.info("closing connection: message too large", {{"conn", id_}});
    closeNow();
    return;
  }
  std::string_view msg(static_cast<const char*>(buf_.data().data()), buf_.size());
  const bool keep = server_.hub->onMessage(id_, msg);
  buf_.consume(buf_.size());
  if (!keep) {
    closeNow();
    return;
  }
  readNext();
}

void Connection::send(std::vector<Message> messages, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(messages)]() mutable {
      self->enqueue(std::move(m));
    });
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
  timer->async_wait([self = shared_from_this(), timer, m = std::move(messages)](beast::error_code) mutable {
    self->enqueue(std::move(m));
  });
}

void Connection::close(bool afterQueued) {
  net::post(ws_.get_executor(), [self = shared_from_this(), afterQueued] {
    if (afterQueued && (self->writing_ || !self->out_.empty())) {
      self->closeWhenDrained_ = true;
      return;
    }
    self->closeNow();
  });
}

void Connection::enqueue(std::vector<Message> messages) {
  if (closed_) return;
  for (auto& m : messages) out_.push_back(std::move(m));
  if (!writing_) writeNext();
}

void Connection::writeNext() {
  if (out_.empty() || closed_) {
    writing_ = false;
    if (closeWhenDrained_) closeNow();
    return;
  }
  writing_ = true;
  ws_.async_write(net::buffer(*out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->out_.pop_front();
    if (ec || self->closed_) {
      self->closeNow();
      return;
    }
    self->writeNext();
  });
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  // The message being written stays until its write completes: the write still reads from it.
  while (out_.size() > (writing_ ? 1u : 0u)) out_.pop_back();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (attached_) {
    server_.hub->detach(id_);
    server_.opts.log.debug("connection closed", {{"conn", id_}});
  }
}

// ---- Server ----

Result<std::unique_ptr<Server>> Server::start(Options options) {
  if (options.dataDir.empty()) return errorf("%w: data directory required", Error(base::ErrInvalidConfig));
  if (options.path.empty() || options.path.front() != '/')
    return errorf("%w: path must start with /", Error(base::ErrInvalidConfig));
  std::error_code fsErr;
  std::filesystem::create_directories(options.dataDir, fsErr);
  if (fsErr) return errorf("testserver: create %s: %s", options.dataDir.string(), fsErr.message());

  auto impl = std::make_unique<Impl>();
  impl->serverPath = options.path;

  CertKey cert;
  if (options.certificate) {
    cert = options.certificate->clone();
  } else {
    auto loaded = loadOrMakeCertificate(options.dataDir);
    if (!loaded) return loaded.error().wrap("testserver");
    cert = std::move(*loaded);
  }
  auto serverId = resolveServerId(options.dataDir, options.serverId);
  if (!serverId) return serverId.error().wrap("testserver");
  auto store = Store::open(options.dataDir);
  if (!store) return store.error().wrap("testserver");

  impl->opts = std::move(options);
  impl->hub = std::make_unique<Hub>(std::move(*store),
                                    Hub::Config{*serverId, impl->opts.kdfVersions, impl->opts.clockMs, impl->opts.log});
  std::unique_ptr<Server> srv(new Server(std::move(impl)));
  if (auto err = srv->setCertificate(cert)) return err.wrap("testserver");

  Impl& im = *srv->impl_;
  im.ioc = std::make_unique<net::io_context>(im.opts.threads);
  try {
    boost::system::error_code ec;
    auto addr = net::ip::make_address(im.opts.host, ec);
    tcp::endpoint ep;
    if (ec) {
      tcp::resolver resolver(*im.ioc);
      auto results = resolver.resolve(im.opts.host, std::to_string(im.opts.port));
      if (results.empty()) return errorf("testserver: cannot resolve %s", im.opts.host);
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, im.opts.port);
    }
    im.acceptor.emplace(*im.ioc);
    im.acceptor->open(ep.protocol());
    im.acceptor->set_option(net::socket_base::reuse_address(true));
    im.acceptor->bind(ep);
    im.acceptor->listen(net::socket_base::max_listen_connections);
    im.local = im.acceptor->local_endpoint();
  } catch (const boost::system::system_error& e) {
    return errorf("testserver: listen on %s:%d: %s", im.opts.host, im.opts.port, e.code().message());
  }
  im.maintenanceTimer.emplace(*im.ioc);
  im.accept();
  im.scheduleMaintenance();
  for (int i = 0; i < std::max(1, im.opts.threads); ++i) im.threads.emplace_back([&im] { im.ioc->run(); });
  im.opts.log.info("listening", {{"address", srv->address()}, {"server_id", srv->serverId()}});
  return srv;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() {
  Impl& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  if (im.ioc) {
    im.ioc->stop();
    for (auto& t : im.threads) t.join();
    im.threads.clear();
    // No handler runs any more: close every socket from here, then free what the handlers held.
    {
      std::lock_guard lk(im.connsMu);
      for (auto& w : im.conns)
        if (auto c = w.lock()) c->closeSocket();
      im.conns.clear();
    }
    im.hub->detachAll();
    im.maintenanceTimer.reset();
    im.acceptor.reset();
    im.ioc.reset();
  }
  im.hub.reset();
}

std::string Server::host() const { return impl_->local.address().to_string(); }
uint16_t Server::port() const { return impl_->local.port(); }

std::string Server::address() const {
  auto a = impl_->local.address();
  std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return h + ":" + std::to_string(port());
}

std::string Server::url() const { return "wss://" + address() + impl_->serverPath; }

std::string Server::fingerprint() const {
  std::lock_guard lk(impl_->certMu);
  return impl_->fingerprint;
}

std::string Server::certificatePem() const {
  std::lock_guard lk(impl_->certMu);
  return impl_->certPem;
}

std::string Server::serverId() const { return impl_->hub ? impl_->hub->serverId() : std::string(); }

Error Server::setCertificate(const CertKey& cert) {
  auto fp = fingerprintSHA256(cert.certPem);
  if (!fp) return fp.error();
  auto ctx = makeContext(cert);
  if (!ctx) return ctx.error();
  std::lock_guard lk(impl_->certMu);
  impl_->ctx = std::move(*ctx);
  impl_->certPem = cert.certPem;
  impl_->fingerprint = *fp;
  return Error();
}

namespace {
Fault makeFault(Case kind, Fault::Action action, int count) {
  Fault f;
  f.kind = kind;
  f.action = action;
  f.count = count;
  return f;
}
}  // namespace

void Server::failNext(Case kind, wire::ErrorCode code, int count, std::string message) {
  Fault f = makeFault(kind, Fault::Action::Error, count);
  f.code = code;
  f.message = std::move(message);
  inject(std::move(f));
}

void Server::delayNext(Case kind, std::chrono::milliseconds delay, int count) {
  Fault f = makeFault(kind, Fault::Action::Delay, count);
  f.delay = delay;
  inject(std::move(f));
}

void Server::swallowNext(Case kind, int count) { inject(makeFault(kind, Fault::Action::Swallow, count)); }

void Server::dropNext(Case kind, int count) { inject(makeFault(kind, Fault::Action::Drop, count)); }

void Server::rawReplyNext(Case kind, std::string bytes, int count) {
  Fault f = makeFault(kind, Fault::Action::Raw, count);
  f.raw = std::move(bytes);
  inject(std::move(f));
}

void Server::inject(Fault fault) {
  if (impl_->hub) impl_->hub->inject(std::move(fault));
}

void Server::clearFaults() {
  if (impl_->hub) impl_->hub->clearFaults();
}

uint64_t Server::requestCount(Case kind) const { return impl_->hub ? impl_->hub->requestCount(kind) : 0; }

std::vector<ConnectionInfo> Server::connections() const {
  return impl_->hub ? impl_->hub->connections() : std::vector<ConnectionInfo>{};
}

size_t Server::drop(const Select& which) { return impl_->hub ? impl_->hub->drop(which) : 0; }

size_t Server::push(const Select& which, const wire::Push& push) {
  return impl_->hub ? impl_->hub->push(which, push) : 0;
}

size_t Server::sendRaw(const Select& which, std::string bytes) {
  return impl_->hub ? impl_->hub->sendRaw(which, std::move(bytes)) : 0;
}

void Server::setServerId(std::string id) {
  if (impl_->hub) impl_->hub->setServerId(std::move(id));
}

Error Server::revokeDevice(const std::string& username, const std::string& deviceId) {
  if (!impl_->hub) return Error(base::ErrBadState);
  return impl_->hub->revokeDevice(username, deviceId);
}

void Server::maintenance() {
  if (impl_->hub) impl_->hub->maintenance();
}

std::optional<AccountState> Server::account(const std::string& username) const {
  return impl_->hub ? impl_->hub->account(username) : std::nullopt;
}

std::vector<wire::Envelope> Server::queue(const std::string& username, const std::string& deviceId) const {
  return impl_->hub ? impl_->hub->queue(username, deviceId) : std::vector<wire::Envelope>{};
}

std::optional<BlobState> Server::blob(const std::string& id) const {
  return impl_->hub ? impl_->hub->blob(id) : std::nullopt;
}

Result<std::string> Server::blobData(const std::string& id) const {
  if (!impl_->hub) return Error(base::ErrBadState);
  return impl_->hub->blobData(id);
}

std::vector<std::string> Server::blobIds() const {
  return impl_->hub ? impl_->hub->blobIds() : std::vector<std::string>{};
}

std::optional<wire::GroupInfo> Server::group(const std::string& id) const {
  return impl_->hub ? impl_->hub->group(id) : std::nullopt;
}

std::vector<std::string> Server::groupIds() const {
  return impl_->hub ? impl_->hub->groupIds() : std::vector<std::string>{};
}

}  // namespace quorl::testserver
