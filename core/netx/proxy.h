#pragma once
// The optional SOCKS5 proxy: its settings, their check, and the one way every TCP connection to the server is
// opened (directly when no proxy is active, through the proxy otherwise). No state, no file: callers build a
// fresh Proxy from their stored settings for every dial.

#include <utility>  // before asio: its awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quorl::netx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr base::Sentinel ErrInvalidProxy{"netx: invalid proxy"};

// An absent Proxy behaves exactly like a disabled one, so a default-constructed record stands for "absent".
struct Proxy {
  bool Enabled = false;
  std::string Host;  // host name or IP literal, without brackets
  uint16_t Port = 0;
  std::string Username;  // empty: no authentication
  std::string Password;  // only meaningful with a user name

  Proxy() = default;
  Proxy(const Proxy&) = default;
  Proxy& operator=(const Proxy&);
  Proxy(Proxy&& o) noexcept;
  Proxy& operator=(Proxy&& o) noexcept;
  ~Proxy();  // overwrites the password

  bool Active() const { return Enabled; }

  // Checks enabled settings; a disabled record passes whatever it holds.
  base::Error Validate() const;

  // Host and port joined with a colon, the host in brackets when it holds a colon ("[::1]:1080").
  std::string addr() const;

  // Opens a TCP connection to `address` ("host:port"), directly or through the proxy, bounded only by the
  // context. Blocks the calling thread; the connected socket is handed over on `ex`. `network` is "tcp",
  // "tcp4" or "tcp6".
  base::Result<tcp::socket> DialContext(const base::Context& ctx, const asio::any_io_executor& ex,
                                        std::string_view network, std::string_view address) const;
};

// The same dial as a coroutine on the caller's executor; the context's end closes whatever is in progress.
asio::awaitable<base::Result<tcp::socket>> dialAsync(Proxy proxy, base::Context ctx, std::string network,
                                                     std::string address);

// "host:port" split the usual way: an IPv6 host comes in brackets, which are removed.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> splitHostPort(std::string_view address);
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace quorl::netx
