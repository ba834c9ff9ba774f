#pragma once
// One WebSocket connection to the server over TLS 1.3: requests matched to their responses by id, a bounded
// queue of pushes, and the channel binding exported from the TLS session. Every member may be called from any
// thread. Each Conn owns one I/O thread, which reads, writes one message at a time and watches that the server
// still answers.
//
// A server that stops answering while its host still accepts bytes (a stopped or wedged process) is noticed:
// after IdlePing without anything from the server the client sends a WebSocket ping, and closes the connection
// when nothing at all arrives within PingTimeout after it. A request that runs into its context's deadline
// sends such a ping at once. The socket also bounds unacknowledged data (TCP_USER_TIMEOUT, keepalive.h).
//
// While the push queue is full the reader stops reading, so that a flood of pushes waits in the network and at
// the server, not in this process: back-pressure, nothing is dropped. The one exception is a request waiting
// for its answer: the answer may lie behind the pushes, and a consumer that waits for it before taking the next
// push would otherwise wait for ever. Then the reader reads on, but queues no more than a hard ceiling: a
// delivery past it, and every delivery after it, is dropped while the reader reads on to the answer. The
// pushes queued until then are handed out in order, and once they are taken the connection closes; what the
// client has not acknowledged the server delivers again after the next connect. The other pushes (a device
// added, prekeys running low, a changed group...) are never sent again, so past the ceiling they still queue,
// up to an allowance of their own. Memory stays bounded, no message is lost, and each connection makes
// progress even when the client needs an answer before it can take its first push.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/netx/proxy.h"
#include "core/transport/errors.h"
#include "wire/v1/wire.pb.h"

namespace quorl::transport {

namespace wire = quorl::wire::v1;

// The largest WebSocket message either side may send; a larger one from the server closes the connection.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The reader stops reading once this many pushes, or pushes of this many encoded bytes, wait to be taken.
inline constexpr size_t kMaxQueuedPushes = 1024;
inline constexpr size_t kMaxQueuedPushBytes = 8 * 1024 * 1024;
// While a request waits for its answer the reader reads on into a full queue, but never queues more than this;
// the pushes that would pass it are dropped, and the connection closes once the queue has been taken. The bytes
// bound the memory; the count is set high enough that a device back after days offline (some ten thousand
// small deliveries) is caught up on one connection, since each reconnection has the server send again
// everything not yet acknowledged.
inline constexpr size_t kPushCeiling = 32 * kMaxQueuedPushes;
inline constexpr size_t kPushCeilingBytes = 4 * kMaxQueuedPushBytes;
// Past the ceiling, pushes other than deliveries still queue, up to this many of them and this many bytes:
// the server does not send them again, and a few of them ahead of an answer is all a sound server sends. Past
// the allowance they are dropped like deliveries (memory stays bounded whatever a server sends), and the
// connection closes as after any drop: the next one fetches devices, prekeys, groups and calls afresh.
inline constexpr size_t kPushAllowance = kMaxQueuedPushes;
inline constexpr size_t kPushAllowanceBytes = kMaxQueuedPushBytes;

// A silent server is noticed within kDefaultIdlePing + kDefaultPingTimeout (and a little scheduling delay).
inline constexpr std::chrono::milliseconds kDefaultIdlePing{15'000};
inline constexpr std::chrono::milliseconds kDefaultPingTimeout{15'000};

struct DialOptions {
  // PEM text of the trusted root certificates; absent: the system's.
  std::optional<std::string> Roots;
  // A certificate fingerprint (64 lower-case hex digits). When set, it alone decides: chain and host name are
  // not verified, and the leaf certificate must have exactly this fingerprint.
  std::string PinSHA256;
  netx::Proxy Proxy;
  // No verification at all, for reachability tests that send nothing secret.
  bool Insecure = false;
  // How long the server may stay silent before it is pinged, and how long after that before the connection is
  // given up. Zero: the defaults above. Tests shorten them.
  std::chrono::milliseconds IdlePing{};
  std::chrono::milliseconds PingTimeout{};
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();  // closes the connection and waits for its I/O thread
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one request and waits for its response, whatever its error code (see Check). Ids count from 1 on
  // every connection. A request given up by its context leaves the connection usable; its late answer is
  // dropped. Giving up also pings the server: a connection whose server does not answer that is closed.
  base::Result<wire::Response> Do(const base::Context& ctx, const wire::Request& req);
  // Sends one request whose answer nobody waits for: it is queued for writing (after every request queued
  // before it) and this returns at once; its answer, whatever its code, is dropped. Unlike a waiting Do, it
  // does not keep the reader reading into a full push queue. ErrConnectionClosed once the connection ended.
  base::Error Post(const wire::Request& req);
  // The oldest queued push, waiting for one; after the connection ended, the pushes it received and then
  // ErrConnectionClosed. One consumer at a time. Taking a push makes room for the reader when it was full.
  base::Result<wire::Push> NextPush(const base::Context& ctx);
  // How many pushes, and how many of their encoded bytes, wait to be taken now (for tests and diagnostics).
  size_t QueuedPushes() const;
  size_t QueuedPushBytes() const;
  // Ready once the reader has ended.
  const base::Waitable& Done() const;
  // Closes the connection at once, without a closing handshake. May be called any number of times.
  void Close();
  // 32 bytes of keying material exported from the TLS session ("EXPORTER-Channel-Binding", no context).
  const std::array<uint8_t, 32>& Binding() const;
  // The certificates the server presented, leaf first, in DER.
  const std::vector<base::Bytes>& PeerCertificates() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A connected, unauthenticated connection whose reader runs. The context bounds the TCP connection (direct or
// through the proxy), the TLS handshake and the WebSocket upgrade; nothing else limits them.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address, const DialOptions& opts);

// SHA-256 of a certificate's DER bytes, as 64 lower-case hex digits.
std::string certSHA256(std::span<const uint8_t> der);

}  // namespace quorl::transport
