#include "core/transport/conn.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/base/scope.h"
#include "core/base/thread_annotations.h"
#include "core/netx/await.h"
#include "core/netx/cancel.h"
#include "core/transport/address.h"
#include "core/transport/keepalive.h"

namespace quorl::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Clock;
using base::Error;
using base::errorf;
using base::Result;
using boost::system::error_code;
using netx::withError;

namespace {

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

constexpr std::string_view kBindingLabel = "EXPORTER-Channel-Binding";
// Only the closing handshake is bounded this way: the opening one is bounded by the caller's context alone.
constexpr auto kClosingHandshakeLimit = std::chrono::seconds(5);


std::string opensslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

base::Bytes derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  base::Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The certificate check of a pinned dial; it replaces chain verification entirely.
struct PinCheck {
  std::string pin;
  Error failure;  // remembered, so that it can be reported instead of the handshake's own error

  static int verify(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<PinCheck*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
      self->failure = errorf("%w: no certificate", Error(ErrServerIdentityChanged));
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    std::string got = certSHA256(derOf(leaf));
    if (got != self->pin) {
      self->failure = errorf("%w: certificate fingerprint %s", Error(ErrServerIdentityChanged), got);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }
};

Error dialError(const Error& cause) { return errorf("%w: dial: %w", Error(ErrNetwork), cause); }

}  // namespace

std::string certSHA256(std::span<const uint8_t> der) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base::hexEncode(digest);
}

struct Conn::Impl {
  // A request's write, handed to the I/O thread. `done` closes once the message is on the wire or failed.
  struct WriteOutcome {
    base::DoneSignal done;
    std::atomic<bool> abandoned{false};
    std::string error;  // set before `done` closes
  };
  struct Write {
    std::string bytes;
    std::shared_ptr<WriteOutcome> outcome;
  };

  struct QueuedPush {
    wire::Push push;
    size_t bytes;  // its share of the encoded message
  };

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  ssl::context tls{ssl::context::tls_client};
  PinCheck pin;
  std::unique_ptr<WsStream> ws;
  std::thread io;
  std::array<uint8_t, 32> binding{};
  std::vector<base::Bytes> peerCerts;

  base::Mutex mu;
  uint64_t next GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<base::Queue<wire::Response>>> pending GUARDED_BY(mu);

  base::Mutex pushMu;
  std::deque<QueuedPush> pushQ GUARDED_BY(pushMu);
  size_t pushBytes GUARDED_BY(pushMu) = 0;
  bool readerWaits GUARDED_BY(pushMu) = false;  // the reader stopped for room; the consumer wakes it once there is some
  // A push past the ceiling was dropped: every later delivery is dropped too (so none is handled out of order),
  // and the connection closes once the consumer has taken what was queued, so the server delivers the rest again.
  bool overflowed GUARDED_BY(pushMu) = false;
  // Pushes other than deliveries queued past the ceiling, and their bytes: the allowance used up.
  size_t allowanceUsed GUARDED_BY(pushMu) = 0;
  size_t allowanceBytes GUARDED_BY(pushMu) = 0;
  base::Signal pushSig;

  base::DoneSignal done;

  // I/O thread only.
  std::deque<Write> writes;
  bool writing = false;
  std::string writeFailure;
  bool closed = false;
  // Back-pressure: the reader waits on `room` (never expiring, cancelled to wake it) while the queue is full.
  asio::steady_timer room{ioc};
  bool pausedForRoom = false;
  bool maybeFull = false;  // the queue was full when last looked at; only the reader fills it
  // Liveness: when the server was last heard from (any message or control frame), and the ping awaiting an
  // answer since pingedAt.
  asio::steady_timer liveness{ioc};
  Clock::duration idlePing{kDefaultIdlePing};
  Clock::duration pingTimeout{kDefaultPingTimeout};
  Clock::time_point heard;
  std::optional<Clock::time_point> pingedAt;
  bool pingInFlight = false;

  ~Impl() {
    if (io.joinable()) {
      asio::post(ioc, [this] { closeSocket(); });
      guard.reset();
      io.join();
    }
  }

  void closeSocket() {
    closed = true;
    liveness.cancel();
    room.cancel();
    if (!ws) return;
    error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  asio::awaitable<Error> open(base::Context ctx, ServerAddress addr, netx::Proxy proxy, bool verifyChain) {
    auto sock = co_await netx::dialAsync(std::move(proxy), ctx, "tcp",
                                         netx::joinHostPort(addr.host, std::to_string(addr.portNumber())));
    if (!sock) co_return dialError(sock.error());
    // Best effort: a socket without keepalive still works, it only notices a vanished peer later.
    (void)enableKeepalive(sock->native_handle());

    ws = std::make_unique<WsStream>(std::move(*sock), tls);
    SSL* ssl = ws->next_layer().native_handle();
    const bool ipHost = isIPLiteral(addr.host);
    if (!ipHost) SSL_set_tlsext_host_name(ssl, addr.host.c_str());
    if (verifyChain) {
      if (ipHost) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.host.c_str());
      } else {
        SSL_set1_host(ssl, addr.host.c_str());
      }
    }

