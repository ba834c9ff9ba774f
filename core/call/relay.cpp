/*
 * Session offers are edited line by line, either to point passive TCP candidates at local relay
 * ports or to keep one transport for a probe. A relay set owns one thread per listener: it accepts
 * once, dials the target through the proxy, then copies bytes both ways until either side ends.
 * The probe filters the offer, puts relays in front when a proxy is active, answers, submits the
 * answer and waits for the outcome.
 */
#include "core/call/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <cstring>

#include "core/base/clock.h"
#include "core/base/scope.h"
#include "core/base/sync.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"

namespace quorl::call {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayDialLimit = 15s;
constexpr auto kProbeWait = 10s;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative char values.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool isPassiveTCP(const std::vector<std::string>& f) {
  if (f.size() < 8 || !equalFold(f[2], "tcp")) return false;
  for (size_t i = 8; i + 1 < f.size(); ++i)
    if (f[i] == "tcptype" && f[i + 1] == "passive") return true;
  return false;
}

// An IPv6 address gets brackets to keep its colons apart from the port's: "2001:db8::1" and 443
// give "[2001:db8::1]:443".
std::string endpoint(const std::string& address, std::string_view port) {
  return address.find(':') != std::string::npos ? "[" + address + "]:" + std::string(port)
                                                : address + ":" + std::string(port);
}

}  // namespace

Result<Rewritten> rewriteTCPCandidates(std::string_view offer,
                                       const std::function<Result<uint16_t>(const std::string&, uint16_t)>& open) {
  Rewritten out;
  for (const auto& line : rtc::SplitLines(offer)) {
    if (!line.text.starts_with("a=candidate:")) {
      out.offer.append(line.text).append(line.ending);
      continue;
    }
    auto f = rtc::SplitFields(line.text);
    if (!isPassiveTCP(f) || out.count >= kMaxRelayedCandidates) continue;
    auto port = rtc::ParsePort(f[5]);
    if (!port) continue;
    auto local = open(f[4], *port);
    // One failed open abandons the whole rewrite, while an unreadable port only drops its own
    // candidate.
    if (!local) return local.error();
    f[4] = "127.0.0.1";
    f[5] = std::to_string(*local);
    std::string joined;
    for (const auto& x : f) joined += (joined.empty() ? "" : " ") + x;
    out.offer.append(joined).append(line.ending);
    ++out.count;
  }
  return out;
}

Filtered filterProbeCandidates(std::string_view offer, MediaTransport transport) {
  Filtered out;
  std::vector<std::string> seen;
  for (const auto& line : rtc::SplitLines(offer)) {
    if (!line.text.starts_with("a=candidate:")) {
      out.offer.append(line.text).append(line.ending);
      continue;
    }
    auto f = rtc::SplitFields(line.text);
    bool keep = transport == MediaTransport::UDP ? f.size() >= 8 && equalFold(f[2], "udp") : isPassiveTCP(f);
    if (!keep) continue;
    out.offer.append(line.text).append(line.ending);
    // Counts candidates, not endpoints: two lines with the same address and port give a count of 2
    // but are listed once.
    ++out.count;
    std::string ep = endpoint(f[4], f[5]);
    if (std::find(seen.begin(), seen.end(), ep) == seen.end()) seen.push_back(ep);
  }
  for (const auto& ep : seen) out.endpoints += (out.endpoints.empty() ? "" : ", ") + ep;
  return out;
}

// ---- relays ----

