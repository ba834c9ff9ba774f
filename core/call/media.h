#pragma once
// The media side of one call on this device: one WebRTC connection to the forwarding unit, one Opus track out,
// every remote participant's frames in. It owns the call's key ring, the mixer, the encoder and the echo
// canceller, and in proxy mode the relays that carry ICE-TCP through the SOCKS5 proxy. The device always
// answers; the forwarding unit offers.
//
// Threads: the owner's (construction, keys, room changes, Close), the negotiation's (Answer), one send thread,
// one receive thread per remote track (never the connection's own thread: a slow decode must not stall its
// I/O; at most kMaxRemoteStreams at a time), and the host's capture and playout threads (Push, Pull) through the
// audio port. Close ends an Answer that is under way with ErrMediaClosed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/thread_annotations.h"
#include "core/call/audio/codec.h"
#include "core/call/audio/echo.h"
#include "core/call/audio/mixer.h"
#include "core/call/audio/port.h"
#include "core/call/keyring.h"
#include "core/call/relay.h"
#include "core/netx/proxy.h"

namespace quorl::rtc {
class PeerConnection;
class Track;
}  // namespace quorl::rtc

namespace quorl::call {

inline constexpr base::Sentinel ErrMediaNegotiated{"call: media already negotiated"};
inline constexpr base::Sentinel ErrMediaClosed{"call: media closed"};

inline constexpr size_t kMaxBufferedSamples = 9600;  // 200 ms of capture or echo reference
// Remote streams taken at a time: one per other participant of the largest room the forwarding unit holds
// (media indexes 0..255). Further SSRCs are refused, so that a peer cannot make a receive thread per SSRC.
inline constexpr size_t kMaxRemoteStreams = 255;
// A remote stream silent this long ends (a keyed sender sends at least once a second): a departed sender stops
// counting against the cap, and a sender heard again gets a new stream.
inline constexpr std::chrono::seconds kRemoteStreamIdle{10};
inline constexpr std::chrono::seconds kDefaultRatchetInterval{60};

struct MediaConfig {
  std::chrono::milliseconds RatchetInterval{0};  // 0 or negative: 60 s
  std::function<void()> OnFailed;                // at most once, when the connection fails
  std::optional<base::Logger> Logger;
  std::optional<netx::Proxy> Proxy;    // enabled: proxy mode
  std::shared_ptr<base::Clock> Clock;  // absent: the real one
};

struct PeerStat {
  uint16_t Generation = 0;
  uint64_t Decoded = 0;
  uint64_t Failed = 0;
};

struct MediaStats {
  uint8_t Index = 0;
  uint16_t SendGeneration = 0;
  bool HasSendKey = false;
  std::map<uint8_t, PeerStat> Peers;
};

class Media : public audio::Endpoint, public std::enable_shared_from_this<Media> {
 public:
  ~Media() override;
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // The complete answer to the forwarding unit's offer. Allowed once.
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view offer);
  // Sets the own index and makes a new send key; the caller distributes the key and then drops it.
  base::Result<SendKey> Rotate(uint8_t index);
  base::Error InstallKey(uint8_t index, uint16_t generation, ByteView key);
  std::pair<uint16_t, bool> SendGeneration() const { return keys_.SendGeneration(); }
  void RemovePeer(uint8_t index);
  MediaStats Stats() const;
  void SetMuted(bool muted) { muted_.store(muted); }

  void Push(std::span<const int16_t> samples) override;
  size_t Pull(std::span<int16_t> out) override;

  // Ends everything; later calls return at once.
  void Close();

 private:
  friend struct MediaAccess;
  struct peerRecv {
    std::optional<audio::Decoder> dec;
    ReplayWindow win;
    PeerStat stat;
  };

  explicit Media(std::shared_ptr<base::Clock> clock) : clock_(clock), keys_(std::move(clock)) {}
  void sendLoop();
  void sendFrame(std::span<const int16_t> frame);
  void writeFrame(std::span<const int16_t> pcm);
  void takeRef();
  void receiveLoop(std::shared_ptr<rtc::Track> track, std::shared_ptr<std::atomic<bool>> ended);
  void receive(std::span<const uint8_t> payload, std::vector<int16_t>& buf);
  void onTrack(std::shared_ptr<rtc::Track> track);
  void onTrackRefused(uint32_t ssrc);
  void failed();

  MediaConfig cfg_;
  base::Logger log_;
  bool proxyMode_ = false;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<base::Clock> clock_;
  KeyRing keys_;
  audio::Mixer mixer_;
  std::atomic<bool> muted_{false};

  base::Mutex inMu_;
  std::vector<int16_t> inBuf_ GUARDED_BY(inMu_);
  base::Signal inSig_;

  base::Mutex outMu_;
  bool track_ GUARDED_BY(outMu_) = false;  // answered and gathered: frames may be written
  std::vector<int16_t> frame_ GUARDED_BY(outMu_) = std::vector<int16_t>(audio::kFrameSamples);
  size_t playOff_ GUARDED_BY(outMu_) = audio::kFrameSamples;  // start of the unplayed rest of frame_

  base::Mutex refMu_ ACQUIRED_AFTER(outMu_);
  std::vector<int16_t> ref_ GUARDED_BY(refMu_);

  // The send thread's own.
  std::optional<audio::Encoder> enc_;
  std::unique_ptr<audio::EchoCanceller> aec_;
  audio::Framer framer_;
  std::vector<int16_t> work_;
  std::vector<int16_t> clean_ = std::vector<int16_t>(audio::kFrameSamples);
  std::vector<int16_t> refBuf_ = std::vector<int16_t>(audio::kFrameSamples);
  const std::vector<int16_t> silence_ = std::vector<int16_t>(audio::kFrameSamples);
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
  bool sentSinceTick_ = false;

  mutable base::Mutex statMu_;
  std::map<uint8_t, peerRecv> peers_ GUARDED_BY(statMu_);

  std::atomic<bool> answered_{false};
  std::once_flag closeOnce_;
  std::atomic<bool> failOnce_{false};
  base::DoneSignal done_;
  std::unique_ptr<relaySet> relays_;
  std::thread sendThread_;
  struct recvThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set as its loop returns: joined by the next onTrack
  };
  base::Mutex recvMu_;
  std::vector<recvThread> recvThreads_ GUARDED_BY(recvMu_);
  std::atomic<bool> refusedLogged_{false};
};

base::Result<std::shared_ptr<Media>> NewMedia(MediaConfig config);

}  // namespace quorl::call
