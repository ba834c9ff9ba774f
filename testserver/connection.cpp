/*
 * Drives one WebSocket connection with two asynchronous loops. The read loop hands one message at
 * a time to the hub and goes on until a read fails or the hub returns false; the write loop drains
 * out_ with a single write in flight. Pending handlers hold a shared_from_this copy, which keeps
 * the object alive until they finish. Both loops can end in closeNow, whose closed_ flag makes its
 * work happen once.
 */
#include "testserver/connection.h"

#include <openssl/ssl.h>

#include <boost/beast/websocket/ssl.hpp>
#include <cstring>

namespace quorl::testserver {

void Connection::readNext() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big)
      env_.log.info("closing connection: message too large", {{"conn", id_}});
    closeNow();
    return;
  }
  // msg is a view into buf_, so it is valid only until the consume below.
  std::string_view msg(static_cast<const char*>(buf_.data().data()), buf_.size());
  const bool keep = env_.hub->onMessage(id_, msg);
  buf_.consume(buf_.size());
  if (!keep) {
    closeNow();
    return;
  }
  readNext();
}

void Connection::send(std::vector<Message> messages, std::chrono::milliseconds delay) {
  // On this connection's own strand (an answer to the request being handled) the messages are queued at
  // once; from anywhere else they wait for the strand.
  if (delay.count() <= 0) {
    net::dispatch(ws_.get_executor(),
              [self = shared_from_this(), m = std::move(messages)]() mutable { self->enqueue(std::move(m)); });
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
  // The handler holds the timer too, since destroying it would cancel the wait.
  timer->async_wait([self = shared_from_this(), timer, m = std::move(messages)](beast::error_code) mutable {
    self->enqueue(std::move(m));
  });
}

void Connection::close(bool afterQueued) {
  // post never runs the handler inside this call, so the detach in closeNow cannot re-enter the
  // caller.
  net::post(ws_.get_executor(), [self = shared_from_this(), afterQueued] {
    // Only messages already in out_ are waited for, not those still held by a delay timer.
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
    // The front message backs the write's buffer, so it is popped only on completion.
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
  // Set first, so that handlers failing on the closed socket return at once when they call this
  // again.
  closed_ = true;
  // The message being written stays until its write completes: the write still reads from it.
  while (out_.size() > (writing_ ? 1u : 0u)) out_.pop_back();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (attached_) {
    env_.hub->detach(id_);
    env_.log.debug("connection closed", {{"conn", id_}});
  }
}

void Connection::closeSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace quorl::testserver