// A descriptor shared between a relay's threads and Close: shut down from anywhere, closed once by its owner.
struct relaySet::Fd {
  explicit Fd(int f) : fd(f) {}
  base::Mutex mu;
  int fd GUARDED_BY(mu);
  // Wakes a thread blocked on the descriptor but keeps the number reserved, so that thread cannot
  // end up using an unrelated file that got the same number.
  void shutdown() {
    base::MutexLock lk(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close() {
    base::MutexLock lk(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Fd() { close(); }
};

relaySet::relaySet(netx::Proxy proxy, base::Logger log)
    : p_(std::move(proxy)), log_(std::move(log)), ctx_(base::Context::background().withCancel()) {}

// The relay threads use this object's members, so they must be joined before it goes.
relaySet::~relaySet() { Close(); }

std::shared_ptr<relaySet::Fd> relaySet::track(int fd) {
  auto f = std::make_shared<Fd>(fd);
  base::MutexLock lk(mu_);
  // A descriptor that arrives after Close is shut down at once, so its thread ends instead of
  // blocking where nobody would wake it.
  if (closed_) f->shutdown();
  fds_.push_back(f);
  return f;
}

Result<uint16_t> relaySet::add(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errorf("call: relay listen: %s", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the kernel picks a free one and getsockname writes it back into sa.
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Built before the close below, which could overwrite errno.
    Error err = base::errorf("call: relay listen: %s", std::strerror(errno));
    ::close(fd);
    return err;
  }
  auto listener = track(fd);
  // The closed check and the thread's start share one lock: either Close finds the thread and
  // joins it, or no thread is started.
  base::MutexLock lk(mu_);
  if (closed_) return Error(base::ErrBadState).wrap("call: relays closed");
  threads_.emplace_back(&relaySet::relay, this, listener, endpoint(address, std::to_string(port)));
  return ntohs(sa.sin_port);
}

void relaySet::relay(std::shared_ptr<Fd> listener, std::string target) {
  int lfd;
  {
    // The lock covers only the read of the number; held across accept, it would block the shutdown
    // that Close uses to end the wait.
    base::MutexLock lk(listener->mu);
    lfd = listener->fd;
  }
  int cfd = lfd < 0 ? -1 : ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  listener->close();  // one connection per relay
  if (cfd < 0) return;
  auto accepted = track(cfd);

  boost::asio::io_context ioc;
  // Ends after 15 s, or earlier when Close cancels ctx_.
  auto sock = p_.DialContext(ctx_.withTimeout(kRelayDialLimit), ioc.get_executor(), "tcp", target);
  if (!sock) {
    log_.info("call: proxy relay dial failed", {{"err", sock.error()}});
    accepted->close();
    return;
  }
  // The socket gives up its descriptor here; the tracked Fd closes it from now on.
  int pfd = sock->release();
  // The dial left the socket non-blocking; the copies below block.
  ::fcntl(pfd, F_SETFL, ::fcntl(pfd, F_GETFL) & ~O_NONBLOCK);
  auto proxied = track(pfd);

  auto copy = [](std::shared_ptr<Fd> from, std::shared_ptr<Fd> to) {
    int in, out;
    {
      base::MutexLock a(from->mu);
      in = from->fd;
    }
    {
      base::MutexLock b(to->mu);
      out = to->fd;
    }
    char buf[16384];
    while (in >= 0 && out >= 0) {
      ssize_t n = ::recv(in, buf, sizeof buf, 0);
      // Zero is the sender's orderly end, a negative value an error or a shutdown; both end this
      // direction.
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        // send may take only part: of 16384 bytes with 10000 taken, the next turn sends the other
        // 6384. MSG_NOSIGNAL turns a gone receiver into an error instead of a SIGPIPE that could
        // end the process.
        ssize_t w = ::send(out, buf + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    to->shutdown();  // the partner's copy ends with it
  };
  std::thread up(copy, accepted, proxied);
  copy(proxied, accepted);
  // Both copies hold plain descriptor numbers, so neither descriptor is closed until both have
  // finished.
  up.join();
  accepted->close();
  proxied->close();
}

void relaySet::Close() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    for (auto& f : fds_) f->shutdown();
    fds_.clear();
    // Taken out so that the joins run without mu_, which a relay thread still needs in track. A
    // later Close finds nothing to join.
    threads.swap(threads_);
  }
  ctx_.cancel();
  for (auto& t : threads) t.join();
}

// ---- probe ----

Result<ProbeResult> ProbeMedia(const base::Context& ctx, std::string_view offer, MediaTransport transport,
                               const netx::Proxy* proxy, const base::Logger& log,
                               const std::function<Error(const base::Context&, const std::string&)>& submit,
                               std::string* endpoints) {
  auto filtered = filterProbeCandidates(offer, transport);
  // Set before the first error return, so the caller can name the endpoints even when the probe
  // fails.
  if (endpoints) *endpoints = filtered.endpoints;
  if (filtered.count == 0) return Error(ErrMediaPortNotOffered);

  rtc::Settings s;
  s.udp = transport == MediaTransport::UDP;
  s.tcp = transport == MediaTransport::TCP;
  std::string remote = filtered.offer;
  std::unique_ptr<relaySet> relays;
  if (proxy && proxy->Active()) {
    if (transport == MediaTransport::UDP) return Error(ErrProxyNoUDP);
    s.ipv6 = false;
    s.loopbackOnly = true;
    s.tcpPassive = false;  // only the relays may carry the probe
    relays = std::make_unique<relaySet>(*proxy, log);
    auto rw = rewriteTCPCandidates(remote, [&](const std::string& a, uint16_t p) { return relays->add(a, p); });
    if (!rw) return base::errorf("call: proxy relay: %w", rw.error());
    remote = rw->offer;
  }

  // Declared before the connection because its callback refers to them. On return the closer runs
  // first, then the connection's handle goes, then these signals, and the relays last.
  base::DoneSignal connected, failed;
  rtc::Callbacks cb;
  // Any reported state other than Connected counts as a failure.
  cb.onState = [&](rtc::State st) { (st == rtc::State::Connected ? connected : failed).close(); };
  auto pc = rtc::PeerConnection::Create(s, std::move(cb));
  if (!pc) return base::errorf("call: new peer connection: %w", pc.error());
  auto closer = base::ScopeExit([pc = *pc] { pc->Close(); });

  auto answer = (*pc)->Answer(ctx, remote);
  if (!answer) {
    if (ctx.done()) return base::errorf("call: ice gathering: %w", ctx.err());
    return base::errorf("call: set offer: %w", answer.error());
  }
  const auto& clock = base::Clock::real();
  // Taken before submit, so submitting counts towards both the limit and the reported setup time:
  // if it takes 2 s, 8 s remain to connect.
  auto start = clock->now();
  if (auto err = submit(ctx, *answer)) return base::errorf("call: submit probe answer: %w", err);
  clock->waitUntil(start + kProbeWait, {&connected, &failed, &ctx.doneSignal()});
  // Checked first, so a connection that came up counts as success even if a failure or
  // cancellation followed before this check.
  if (connected.closed()) {
    return ProbeResult{filtered.endpoints, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start)};
  }
  if (failed.closed()) return Error(ErrMediaPortFailed);
  if (ctx.done()) return base::errorf("call: media probe: %w", ctx.err());
  return Error(ErrMediaPortTimeout);
}

}  // namespace quorl::call
