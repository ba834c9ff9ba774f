/*
 * Carries out the client side of a SOCKS5 exchange as one coroutine on a single socket: greeting,
 * method choice, optional password step, CONNECT request, then the reply. The steps are strictly
 * sequential, because the server's answer to one decides the next. Every read asks for an exact
 * byte count, since the caller goes on using the same stream and a byte too many would be lost to
 * it. The first failure ends the exchange with an Error and leaves the socket open in
 * mid-protocol, so it cannot be used for another attempt.
 */
#include "core/netx/socks5.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <vector>

#include "core/base/secret.h"
#include "core/netx/await.h"

namespace quorl::netx {

namespace {

using base::errorf;
using boost::system::error_code;

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kNoAcceptableMethod = 0xff;
// The password step counts its versions separately, so its message and reply start with 1 where
// the rest of the exchange has 5.
constexpr uint8_t kPasswordVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;


// Runs only after the server has picked the password method. It sends one message and expects a
// two-byte answer: version and status.
asio::awaitable<base::Error> authenticate(tcp::socket& sock, const Proxy& proxy) {
  // version, user name length, user name, password length, password; both lengths were checked by Validate.
  base::SecretBytes msg(3 + proxy.Username.size() + proxy.Password.size());
  // User "bob" with password "pw" takes 3 + 3 + 2 = 8 bytes: 1, 3, b, o, b, 2, p, w.
  size_t i = 0;
  msg[i++] = kPasswordVersion;
  // One byte holds at most 255. A longer name would wrap, 256 becoming 0, and the server would
  // misread everything after it.
  msg[i++] = static_cast<uint8_t>(proxy.Username.size());
  for (char c : proxy.Username) msg[i++] = static_cast<uint8_t>(c);
  msg[i++] = static_cast<uint8_t>(proxy.Password.size());
  for (char c : proxy.Password) msg[i++] = static_cast<uint8_t>(c);

  error_code ec;
  co_await asio::async_write(sock, asio::buffer(msg.data(), msg.size()), withError(ec));
  if (ec) co_return errorf("write authentication: %s", ec.message());
  std::array<uint8_t, 2> reply{};
  // Completes only with both bytes or an error, so a connection closed after one byte is reported
  // here.
  co_await asio::async_read(sock, asio::buffer(reply), withError(ec));
  if (ec) co_return errorf("read authentication reply: %s", ec.message());
  if (reply[0] != kPasswordVersion) co_return errorf("unexpected authentication version %d", int{reply[0]});
  if (reply[1] != 0) co_return base::Error::msg("username/password authentication failed");
  co_return base::Error();
}

// Builds the whole request in memory, so a host that cannot be encoded fails before any of the
// request is sent.
base::Result<std::vector<uint8_t>> connectRequest(const std::string& host, uint16_t port) {
  std::vector<uint8_t> req;
  // The longest form, a 255-byte name, needs 262 bytes; an IPv6 request needs only 3 + 1 + 16 + 2
  // = 22.
  req.reserve(3 + 1 + 1 + 255 + 2);
  auto append = [&req](std::span<const uint8_t> b) {
    for (uint8_t x : b) req.push_back(x);
  };
  req.push_back(kVersion);
  req.push_back(kCmdConnect);
  req.push_back(0);
  error_code ec;
  // A parse error is no failure here: it means the host is a name, such as "example.com", and
  // selects the last branch below.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(kAtypIPv4);
    append(ip.to_v4().to_bytes());
  } else if (!ec && ip.is_v6()) {
    req.push_back(kAtypIPv6);
    append(ip.to_v6().to_bytes());
  } else {
    // The length travels in one byte, and a name of no bytes gives the proxy nothing to resolve.
    if (host.empty() || host.size() > 255) return errorf("host name %q too long or empty", host);
    req.push_back(kAtypDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    append(base::bytesOf(host));
  }
  // The port goes high byte first: 443 is 0x01BB, sent as 1, 187.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  return req;
}

}  // namespace

// Covers failures only. Code 0 means success, is handled by the handshake before it calls this,
// and would fall into the default text.
std::string socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return base::sprintf("unknown reply code %d", int{code});
  }
}

asio::awaitable<base::Error> socks5Handshake(tcp::socket& sock, const Proxy& proxy, std::string host, uint16_t port) {
  // The user name alone decides: with an empty one, a configured password is never offered.
  const bool offerPassword = !proxy.Username.empty();
  // The second byte counts the methods after it, giving 5, 2, 0, 2 with a user name and 5, 1, 0
  // without.
  std::vector<uint8_t> greeting = offerPassword ? std::vector<uint8_t>{kVersion, 2, kMethodNone, kMethodPassword}
                                                : std::vector<uint8_t>{kVersion, 1, kMethodNone};
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(greeting), withError(ec));
  if (ec) co_return errorf("write greeting: %s", ec.message());
  std::array<uint8_t, 2> chosen{};
  co_await asio::async_read(sock, asio::buffer(chosen), withError(ec));
  if (ec) co_return errorf("read method: %s", ec.message());
  if (chosen[0] != kVersion) co_return errorf("unexpected protocol version %d", int{chosen[0]});
  if (chosen[1] == kNoAcceptableMethod) co_return base::Error::msg("no acceptable authentication methods");
  // A server that picks the password method without having been offered it ends in the error
  // branch, so no credentials go out. One that picks no authentication skips both branches, even
  // when a password was offered.
  if (chosen[1] == kMethodPassword && offerPassword) {
    if (auto err = co_await authenticate(sock, proxy)) co_return err;
  } else if (chosen[1] != kMethodNone) {
    co_return errorf("unsupported authentication method %d", int{chosen[1]});
  }

  auto target = joinHostPort(host, std::to_string(port));
  auto req = connectRequest(host, port);
  if (!req) co_return req.error();
  co_await asio::async_write(sock, asio::buffer(*req), withError(ec));
  if (ec) co_return errorf("write connect %s: %s", target, ec.message());
  std::array<uint8_t, 4> head{};  // version, reply, reserved, address type
  // These four bytes have a fixed size; the length of what follows depends on the last of them, so
  // it takes a separate read.
  co_await asio::async_read(sock, asio::buffer(head), withError(ec));
  if (ec) co_return errorf("read connect reply: %s", ec.message());
  if (head[0] != kVersion) co_return errorf("unexpected protocol version %d", int{head[0]});
  if (head[1] != 0) co_return errorf("connect %s: %s", target, socks5ReplyText(head[1]));

  // The bound address and port that follow are of no use to the client, but must be consumed.
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      std::array<uint8_t, 1> len{};
      co_await asio::async_read(sock, asio::buffer(len), withError(ec));
      if (ec) co_return errorf("read connect reply: %s", ec.message());
      // The length byte itself is already read. A value of 11 leaves 11 + 2 = 13 bytes, the name
      // and the port.
      rest = size_t{len[0]} + 2;
      break;
    }
    default:
      co_return errorf("unknown address type %d in connect reply", int{head[3]});
  }
  // After exactly this many bytes the stream stands at the first byte of the tunnelled connection.
  std::vector<uint8_t> bound(rest);
  co_await asio::async_read(sock, asio::buffer(bound), withError(ec));
  if (ec) co_return errorf("read connect reply: %s", ec.message());
  co_return base::Error();
}

}  // namespace quorl::netx
