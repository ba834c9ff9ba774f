#pragma once
// How call media reaches the forwarding unit when a SOCKS5 proxy is in use, and the media probe.
//
// In proxy mode every passive ICE-TCP candidate of the unit's offer is replaced by a loopback address; one relay
// behind it carries the single TCP connection the WebRTC layer opens there through the proxy to the real
// candidate. The probe answers a probe offer on a throw-away connection to learn whether UDP or TCP media works.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/thread_annotations.h"
#include "core/netx/proxy.h"

namespace quorl::call {

inline constexpr base::Sentinel ErrProxyNeedsICETCP{"call: proxy mode needs ICE-TCP on the SFU"};
inline constexpr base::Sentinel ErrMediaPortNotOffered{"call: media port not offered by server"};
inline constexpr base::Sentinel ErrMediaPortTimeout{"call: media port not reachable (ICE/DTLS timeout)"};
inline constexpr base::Sentinel ErrMediaPortFailed{"call: media port not reachable (ICE/DTLS failed)"};
inline constexpr base::Sentinel ErrProxyNoUDP{"call: SOCKS5 proxy does not relay UDP"};

enum class MediaTransport { UDP, TCP };

struct Rewritten {
  std::string offer;
  int count = 0;
};
// Each relayed candidate costs a listener and a thread; a unit offers one or two, so more are never relayed.
inline constexpr int kMaxRelayedCandidates = 4;

// Replaces the first kMaxRelayedCandidates passive TCP candidates by 127.0.0.1 and the local port
// `open(address, port)` returns, and drops every other candidate line. Other lines are kept as they are.
base::Result<Rewritten> rewriteTCPCandidates(
    std::string_view offer, const std::function<base::Result<uint16_t>(const std::string&, uint16_t)>& open);

struct Filtered {
  std::string offer;
  std::string endpoints;  // "address:port, ..." each once, in order
  int count = 0;
};
// Keeps the candidates of one transport (UDP ones, or passive TCP ones).
Filtered filterProbeCandidates(std::string_view offer, MediaTransport transport);

// Local relays through the proxy; each relay serves one connection. Threads of its own; Close ends them all.
class relaySet {
 public:
  relaySet(netx::Proxy proxy, base::Logger log);
  ~relaySet();
  relaySet(const relaySet&) = delete;
  relaySet& operator=(const relaySet&) = delete;

  // Opens a loopback listener that relays to address:port; returns its port.
  base::Result<uint16_t> add(const std::string& address, uint16_t port);
  void Close();

 private:
  struct Fd;
  std::shared_ptr<Fd> track(int fd);
  void relay(std::shared_ptr<Fd> listener, std::string target);

  netx::Proxy p_;
  base::Logger log_;
  base::Context ctx_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Fd>> fds_ GUARDED_BY(mu_);  // listeners and connections
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

struct ProbeResult {
  std::string endpoints;
  std::chrono::milliseconds setup{0};
};
// Answers a probe offer for one transport and waits (at most 10 s after submitting the answer) until ICE and
// DTLS are done. The endpoints come back with every error after the candidates were read.
base::Result<ProbeResult> ProbeMedia(const base::Context& ctx, std::string_view offer, MediaTransport transport,
                                     const netx::Proxy* proxy, const base::Logger& log,
                                     const std::function<base::Error(const base::Context&, const std::string&)>& submit,
                                     std::string* endpoints = nullptr);

}  // namespace quorl::call