    netx::ContextCancel cancel(ctx, ioc.get_executor(), [this] { closeSocket(); });
    error_code ec;
    std::string stage = "tls handshake";
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, withError(ec));
    if (!ec && !ctx.done()) {
      stage = "websocket upgrade";
      co_await ws->async_handshake(addr.authority(), addr.path, withError(ec));
    }
    cancel.disarm();
    if (pin.failure) co_return pin.failure;
    if (auto err = ctx.err()) co_return dialError(err);
    if (ec) co_return dialError(errorf("%s: %s", stage, ec.message()));

    if (SSL_export_keying_material(ssl, binding.data(), binding.size(), kBindingLabel.data(), kBindingLabel.size(),
                                   nullptr, 0, 0) != 1) {
      closeSocket();
      co_return errorf("%w: channel binding: %v", Error(ErrNetwork), opensslErrorText());
    }
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) peerCerts.push_back(derOf(sk_X509_value(chain, i)));
    }
    ws->read_message_max(kMaxMessageBytes);
    ws->binary(true);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kClosingHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    ws->control_callback([this](websocket::frame_type, beast::string_view) { heard = Clock::real()->now(); });
    co_return Error();
  }

  asio::awaitable<void> readLoop() {
    beast::flat_buffer buf;
    for (;;) {
      error_code ec;
      co_await ws->async_read(buf, withError(ec));
      if (ec) break;
      heard = Clock::real()->now();
      wire::Frame frame;
      const size_t size = buf.size();
      const bool decoded = frame.ParseFromArray(buf.data().data(), static_cast<int>(size));
      buf.consume(size);
      if (buf.capacity() > 64 * 1024) buf = beast::flat_buffer();  // do not keep a 4 MiB buffer for ever
      if (!decoded) break;
      dispatch(frame, size);
      while (!closed && maybeFull && mustWaitForRoom()) {
        room.expires_at(asio::steady_timer::time_point::max());
        pausedForRoom = true;
        co_await room.async_wait(withError(ec));
        pausedForRoom = false;
        // The server's silence while nothing was read says nothing about the server.
        heard = Clock::real()->now();
      }
      if (closed) break;
    }
    closeSocket();
    done.close();
  }

  // After an overflow the queue counts as full for good: the reader reads only to find answers.
  bool full() const REQUIRES(pushMu) {
    return overflowed || pushQ.size() >= kMaxQueuedPushes || pushBytes >= kMaxQueuedPushBytes;
  }
  // Half empty again: waking the reader only then spares a wake-up for every push taken from a full queue.
  bool roomForReader() const REQUIRES(pushMu) {
    return !overflowed && pushQ.size() <= kMaxQueuedPushes / 2 && pushBytes <= kMaxQueuedPushBytes / 2;
  }

  // Whether the reader must stop until the consumer takes pushes: the queue is full and no request waits for
  // an answer (which may lie behind the pushes). When it must, NextPush wakes it later.
  bool mustWaitForRoom() {
    {
      base::MutexLock lk(pushMu);
      maybeFull = full();
      if (!maybeFull) return false;
    }
    {
      base::MutexLock lk(mu);
      if (!pending.empty()) return false;
    }
    base::MutexLock lk(pushMu);
    readerWaits = full();  // the consumer may have made room meanwhile
    return readerWaits;
  }

  void dispatch(wire::Frame& frame, size_t size) {
    switch (frame.kind_case()) {
      case wire::Frame::kPush: {
        {
          base::MutexLock lk(pushMu);
          // Past the ceiling (read only because a request waits) a delivery is dropped rather than queued, and
          // the reader reads on to the answer. Closing at once instead would fail that request, and a request
          // the client needs before it can take the first push (the sender's device list) would then fail the
          // same way on every connection while more than the ceiling waits at the server. Any other push comes
          // only once, so it takes its place in the allowance while there is room.
          if (overflowed || pushQ.size() + 1 > kPushCeiling || pushBytes + size > kPushCeilingBytes) {
            const bool allowed = !frame.push().has_deliver() && allowanceUsed < kPushAllowance &&
                                 allowanceBytes + size <= kPushAllowanceBytes;
            overflowed = true;
            maybeFull = true;
            if (!allowed) break;
            ++allowanceUsed;
            allowanceBytes += size;
          }
          pushQ.push_back(QueuedPush{std::move(*frame.mutable_push()), size});
          pushBytes += size;
          maybeFull = full();
        }
        pushSig.notify();
        break;
      }
      case wire::Frame::kResponse: {
        std::shared_ptr<base::Queue<wire::Response>> slot;
        {
          base::MutexLock lk(mu);
          auto it = pending.find(frame.req_id());
          if (it != pending.end()) {
            slot = std::move(it->second);
            pending.erase(it);
          }
        }
        if (slot) slot->tryPush(std::move(*frame.mutable_response()));
        break;
      }
      default:
        break;  // requests and frames without a kind are not for the client
    }
  }

  void startLiveness(Clock::duration idle, Clock::duration timeout) {
    if (idle > Clock::duration::zero()) idlePing = idle;
    if (timeout > Clock::duration::zero()) pingTimeout = timeout;
    heard = Clock::real()->now();
    watchAt(heard + idlePing);
  }

  void watchAt(Clock::time_point t) {
    liveness.expires_at(t);
    liveness.async_wait([this](error_code ec) {
      if (!ec) checkLiveness();
    });
  }

  void checkLiveness() {
    if (closed) return;
    const Clock::time_point now = Clock::real()->now();
    if (pausedForRoom || writing) {
      // Nothing is read, or a write still goes out ahead of any answer: silence proves nothing now. A write
      // that makes no progress at all is bounded by the socket's user timeout.
      heard = now;
      pingedAt.reset();
      watchAt(now + idlePing);
      return;
    }
    if (pingedAt) {
      if (heard < *pingedAt) {
        if (now < *pingedAt + pingTimeout) {
          watchAt(*pingedAt + pingTimeout);
        } else {
          closeSocket();  // the server no longer answers; the reader ends and the connection with it
        }
        return;
      }
      pingedAt.reset();
    }
    if (now - heard < idlePing) {
      watchAt(heard + idlePing);
      return;
    }
    ping(now);
  }

  void ping(Clock::time_point now) {
    pingedAt = now;
    if (!pingInFlight) {
      pingInFlight = true;
      ws->async_ping({}, [this](error_code) { pingInFlight = false; });
    }
    watchAt(now + pingTimeout);
  }

  // After a request gave up waiting for its answer: find out at once whether the server still answers.
  void probe() {
    if (closed || pingedAt || pausedForRoom) return;
    ping(Clock::real()->now());
  }

  // Writes queued messages one after another; after a failed write the connection is unusable, so it is
  // closed and every later write fails the same way.
  void writeNext() {
    while (!writing && !writes.empty()) {
      Write& w = writes.front();
      if (!writeFailure.empty() || w.outcome->abandoned) {
        w.outcome->error = writeFailure;
        w.outcome->done.close();
        writes.pop_front();
        continue;
      }
      writing = true;
      ws->async_write(asio::buffer(w.bytes), [this](error_code ec, size_t) {
        writing = false;
        Write& front = writes.front();
        if (ec) {
          writeFailure = ec.message();
          front.outcome->error = writeFailure;
          closeSocket();
        }
        front.outcome->done.close();
        writes.pop_front();
        writeNext();
      });
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

Result<wire::Response> Conn::Do(const base::Context& ctx, const wire::Request& req) {
  Impl& m = *impl_;
  if (m.done.closed()) return connectionClosed();

  auto reply = std::make_shared<base::Queue<wire::Response>>(1);
  uint64_t id = 0;
  {
    base::MutexLock lk(m.mu);
    id = ++m.next;
    m.pending.emplace(id, reply);
  }
  auto unregister = base::ScopeExit([&m, id] {
    base::MutexLock lk(m.mu);
    m.pending.erase(id);
  });

  wire::Frame frame;
  frame.set_req_id(id);
  *frame.mutable_request() = req;
  std::string bytes;
  if (!frame.SerializeToString(&bytes)) return Error::msg("transport: cannot encode request");

  auto outcome = std::make_shared<Impl::WriteOutcome>();
  asio::post(m.ioc, [&m, w = Impl::Write{std::move(bytes), outcome}]() mutable {
    m.writes.push_back(std::move(w));
    m.writeNext();
    if (m.pausedForRoom) m.room.cancel();  // the answer may lie behind the pushes: read on to it
  });
  // The write's completion is not waited for on its own, which would cost a thread wake-up per request: a
  // failed write closes the connection, and that ends this wait.
  auto which = base::waitAny({reply.get(), &m.done, &ctx.doneSignal()});
  if (auto r = reply->tryPop()) return std::move(*r);
  if (which == 1u) {
    if (outcome->done.closed() && !outcome->error.empty()) {
      return errorf("%w: write: %v", Error(ErrNetwork), outcome->error);
    }
    return connectionClosed();
  }
  outcome->abandoned = true;
  asio::post(m.ioc, [&m] { m.probe(); });
  return errorf("%w: %w", Error(ErrNetwork), ctx.err());
}

base::Error Conn::Post(const wire::Request& req) {
  Impl& m = *impl_;
  if (m.done.closed()) return connectionClosed();
  uint64_t id = 0;
  {
    base::MutexLock lk(m.mu);
    id = ++m.next;  // never registered as pending: the answer finds no waiter and is dropped
  }
  wire::Frame frame;
  frame.set_req_id(id);
  *frame.mutable_request() = req;
  std::string bytes;
  if (!frame.SerializeToString(&bytes)) return Error::msg("transport: cannot encode request");
  // A failed write closes the connection; nothing more is reported here.
  asio::post(m.ioc, [&m, w = Impl::Write{std::move(bytes), std::make_shared<Impl::WriteOutcome>()}]() mutable {
    m.writes.push_back(std::move(w));
    m.writeNext();
  });
  return Error();
}

Result<wire::Push> Conn::NextPush(const base::Context& ctx) {
  Impl& m = *impl_;
  for (;;) {
    {
      base::MutexLock lk(m.pushMu);
      if (!m.pushQ.empty()) {
        wire::Push p = std::move(m.pushQ.front().push);
        m.pushBytes -= m.pushQ.front().bytes;
        m.pushQ.pop_front();
        const bool wake = m.readerWaits && m.roomForReader();
        if (wake) m.readerWaits = false;
        lk.unlock();
        if (wake) asio::post(m.ioc, [&m] { m.room.cancel(); });
        return p;
      }
    }
    {
      base::MutexLock lk(m.pushMu);
      if (m.overflowed && m.pushQ.empty()) {
        lk.unlock();
        asio::post(m.ioc, [&m] { m.closeSocket(); });
      }
    }
    auto which = base::waitAny({&m.pushSig, &m.done, &ctx.doneSignal()});
    if (which == 0u) {
      m.pushSig.take();
    } else if (which == 1u) {
      base::MutexLock lk(m.pushMu);
      if (m.pushQ.empty()) return connectionClosed();
    } else {
      return ctx.err();
    }
  }
}

size_t Conn::QueuedPushes() const {
  base::MutexLock lk(impl_->pushMu);
  return impl_->pushQ.size();
}

size_t Conn::QueuedPushBytes() const {
  base::MutexLock lk(impl_->pushMu);
  return impl_->pushBytes;
}

const base::Waitable& Conn::Done() const { return impl_->done; }

void Conn::Close() {
  asio::post(impl_->ioc, [m = impl_.get()] { m->closeSocket(); });
}

const std::array<uint8_t, 32>& Conn::Binding() const { return impl_->binding; }

const std::vector<base::Bytes>& Conn::PeerCertificates() const { return impl_->peerCerts; }

Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address, const DialOptions& opts) {
  auto addr = parseServerAddress(address);
  if (!addr) return addr.error();

  auto m = std::make_unique<Conn::Impl>();
  SSL_CTX* sc = m->tls.native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_3_VERSION);
  bool verifyChain = false;
  if (opts.Insecure) {
    SSL_CTX_set_verify(sc, SSL_VERIFY_NONE, nullptr);
  } else if (!opts.PinSHA256.empty()) {
    m->pin.pin = opts.PinSHA256;
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(sc, &PinCheck::verify, &m->pin);
  } else {
    verifyChain = true;
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
    error_code ec;
    if (opts.Roots) {
      m->tls.add_certificate_authority(asio::buffer(*opts.Roots), ec);
    } else {
      m->tls.set_default_verify_paths(ec);
    }
    if (ec) return dialError(errorf("trusted roots: %s", ec.message()));
  }

  // The dial runs on the connection's own io_context, driven by this thread; the reader's thread starts only
  // once the connection is up.
  std::optional<Error> result;
  asio::co_spawn(
      m->ioc,
      [](Conn::Impl* m, base::Context ctx, ServerAddress a, netx::Proxy p, bool chain,
         std::optional<Error>* out) -> asio::awaitable<void> {
        *out = co_await m->open(std::move(ctx), std::move(a), std::move(p), chain);
      }(m.get(), ctx, *addr, opts.Proxy, verifyChain, &result),
      [&result](std::exception_ptr e) {
        if (e && !result) result = dialError(Error::msg("unexpected failure"));
      });
  m->ioc.run();
  m->ioc.restart();
  if (!result) result = dialError(Error::msg("unexpected failure"));
  if (*result) return *result;

  Conn::Impl* raw = m.get();
  raw->guard.emplace(raw->ioc.get_executor());
  raw->startLiveness(opts.IdlePing, opts.PingTimeout);
  asio::co_spawn(raw->ioc, raw->readLoop(), [raw](std::exception_ptr e) {
    if (e) {
      raw->closeSocket();
      raw->done.close();
    }
  });
  raw->io = std::thread([raw] { raw->ioc.run(); });
  return std::make_shared<Conn>(std::move(m));
}

}  // namespace quorl::transport
