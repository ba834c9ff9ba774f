/*
 * Runs a WebSocket server over TLS inside the calling process and gives tests a handle to inspect
 * and disturb it. Server::start prepares the data directory, certificate, identity and store,
 * builds the hub on them, and only then listens and starts its threads. Each accepted socket
 * becomes a Connection that works against the hub, and most public methods simply pass their call
 * on to that hub. stop() tears this down in reverse and destroys the hub, after which those
 * methods return empty values, do nothing or report a bad state. Certificate data, the connection
 * list and the freeze state each have their own mutex.
 */
#include "testserver/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/file.h"
#include "core/base/json.h"
#include "testserver/connection.h"

namespace quorl::testserver {

using base::Error;
using base::errorf;
using base::Result;

namespace {

// Measured from the end of one run to the start of the next, since the timer is set again only
// after the work is done.
constexpr auto kMaintenanceEvery = std::chrono::seconds(60);

// Boost reports failures by exception and they become an Error here; the direct OpenSSL call
// reports through its return value and needs its own check.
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
  // From here on at least one file could not be read. Only a missing file may lead to a new
  // certificate; any other error is returned, so that an existing but unreadable key is never
  // replaced.
  if (!cert && !cert.error().is(base::ErrFileNotFound)) return cert.error();
  if (!key && !key.error().is(base::ErrFileNotFound)) return key.error();
  // Making a new pair here would overwrite the half that exists and change the fingerprint, so
  // start fails instead.
  if (cert || key) return errorf("tls: %s holds only half of the certificate", dir.string());
  auto made = makeSelfSigned({"localhost", "127.0.0.1", "::1"});
  if (!made) return made.error();
  // The key goes first and is readable by its owner only. If writing the certificate then fails,
  // the key stays behind and the next start stops at the check above.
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

// Members are destroyed from the last to the first, so the timer and the acceptor go before the
// io_context they were built on. stop() follows the same order by hand.
struct Server::Impl {
  Options opts;
  std::string serverPath;
  std::unique_ptr<Hub> hub;
  // Handed to each connection; it points to the hub without owning it, so the hub has to outlive
  // the connections.
  ConnectionEnv env;

  // Guards the three fields below, which setCertificate replaces together while server threads may
  // be accepting.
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
  // Weak, so that the list does not keep a closed connection alive. Dead entries are swept out at
  // each accept, and stop() uses the rest to close sockets.
  std::vector<std::weak_ptr<Connection>> conns;

  std::mutex freezeMu;  // over frozen and parked
  std::condition_variable freezeCv;
  bool frozen = false;
  size_t parked = 0;  // server threads waiting for the thaw

  // Returns a shared pointer of its own, so the old context stays valid for its user even if
  // setCertificate swaps it right after.
  std::shared_ptr<ssl::context> currentContext() {
    std::lock_guard lk(certMu);
    return ctx;
  }

  void accept() {
    // One accept is pending at a time and its handler starts the next. Every socket gets its own
    // strand, which keeps the handlers of one connection from running at once on several threads.
    // A failed accept is logged and the loop goes on; an aborted one ends it.
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // Answers and pushes are small writes each awaited by the client: never let Nagle hold them back.
        beast::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(std::move(s), currentContext(), env, nextId++);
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
      // A cancelled wait arrives as an error and must not schedule another.
      if (ec) return;
      hub->maintenance();
      scheduleMaintenance();
    });
  }
};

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
  // With a certificate given, the PEM files in the data directory are neither read nor written.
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

  // The options are moved away here; everything below has to read them through impl->opts.
  impl->opts = std::move(options);
  impl->hub = std::make_unique<Hub>(std::move(*store),
                                    Hub::Config{*serverId, impl->opts.kdfVersions, impl->opts.clock, impl->opts.log,
                                                impl->opts.pushWindow});
  impl->hub->sfu().setCallCandidates(impl->opts.callCandidates);
  impl->hub->sfu().setProbeCandidates(impl->opts.probeCandidates);
  impl->env.hub = impl->hub.get();
  impl->env.path = impl->serverPath;
  impl->env.pingInterval = impl->opts.pingInterval;
  impl->env.log = impl->opts.log;
  // From here on an early return destroys the Server, whose destructor runs stop(). That is why
  // stop() copes with a missing io_context and an empty thread list.
  std::unique_ptr<Server> srv(new Server(std::move(impl)));
  if (auto err = srv->setCertificate(cert)) return err.wrap("testserver");

  Impl& im = *srv->impl_;
  im.ioc = std::make_unique<net::io_context>(im.opts.threads);
  try {
    boost::system::error_code ec;
    auto addr = net::ip::make_address(im.opts.host, ec);
    tcp::endpoint ep;
    // The host is not a literal address, so it is looked up as a name and the first result is
    // used.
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
    // Read back from the socket because port 0 lets the system choose one. The copy also keeps
    // host(), port() and url() working after stop() has closed the acceptor.
    im.local = im.acceptor->local_endpoint();
  } catch (const boost::system::system_error& e) {
    return errorf("testserver: listen on %s:%d: %s", im.opts.host, im.opts.port, e.code().message());
  }
  im.maintenanceTimer.emplace(*im.ioc);
  // Both must be queued before the threads start, because run() returns as soon as the io_context
  // has no work left.
  im.accept();
  im.scheduleMaintenance();
  // At least one thread runs, even if the options ask for zero.
  for (int i = 0; i < std::max(1, im.opts.threads); ++i) im.threads.emplace_back([&im] { im.ioc->run(); });
  const auto& probes = im.opts.probeCandidates;
  const char* offered = probes.udp && probes.tcp ? "udp+tcp" : probes.udp ? "udp" : probes.tcp ? "tcp" : "none";
  im.opts.log.info("listening",
                   {{"address", srv->address()}, {"server_id", srv->serverId()}, {"media_probe", offered}});
  return srv;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// A second call returns at once, so the destructor may follow an explicit stop. It must not be
