#pragma once
// The one completion token of the coroutines that talk to sockets: an operation's error lands in `ec` instead
// of being thrown, so every failure stays an error value.
//
//   error_code ec;
//   co_await asio::async_connect(sock, endpoints, withError(ec));
//   if (ec) co_return ...;

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quorl::netx {

inline auto withError(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

}  // namespace quorl::netx
