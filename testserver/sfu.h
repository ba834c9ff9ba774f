#pragma once
// The media forwarding unit of calls: one room per call, one WebRTC leg per joined device, and forwarding of
// every sender's RTP to every other connected participant. The unit never holds media keys: the frames it
// forwards are encrypted end to end; it only removes and adds the SRTP protection of each leg.
//
// Each leg's packets arrive on that leg's own connection thread. Requests come in under the hub's lock; a leg
// whose connection fails is reported on a thread of the unit's own, so that the owner may take its locks there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/sync.h"
#include "wire/v1/wire.pb.h"

namespace quorl::rtc {
class PeerConnection;
}

namespace quorl::testserver {

namespace wire = quorl::wire::v1;

inline constexpr uint32_t kMaxCallParticipants = 256;

// Which candidates offers carry.
struct CandidateSet {
  bool udp = true;
  bool tcp = true;
  // UDP candidates are offered but lead nowhere, as behind a firewall that drops UDP.
  bool udpBlocked = false;
};

struct SfuDevice {
  std::string username;
  std::string deviceId;
  bool operator==(const SfuDevice& o) const = default;
};

// A room push for one device.
struct SfuDelivery {
  SfuDevice to;
  wire::Push push;
};

class Sfu {
 public:
  using Device = SfuDevice;
  using Delivery = SfuDelivery;
  struct Outcome {
    wire::Response response;
    std::vector<Delivery> pushes;
  };
  // Members of a group, or nothing when there is no such group.
  using GroupMembers = std::function<std::optional<std::vector<std::string>>(const std::string& groupId)>;

  struct Options {
    CandidateSet calls;                        // candidates of call offers
    CandidateSet probes{false, false};         // candidates of probe offers; none by default
    uint32_t roomSize = kMaxCallParticipants;  // media indexes 0 .. roomSize-1; smaller only in tests
    base::Logger log;
  };

  explicit Sfu(Options options);
  ~Sfu();
  Sfu(const Sfu&) = delete;
  Sfu& operator=(const Sfu&) = delete;

  // Called with the leg of a failed connection on the unit's own thread; the owner removes it with `Remove`.
  void onLegFailed(std::function<void(const std::string& callId, const Device& device)> fn);

  Outcome Register(const Device& from, const wire::CallRegister& req, const GroupMembers& groups);
  Outcome Join(const Device& from, const wire::CallJoin& req);
  Outcome Answer(const Device& from, const wire::SfuAnswer& req);
  Outcome Leave(const Device& from, const wire::CallLeave& req);
  // A device's connection ended: it leaves every room.
  std::vector<Delivery> Gone(const Device& device);
  // Removes one leg (a failed connection); pushes as a leave does.
  std::vector<Delivery> Remove(const std::string& callId, const Device& device);

  // Probes: a throw-away offer; the answer completes ICE and DTLS and nothing more. `owner` ties the probe to
  // one connection, whose end discards it.
  wire::Response Probe(uint64_t owner);
  wire::Response ProbeAnswer(uint64_t owner, const wire::MediaProbeAnswer& req);
  void DropProbes(uint64_t owner);

  // ---- test hooks ----
  void setCallCandidates(CandidateSet set);
  void setProbeCandidates(CandidateSet set);
  bool probesOffered() const;
  // Offers of the next joins carry an empty SDP.
  void emptyOffers(int count);
  // Closes one leg's connection at once, as a vanished unit would.
  bool killLeg(const std::string& callId, const Device& device);
  // Packets forwarded so far (one per receiving leg).
  uint64_t forwarded() const { return forwarded_.load(); }
  // Legs of `callId` whose connection the unit's own side has seen complete: only those are forwarded to.
  size_t connectedLegs(const std::string& callId) const;
  std::vector<std::string> rooms() const;

 private:
  struct Leg;
  struct Room;
  struct Probe_;

  std::vector<Delivery> roomChanged(Room& room);
  std::vector<Delivery> removeLocked(const std::string& callId, const Device& device,
                                     std::vector<std::shared_ptr<Leg>>& closing, bool keepRoom = false);
  void forward(const std::shared_ptr<Leg>& from, std::span<const uint8_t> packet);
  static void close(std::vector<std::shared_ptr<Leg>>& legs);

  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Room>> rooms_;
  std::map<std::string, std::unique_ptr<Probe_>> probes_;
  int emptyOffers_ = 0;
  uint32_t nextSsrc_ = 0x51000000;
  std::atomic<uint64_t> forwarded_{0};

  std::function<void(const std::string&, const Device&)> onFailed_;
  struct FailedLeg {
    std::string callId;
    Device device;
  };
  base::Queue<FailedLeg> failed_{256};
  std::thread failedThread_;
};

}  // namespace quorl::testserver
