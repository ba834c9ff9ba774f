#pragma once
// One server connection: TLS, the WebSocket upgrade on the server's path, then one Frame per message handed to
// the hub, with a queue of outgoing messages. Every handler of a connection runs on its own strand.
//
// Internal to the server. The opening handshakes and the message loop sit in two files only to keep each
// file's compile time and memory down (Beast's templates are heavy).

#include <utility>  // before Asio: its coroutine header uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "testserver/hub.h"

namespace quorl::testserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// What every connection of one server shares; it outlives them all.
struct ConnectionEnv {
  Hub* hub = nullptr;
  std::string path;
  std::chrono::milliseconds pingInterval{30'000};
  base::Logger log;
};

class Connection : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ssl::context> ctx, const ConnectionEnv& env, uint64_t id);
  // TLS, then the upgrade, then the message loop.
  void start();

  uint64_t id() const override { return id_; }
  const base::Bytes& binding() const override { return binding_; }
  void send(std::vector<Message> messages, std::chrono::milliseconds delay) override;
  void close(bool afterQueued) override;

  // Only once no handler runs (server stop).
  void closeSocket();

 private:
  void onTls(beast::error_code ec);
  void onHttp(beast::error_code ec);
  void onAccept(beast::error_code ec);
  void readNext();
  void onRead(beast::error_code ec, size_t n);
  void enqueue(std::vector<Message> messages);
  void writeNext();
  void closeNow();

  websocket::stream<ssl::stream<beast::tcp_stream>> ws_;
  std::shared_ptr<ssl::context> ctx_;
  const ConnectionEnv& env_;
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

}  // namespace quorl::testserver
