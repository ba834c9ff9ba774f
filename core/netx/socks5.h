#pragma once
// The SOCKS5 client exchange (RFC 1928, with the username/password method of RFC 1929) on a socket that is
// already connected to the proxy. Internal to netx; exposed for its tests.

#include <utility>  // before asio: its awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/netx/proxy.h"

namespace quorl::netx {

// Negotiates the method, authenticates when the proxy asks for it and sends CONNECT for host:port (an IP
// literal as an address, any other host as a domain name the proxy resolves). On success the socket carries
// the caller's bytes unchanged. Errors name neither the user name nor the password.
asio::awaitable<base::Error> socks5Handshake(tcp::socket& sock, const Proxy& proxy, std::string host, uint16_t port);

// The text of a CONNECT reply code.
std::string socks5ReplyText(uint8_t code);

}  // namespace quorl::netx