// called from a server thread, as a thread cannot join itself.
void Server::stop() {
  Impl& im = *impl_;
  if (im.stopped) return;
  // Threads held by freeze() would never return from their handlers, and the join below would wait
  // forever.
  thaw();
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
    // This destroys the handlers that never ran, along with the connections they hold. The hub
    // goes only afterwards, since those connections were given a plain pointer to it.
    im.ioc.reset();
  }
  im.hub.reset();
}

std::string Server::host() const { return impl_->local.address().to_string(); }
uint16_t Server::port() const { return impl_->local.port(); }

// An IPv6 address is put in brackets so that its colons cannot be confused with the one before the
// port, as in [::1]:8443.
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

Sfu* Server::sfu() { return impl_->hub ? &impl_->hub->sfu() : nullptr; }

std::string Server::serverId() const { return impl_->hub ? impl_->hub->serverId() : std::string(); }

// All that can fail happens before the lock is taken, so a bad certificate leaves the current one
// in use. The new one applies to connections accepted from now on.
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

void Server::answerNext(Case kind, wire::Response answer, int count) {
  Fault f = makeFault(kind, Fault::Action::Answer, count);
  f.answer = std::move(answer);
  inject(std::move(f));
}

// The xxxNext methods all end here. Once the server is stopped the fault is dropped silently.
void Server::inject(Fault fault) {
  if (impl_->hub) impl_->hub->inject(std::move(fault));
}

void Server::clearFaults() {
  if (impl_->hub) impl_->hub->clearFaults();
}

uint64_t Server::requestCount(Case kind) const { return impl_->hub ? impl_->hub->requestCount(kind) : 0; }

// Waits in real time even if the server runs on a test clock. The condition is evaluated on the
// calling thread with no lock held here, so it may call the other methods of this class. It gets
// one last check when the time is up.
bool Server::awaitState(const std::function<bool()>& holds, std::chrono::milliseconds limit) const {
  const auto& clock = base::Clock::real();
  const auto deadline = clock->now() + limit;
  for (;;) {
    if (!impl_->hub) return holds();
    auto change = impl_->hub->nextChange();  // taken before the check, so that a change in between wakes us
    if (holds()) return true;
    if (!clock->waitUntil(deadline, {change.get()})) return holds();
  }
}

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

// Returns only when every server thread is held, so nothing is handled until thaw(). Calling it
// from a server thread would hang, because that thread could never run its share of the waiting
// handlers.
void Server::freeze() {
  Impl& im = *impl_;
  std::unique_lock lk(im.freezeMu);
  if (im.stopped || im.frozen || !im.ioc) return;
  im.frozen = true;
  // One waiting handler per thread: a thread that runs one takes no other work, so all of them end up held.
  for (size_t i = 0; i < im.threads.size(); ++i) {
    net::post(*im.ioc, [&im] {
      std::unique_lock l(im.freezeMu);
      ++im.parked;
      im.freezeCv.notify_all();
      im.freezeCv.wait(l, [&im] { return !im.frozen; });
      --im.parked;
      im.freezeCv.notify_all();
    });
  }
  // The wait releases the mutex, which lets the posted handlers get in and count themselves. With
  // two threads it ends when parked reaches 2.
  im.freezeCv.wait(lk, [&im] { return im.parked == im.threads.size(); });
}

// Waits until the last held thread has left, so that a following freeze() counts from zero. If
// nothing is frozen it returns at once.
void Server::thaw() {
  Impl& im = *impl_;
  std::unique_lock lk(im.freezeMu);
  im.frozen = false;
  im.freezeCv.notify_all();
  im.freezeCv.wait(lk, [&im] { return im.parked == 0; });
}

// Runs the periodic work on the calling thread, without waiting for the timer; its effects can be
// checked as soon as it returns.
void Server::maintenance() {
  if (impl_->hub) impl_->hub->maintenance();
}

// This and the getters below return values rather than references into the hub, so a result stays
// usable after stop() but does not follow later changes.
std::optional<AccountState> Server::account(const std::string& username) const {
  return impl_->hub ? impl_->hub->account(username) : std::nullopt;
}

std::vector<wire::Envelope> Server::queue(const std::string& username, const std::string& deviceId) const {
  return impl_->hub ? impl_->hub->queue(username, deviceId) : std::vector<wire::Envelope>{};
}

size_t Server::queueLength(const std::string& username, const std::string& deviceId) const {
  return impl_->hub ? impl_->hub->queueLength(username, deviceId) : 0;
}

std::optional<BlobState> Server::blob(const std::string& id) const {
  return impl_->hub ? impl_->hub->blob(id) : std::nullopt;
}

Result<std::string> Server::blobData(const std::string& id) const {
  // An error rather than an empty string, which could be taken for a blob without content.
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
