/*
 * Opens TCP connections, directly or by way of a SOCKS5 proxy, and holds the settings type's
 * password wiping and checks. DialContext is a blocking shell: it runs dialAsync on a private
 * io_context and then moves the descriptor to the caller's executor. dialAsync uses dialDirect for
 * the whole job when no proxy is active, and otherwise for the hop to the proxy, followed by the
 * handshake on the same socket. Each waiting stage has its own ContextCancel guard, and after each
 * wait the context is asked before the operation's own error.
 */
#include "core/netx/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <unistd.h>
#include <vector>

#include "core/base/secret.h"
#include "core/netx/await.h"
#include "core/netx/cancel.h"
#include "core/netx/socks5.h"

namespace quorl::netx {

using base::Error;
using base::errorf;
using base::Result;
using boost::system::error_code;

// The old password is overwritten before the new one is assigned, because a string assignment may
// free the old buffer or leave its tail in place. The self-check matters: without it the wipe
// would destroy the very password about to be copied.
Proxy& Proxy::operator=(const Proxy& o) {
  if (this != &o) {
    base::secureZero(Password);
    Enabled = o.Enabled;
    Host = o.Host;
    Port = o.Port;
    Username = o.Username;
    Password = o.Password;
  }
  return *this;
}

// A moved string may leave its characters behind in the small-string buffer: copy, then overwrite the source.
Proxy::Proxy(Proxy&& o) noexcept
    : Enabled(o.Enabled), Host(std::move(o.Host)), Port(o.Port), Username(std::move(o.Username)), Password(o.Password) {
  base::secureZero(o.Password);
  o.Password.clear();
}

// The cast to a const reference selects the copy assignment, which also wipes the old password;
// without it this operator would call itself.
Proxy& Proxy::operator=(Proxy&& o) noexcept {
  if (this != &o) {
    *this = static_cast<const Proxy&>(o);
    base::secureZero(o.Password);
    o.Password.clear();
  }
  return *this;
}

Proxy::~Proxy() { base::secureZero(Password); }

// The first failing rule is the one reported, host before port. The limit of 255 bytes comes from
// SOCKS5, which sends these lengths in a single byte. A user name with an empty password is valid,
// the reverse is not.
Error Proxy::Validate() const {
  if (!Enabled) return Error();
  if (Host.empty() || Host.size() >= 256) return errorf("%w: host required", Error(ErrInvalidProxy));
  if (Port == 0) return errorf("%w: port must be 1-65535", Error(ErrInvalidProxy));
  if (Username.size() >= 256 || Password.size() >= 256) {
    return errorf("%w: username/password too long", Error(ErrInvalidProxy));
  }
  if (!Password.empty() && Username.empty()) return errorf("%w: password without username", Error(ErrInvalidProxy));
  return Error();
}

std::string Proxy::addr() const { return joinHostPort(Host, std::to_string(Port)); }

// "[::1]:443" has its bracket at index 4, so the host is the 3 characters from index 1 and the
// rest is ":443". Without brackets the last colon splits, and a colon left in the host is an
// error: "::1:443" would give the host "::1", which is refused as ambiguous. An empty host passes.
Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return errorf("address %s: %s", address, why); };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.host = std::string(address.substr(1, close - 1));
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    hp.port = std::string(rest.substr(1));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  // The digit and length checks come first so that std::stoul cannot throw. Later casts of this
  // port to uint16_t rely on the 65535 limit; port 0 is accepted.
  if (hp.port.empty() || hp.port.size() > 5 || hp.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(hp.port) > 65535) {
    return fail("invalid port");
  }
  return hp;
}

// Pass IPv6 hosts bare: one that already has brackets would get a second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ":";
  out += port;
  return out;
}

