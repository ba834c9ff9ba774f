#pragma once
// A thin WebRTC peer connection for one bundled audio transport: ICE over UDP and TCP (libnice, consent freshness
// on), DTLS-SRTP (OpenSSL, fingerprint checked against the remote description) and SRTP (libsrtp2). The first
// Create of the process opens libnice and libsrtp2 (media_libs.h); when they cannot be, every Create answers
// that error (ErrMediaLibrary).
//
// Threads: every peer connection runs one GLib main-context thread for ICE, DTLS and SRTP unprotect; state and
// packet callbacks run on it and must never block. Remote RTP is handed out per SSRC as a Track whose packets a
// thread of the owner's reads, so a slow reader never stalls the connection's I/O. Every call returns once the
// connection is closed, also one that raced the Close: nothing waits on a loop thread that has stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/call/rtc/rtp.h"

namespace quorl::rtc {

inline constexpr base::Sentinel ErrClosed{"rtc: peer connection closed"};
inline constexpr base::Sentinel ErrNotConnected{"rtc: not connected"};
inline constexpr base::Sentinel ErrNegotiated{"rtc: already negotiated"};

enum class State { New, Connected, Failed };

struct Settings {
  bool udp = true;
  bool tcp = true;
  bool ipv4 = true;
  bool ipv6 = true;
  bool loopbackOnly = false;  // local candidates on loopback addresses only
  // Off: the local description offers active TCP candidates only, so every TCP connection is one this side
  // opens (through a proxy's relays, where all traffic must go through the proxy).
  bool tcpPassive = true;
  // At most this many remote SSRCs get a Track at a time (0: no limit); packets of further SSRCs are dropped
  // until a track ends.
  size_t maxTracks = 0;
  // A track that receives nothing for this long ends (0: never), so that a sender's later packets open a new
  // one and departed senders stop counting against maxTracks.
  std::chrono::milliseconds trackIdle{0};
  // The clock tracks' silence is measured against.
  std::shared_ptr<base::Clock> clock = base::Clock::real();
};

// The remote packets of one SSRC, in arrival order.
class Track {
 public:
  explicit Track(uint32_t ssrc) : ssrc_(ssrc), q_(512) {}
  uint32_t ssrc() const { return ssrc_; }
  // The next RTP packet (header included); nullopt once the track has ended or `stop` is ready.
  std::optional<base::Bytes> Read(const base::Waitable* stop = nullptr) { return q_.pop(stop); }

 private:
  friend class PeerConnection;
  uint32_t ssrc_;
  base::Queue<base::Bytes> q_;
};

struct Callbacks {
  std::function<void(State)> onState;                   // Connected once, Failed at most once
  std::function<void(std::shared_ptr<Track>)> onTrack;  // a new remote SSRC
  std::function<void(uint32_t ssrc)> onTrackRefused;    // a packet of a new SSRC beyond Settings::maxTracks
  // When set, remote RTP goes here (on the connection's thread) instead of into tracks.
  std::function<void(std::span<const uint8_t>)> onRtp;
};

class PeerConnection {
 public:
  static base::Result<std::shared_ptr<PeerConnection>> Create(Settings settings, Callbacks cb);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Answering side: applies the offer, gathers every candidate and returns the complete answer.
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view offer);
  // Offering side: gathers every candidate and returns the complete offer; then SetAnswer.
  base::Result<std::string> Offer(const base::Context& ctx);
  base::Error SetAnswer(std::string_view answer);

  // Sends one RTP packet with our SSRC and the given fields.
  base::Error WriteRtp(uint8_t payloadType, uint16_t seq, uint32_t ts, std::span<const uint8_t> payload);
  // Sends one whole RTP packet as given (its SSRC included), protected for this connection.
  base::Error SendRtp(std::span<const uint8_t> packet);

  uint32_t ssrc() const { return ssrc_; }
  State state() const { return state_.load(); }
  // The CPU time the connection's own thread has used so far, in seconds (0 once it ended): for benchmarks
  // that tell one side's cost from another's in one process.
  double ThreadCPUSeconds() const;
  // Stops all I/O; tracks end. Safe to call more than once and from any thread.
  void Close();

  struct Impl;

 private:
  PeerConnection() = default;
  std::unique_ptr<Impl> impl_;
  uint32_t ssrc_ = 0;
  std::atomic<State> state_{State::New};
};

}  // namespace quorl::rtc
