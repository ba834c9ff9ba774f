#pragma once
// One WebSocket connection to the server over TLS 1.3: requests matched to their responses by id, an
// unbounded queue of pushes, and the channel binding exported from the TLS session. Every member may be called
// from any thread. Each Conn owns one I/O thread, which reads without pause and writes one message at a time.

#include <array>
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

struct DialOptions {
  // PEM text of the trusted root certificates; absent: the system's.
  std::optional<std::string> Roots;
  // A certificate fingerprint (64 lower-case hex digits). When set, it alone decides: chain and host name are
  // not verified, and the leaf certificate must have exactly this fingerprint.
  std::string PinSHA256;
  netx::Proxy Proxy;
  // No verification at all, for reachability tests that send nothing secret.
  bool Insecure = false;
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
  // dropped.
  base::Result<wire::Response> Do(const base::Context& ctx, const wire::Request& req);
  // The oldest queued push, waiting for one; after the connection ended, the pushes it received and then
  // ErrConnectionClosed. One consumer at a time.
  base::Result<wire::Push> NextPush(const base::Context& ctx);
  // Ready once the reader has ended.
  const base::Waitable& Done() const;
  // Closes the connection at once, without a closing handshake. May be called any number of times.
  base::Error Close();
  // 32 bytes of keying material exported from the TLS session ("EXPORTER-Channel-Binding", no context).
  const std::array<uint8_t, 32>& Binding() const;
  // The certificates the server presented, leaf first, in DER.
  const std::vector<base::Bytes>& PeerCertificates() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A connected, unauthenticated connection whose reader runs. The context bounds the TCP connection (direct or
// through the proxy), the TLS handshake and the WebSocket upgrade; nothing else limits them.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address,
                                         const DialOptions& opts);

// SHA-256 of a certificate's DER bytes, as 64 lower-case hex digits.
std::string certSHA256(std::span<const uint8_t> der);

}  // namespace quorl::transport