namespace {


// co_spawn in asio 1.74 wants a default-constructible result; a Result is handed back through `out` instead.
asio::awaitable<void> storeResult(std::optional<Result<tcp::socket>>& out, asio::awaitable<Result<tcp::socket>> a) {
  // If the awaited dial throws, `out` stays empty, which DialContext reports as an unexpected
  // failure.
  out.emplace(co_await std::move(a));
}

// A plain TCP connection, bounded only by the context: the resolver and the connect attempts are cancelled
// when it ends, and its error then stands in for theirs.
asio::awaitable<Result<tcp::socket>> dialDirect(base::Context ctx, std::string network, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const Error& cause) { return errorf("dial %s %s: %w", network, address, cause); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return fail(errorf("unknown network %s", network));
  }
  auto hp = splitHostPort(address);
  if (!hp) co_return fail(hp.error());
  if (auto err = ctx.err()) co_return fail(err);

  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  // Declared after the resolver and the socket, so it is destroyed, and thereby disarmed, before
  // the two objects its callback refers to.
  ContextCancel cancel(ctx, ex, [&] {
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
  });

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // An IP literal skips the resolver; a parse error here only means that the host is a name.
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<uint16_t>(std::stoul(hp->port)));
  } else {
    auto found = co_await resolver.async_resolve(hp->host, hp->port, tcp::resolver::numeric_service, withError(ec));
    if (auto err = ctx.err()) co_return fail(err);
    if (ec) co_return errorf("dial %s: lookup %s: %s", network, hp->host, ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  std::erase_if(endpoints, [&](const tcp::endpoint& e) {
    return (network == "tcp4" && !e.address().is_v4()) || (network == "tcp6" && !e.address().is_v6());
  });
  if (endpoints.empty()) co_return fail(Error::msg("no suitable address found"));

  co_await asio::async_connect(sock, endpoints, withError(ec));
  // Asked even when the connect succeeded: the context may have ended at the same moment, with the
  // callback that closes the socket already run or still queued.
  if (auto err = ctx.err()) co_return fail(err);
  if (ec) co_return fail(errorf("connect: %s", ec.message()));
  // From here on the socket belongs to the caller, so a later end of the context must not close
  // it.
  cancel.disarm();
  // Requests and answers are small and each waits for the other side: without this, Nagle's algorithm holds a
  // small write back until the previous one is acknowledged, up to the peer's delayed-ACK time (tens of ms).
  // Best effort: a socket that refuses it still works, only slower. A connection through a proxy is this
  // socket too, so it gets the same.
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialAsync(Proxy proxy, base::Context ctx, std::string network,
                                               std::string address) {
  if (!proxy.Active()) co_return co_await dialDirect(ctx, network, address);

  const std::string proxyAddr = proxy.addr();
  if (auto err = proxy.Validate()) co_return errorf("netx: socks5 %s: %w", proxyAddr, err);
  auto via = [&](const Error& cause) { return errorf("netx: via socks5 %s: %w", proxyAddr, cause); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return via(errorf("unknown network %s", network));
  }
  // Parsed before dialling, so a malformed target never costs a connection to the proxy.
  auto target = splitHostPort(address);
  if (!target) co_return via(target.error());

  // Plain "tcp" even for "tcp4" or "tcp6": the requested family does not restrict how the proxy
  // itself is reached.
  auto conn = co_await dialDirect(ctx, "tcp", proxyAddr);
  if (!conn) co_return via(conn.error());
  auto ex = co_await asio::this_coro::executor;
  // The guard inside dialDirect is disarmed by now, so the handshake needs its own; closing the
  // socket ends its pending reads and writes.
  ContextCancel cancel(ctx, ex, [&] {
    error_code ignored;
    conn->close(ignored);
  });
  auto err = co_await socks5Handshake(*conn, proxy, target->host, static_cast<uint16_t>(std::stoul(target->port)));
  if (auto ctxErr = ctx.err()) co_return via(ctxErr);
  if (err) co_return via(err);
  cancel.disarm();
  co_return std::move(*conn);
}

Result<tcp::socket> Proxy::DialContext(const base::Context& ctx, const asio::any_io_executor& ex,
                                       std::string_view network, std::string_view address) const {
  asio::io_context ioc;
  std::optional<Result<tcp::socket>> out;
  // An escaping exception is dropped here and shows up as an empty `out`. run() returns once the
  // coroutine has finished and no work is left.
  asio::co_spawn(ioc, storeResult(out, dialAsync(*this, ctx, std::string(network), std::string(address))),
                 [](std::exception_ptr) {});
  ioc.run();
  if (!out) return errorf("dial %s %s: unexpected failure", network, address);
  if (!*out) return out->error();

  // The socket was opened on this call's own io_context: hand its descriptor over to the caller's executor.
  tcp::socket& dialed = **out;
  error_code ec;
  // assign() below needs to know whether the descriptor is IPv4 or IPv6.
  auto protocol = dialed.local_endpoint(ec).protocol();
  if (ec) return errorf("dial %s %s: %s", network, address, ec.message());
  auto fd = dialed.release(ec);
  if (ec) return errorf("dial %s %s: %s", network, address, ec.message());
  tcp::socket sock(ex);
  sock.assign(protocol, fd, ec);
  // After release() no object owns the descriptor until assign() succeeds, so this path has to
  // close it by hand.
  if (ec) {
    ::close(fd);
    return errorf("dial %s %s: %s", network, address, ec.message());
  }
  return sock;
}

}  // namespace quorl::netx
