#include "testserver/sfu.h"

#include <algorithm>
#include <chrono>

#include "core/base/bigendian.h"
#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "core/cryptox/cryptox.h"
#include "testserver/hub.h"

namespace quorl::testserver {

using namespace std::chrono_literals;

namespace {

constexpr auto kGatherLimit = 5s;
constexpr size_t kMaxProbesPerConnection = 4;

rtc::Settings settingsOf(CandidateSet set) {
  rtc::Settings s;
  s.udp = set.udp && !set.udpBlocked;
  s.tcp = set.tcp;
  s.ipv6 = false;
  s.loopbackOnly = true;  // the stand-in serves loopback clients only
  return s;
}

// Keeps only the candidate lines the set allows. With UDP blocked, one UDP candidate that leads nowhere (the
// discard port, with nothing gathered behind it) stands for the unreachable ones.
std::string filterCandidates(const std::string& sdp, CandidateSet set) {
  std::string out;
  bool blockedAdded = !set.udpBlocked;
  for (const rtc::SdpLine& line : rtc::SplitLines(sdp)) {
    if (line.text.starts_with("a=candidate:")) {
      if (!blockedAdded) {
        out += "a=candidate:9 1 UDP 2130706431 127.0.0.1 9 typ host\r\n";
        blockedAdded = true;
      }
      bool tcp = line.text.find(" tcp ") != std::string_view::npos || line.text.find(" TCP ") != std::string_view::npos;
      if (tcp ? !set.tcp : !set.udp) continue;
    }
    out.append(line.text).append(line.ending);
  }
  return out;
}

}  // namespace

struct Sfu::Leg {
  std::string callId;
  Device device;
  uint32_t index = 0;
  bool listed = false;  // answered: in the room's participant list
  std::atomic<bool> connected{false};
  uint32_t downSsrc = 0;  // the SSRC receivers see for this sender
  uint16_t downSeq = 0;   // continuous per downstream SSRC; touched only on this leg's connection thread
  std::shared_ptr<rtc::PeerConnection> pc;
};

struct Sfu::Room {
  std::string id;
  std::set<std::string> allowed;
  std::map<uint32_t, std::shared_ptr<Leg>> legs;  // by index
  uint64_t version = 0;

  std::shared_ptr<Leg> legOf(const Device& d) const {
    for (auto& [_, l] : legs)
      if (l->device == d) return l;
    return nullptr;
  }
};

struct Sfu::Probe_ {
  uint64_t owner = 0;
  std::shared_ptr<rtc::PeerConnection> pc;
};

Sfu::Sfu(Options options) : opts_(std::move(options)) {
  failedThread_ = std::thread([this] {
    while (auto f = failed_.pop()) {
      std::function<void(const std::string&, const Device&)> fn;
      {
        std::lock_guard lk(mu_);
        fn = onFailed_;
      }
      if (fn) fn(f->callId, f->device);
    }
  });
}

Sfu::~Sfu() {
  failed_.close();
  failedThread_.join();
  std::vector<std::shared_ptr<Leg>> legs;
  std::vector<std::unique_ptr<Probe_>> probes;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, r] : rooms_)
      for (auto& [__, l] : r->legs) legs.push_back(l);
    rooms_.clear();
    for (auto& [_, p] : probes_) probes.push_back(std::move(p));
    probes_.clear();
  }
  close(legs);
  for (auto& p : probes) p->pc->Close();
}

void Sfu::onLegFailed(std::function<void(const std::string&, const Device&)> fn) {
  std::lock_guard lk(mu_);
  onFailed_ = std::move(fn);
}

void Sfu::close(std::vector<std::shared_ptr<Leg>>& legs) {
  for (auto& l : legs)
    if (l->pc) l->pc->Close();
  legs.clear();
}

Sfu::Outcome Sfu::Register(const Device& from, const wire::CallRegister& req, const GroupMembers& groups) {
  Outcome out;
  if (req.call_id().empty() || req.call_id().size() > 128) {
    out.response = errorResponse(wire::ERR_BAD_REQUEST, "bad call id");
    return out;
  }
  auto room = std::make_unique<Room>();
  room->id = req.call_id();
  if (req.kind() == wire::CALL_DIRECT) {
    if (req.peers_size() != 1 || req.peers(0) == from.username) {
      out.response = errorResponse(wire::ERR_BAD_REQUEST, "a direct call names one other peer");
      return out;
    }
    room->allowed = {from.username, req.peers(0)};
  } else if (req.kind() == wire::CALL_GROUP) {
    auto members = groups(req.group_id());
    if (!members || std::find(members->begin(), members->end(), from.username) == members->end()) {
      out.response = errorResponse(wire::ERR_NOT_GROUP_MEMBER, "not a member of the group");
      return out;
    }
    room->allowed.insert(members->begin(), members->end());
  } else {
    out.response = errorResponse(wire::ERR_BAD_REQUEST, "unknown call kind");
    return out;
  }
  std::lock_guard lk(mu_);
  if (rooms_.count(req.call_id())) {
    out.response = errorResponse(wire::ERR_BAD_REQUEST, "call id in use");
    return out;
  }
  rooms_[req.call_id()] = std::move(room);
  return out;
}

Sfu::Outcome Sfu::Join(const Device& from, const wire::CallJoin& req) {
  Outcome out;
  std::vector<std::shared_ptr<Leg>> closing;
  CandidateSet cands;
  auto leg = std::make_shared<Leg>();
  {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(req.call_id());
    if (it == rooms_.end() || !it->second->allowed.count(from.username)) {
      out.response = errorResponse(wire::ERR_NOT_FOUND, "no such call");
      return out;
    }
    Room& room = *it->second;
    for (auto& [_, l] : room.legs)
      if (l->device.username == from.username && l->device.deviceId != from.deviceId) {
        out.response = errorResponse(wire::ERR_BAD_REQUEST, "already in the call on another device");
        return out;
      }
    // The same device joining again replaces its earlier leg.
    if (room.legOf(from)) out.pushes = removeLocked(room.id, from, closing, /*keepRoom=*/true);
    uint32_t index = 0;
    const uint32_t size = std::min(opts_.roomSize, kMaxCallParticipants);
    while (index < size && room.legs.count(index)) ++index;
    if (index == size) {
      out.response = errorResponse(wire::ERR_CALL_FULL, "call is full");
      return out;
    }
    leg->callId = room.id;
    leg->device = from;
    leg->index = index;
    leg->downSsrc = nextSsrc_++;
    leg->downSeq = uint16_t(leg->downSsrc * 2654435761u >> 16);
    room.legs[index] = leg;
    cands = opts_.calls;
    if (emptyOffers_ > 0) {
      --emptyOffers_;
      out.response.mutable_sfu_offer()->set_call_id(room.id);
      close(closing);
      return out;
    }
  }
  close(closing);

  std::weak_ptr<Leg> weak = leg;
  rtc::Callbacks cb;
  cb.onState = [this, weak](rtc::State st) {
    auto l = weak.lock();
    if (!l) return;
    if (st == rtc::State::Connected) l->connected = true;
    if (st == rtc::State::Failed) {
      l->connected = false;
      failed_.tryPush(FailedLeg{l->callId, l->device});
    }
  };
  cb.onRtp = [this, weak](std::span<const uint8_t> pkt) {
    if (auto l = weak.lock()) forward(l, pkt);
  };
  auto pc = rtc::PeerConnection::Create(settingsOf(cands), std::move(cb));
  std::string offer;
  if (pc) {
    leg->pc = *pc;
    auto o = leg->pc->Offer(base::Context::background().withTimeout(kGatherLimit));
    if (o)
      offer = filterCandidates(*o, cands);
    else
      opts_.log.warn("sfu: offer failed", {{"err", o.error()}});
  } else {
    opts_.log.warn("sfu: peer connection failed", {{"err", pc.error()}});
  }
  if (offer.empty()) {
    std::lock_guard lk(mu_);
    removeLocked(leg->callId, from, closing);
    out.response = errorResponse(wire::ERR_INTERNAL, "no media offer");
  } else {
    out.response.mutable_sfu_offer()->set_call_id(leg->callId);
    out.response.mutable_sfu_offer()->set_sdp(offer);
  }
  close(closing);
  return out;
}

Sfu::Outcome Sfu::Answer(const Device& from, const wire::SfuAnswer& req) {
  Outcome out;
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(req.call_id());
    if (it != rooms_.end()) leg = it->second->legOf(from);
  }
  if (!leg || !leg->pc) {
    out.response = errorResponse(wire::ERR_NOT_FOUND, "not joined");
    return out;
  }
  if (auto err = leg->pc->SetAnswer(req.sdp())) {
    out.response = errorResponse(wire::ERR_BAD_REQUEST, "answer refused: " + err.text());
    return out;
  }
  std::lock_guard lk(mu_);
  auto it = rooms_.find(req.call_id());
  if (it == rooms_.end() || it->second->legOf(from) != leg) {
    out.response = errorResponse(wire::ERR_NOT_FOUND, "not joined");
    return out;
  }
  leg->listed = true;
  out.pushes = roomChanged(*it->second);
  return out;
}

Sfu::Outcome Sfu::Leave(const Device& from, const wire::CallLeave& req) {
  Outcome out;
  std::vector<std::shared_ptr<Leg>> closing;
  {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(req.call_id());
    if (it == rooms_.end() || !it->second->legOf(from)) {
      out.response = errorResponse(wire::ERR_NOT_FOUND, "not in the call");
      return out;
    }
    out.pushes = removeLocked(req.call_id(), from, closing);
  }
  close(closing);
  return out;
}

std::vector<Sfu::Delivery> Sfu::Gone(const Device& device) {
  std::vector<Delivery> out;
  std::vector<std::shared_ptr<Leg>> closing;
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (auto& [id, r] : rooms_)
      if (r->legOf(device)) ids.push_back(id);
    for (auto& id : ids) {
      auto d = removeLocked(id, device, closing);
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  close(closing);
  return out;
}

std::vector<Sfu::Delivery> Sfu::Remove(const std::string& callId, const Device& device) {
  std::vector<Delivery> out;
  std::vector<std::shared_ptr<Leg>> closing;
  {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(callId);
    if (it != rooms_.end() && it->second->legOf(device)) out = removeLocked(callId, device, closing);
  }
  close(closing);
  return out;
}

std::vector<Sfu::Delivery> Sfu::removeLocked(const std::string& callId, const Device& device,
                                             std::vector<std::shared_ptr<Leg>>& closing, bool keepRoom) {
  std::vector<Delivery> out;
  auto it = rooms_.find(callId);
  if (it == rooms_.end()) return out;
  Room& room = *it->second;
  auto leg = room.legOf(device);
  if (!leg) return out;
  room.legs.erase(leg->index);
  closing.push_back(leg);
  if (leg->listed) {
    out = roomChanged(room);
    // The leaving device learns it is out, too.
    wire::Push p = out.empty() ? wire::Push() : out.front().push;
    if (out.empty()) {
      auto* rc = p.mutable_call_room_changed();
      rc->set_call_id(room.id);
      rc->set_version(room.version);
    }
    out.push_back({device, p});
  }
  if (room.legs.empty() && !keepRoom) rooms_.erase(it);
  return out;
}

// Every join and leave is its own push with its own version, sent to every listed device.
std::vector<Sfu::Delivery> Sfu::roomChanged(Room& room) {
  wire::Push p;
  auto* rc = p.mutable_call_room_changed();
  rc->set_call_id(room.id);
  rc->set_version(++room.version);
  for (auto& [index, l] : room.legs) {
    if (!l->listed) continue;
    auto* part = rc->add_participants();
    part->set_username(l->device.username);
    part->set_device_id(l->device.deviceId);
    part->set_index(index);
  }
  std::vector<Delivery> out;
  for (auto& [_, l] : room.legs)
    if (l->listed) out.push_back({l->device, p});
  return out;
}

void Sfu::forward(const std::shared_ptr<Leg>& from, std::span<const uint8_t> packet) {
  auto h = rtc::ParseRtp(packet);
  if (!h) return;
  std::vector<std::shared_ptr<Leg>> targets;
  {
    std::lock_guard lk(mu_);
    if (!from->listed) return;
    auto it = rooms_.find(from->callId);
    if (it == rooms_.end()) return;
    for (auto& [_, l] : it->second->legs)
      if (l != from && l->listed && l->connected) targets.push_back(l);
  }
  // One downstream stream per sender: its own SSRC and an unbroken sequence, whatever the sender did.
  uint8_t buf[1500];
  if (packet.size() > sizeof buf) return;
  std::copy(packet.begin(), packet.end(), buf);
  uint16_t seq = ++from->downSeq;
  base::putBigEndian16(buf + 2, seq);
  base::putBigEndian32(buf + 8, from->downSsrc);
  for (auto& t : targets)
    if (!t->pc->SendRtp(std::span<const uint8_t>(buf, packet.size()))) ++forwarded_;
}

wire::Response Sfu::Probe(uint64_t owner) {
  CandidateSet cands;
  {
    std::lock_guard lk(mu_);
    cands = opts_.probes;
    size_t n = 0;
    for (auto& [_, p] : probes_) n += p->owner == owner;
    if (n >= kMaxProbesPerConnection) return errorResponse(wire::ERR_RATE_LIMITED, "too many probes");
  }
  const std::string id = base::hexEncode(cryptox::Random(16));
  auto probe = std::make_unique<Probe_>();
  probe->owner = owner;
  // Gathering needs at least one transport; with none offered the offer simply lists no candidate.
  CandidateSet gather = cands.udp || cands.tcp ? cands : CandidateSet{true, false};
  auto pc = rtc::PeerConnection::Create(settingsOf(gather), {});
  if (!pc) return errorResponse(wire::ERR_INTERNAL, "no media probe");
  probe->pc = *pc;
  auto offer = probe->pc->Offer(base::Context::background().withTimeout(kGatherLimit));
  if (!offer) {
    probe->pc->Close();
    return errorResponse(wire::ERR_INTERNAL, "no media probe");
  }
  wire::Response r;
  r.mutable_media_probe_offer()->set_probe_id(id);
  r.mutable_media_probe_offer()->set_sdp(filterCandidates(*offer, cands));
  std::lock_guard lk(mu_);
  probes_[id] = std::move(probe);
  return r;
}

wire::Response Sfu::ProbeAnswer(uint64_t owner, const wire::MediaProbeAnswer& req) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    auto it = probes_.find(req.probe_id());
    if (it == probes_.end() || it->second->owner != owner) return errorResponse(wire::ERR_NOT_FOUND, "unknown probe");
    pc = it->second->pc;
  }
  if (auto err = pc->SetAnswer(req.sdp())) return errorResponse(wire::ERR_BAD_REQUEST, "answer refused: " + err.text());
  return wire::Response();
}

void Sfu::DropProbes(uint64_t owner) {
  std::vector<std::unique_ptr<Probe_>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (it->second->owner == owner) {
        gone.push_back(std::move(it->second));
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : gone) p->pc->Close();
}

void Sfu::setCallCandidates(CandidateSet set) {
  std::lock_guard lk(mu_);
  opts_.calls = set;
}

void Sfu::setProbeCandidates(CandidateSet set) {
  std::lock_guard lk(mu_);
  opts_.probes = set;
}

bool Sfu::probesOffered() const {
  std::lock_guard lk(mu_);
  return opts_.probes.udp || opts_.probes.tcp;
}

void Sfu::emptyOffers(int count) {
  std::lock_guard lk(mu_);
  emptyOffers_ = count;
}

bool Sfu::killLeg(const std::string& callId, const Device& device) {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(callId);
    if (it != rooms_.end()) leg = it->second->legOf(device);
  }
  if (!leg || !leg->pc) return false;
  leg->connected = false;
  leg->pc->Close();
  return true;
}

size_t Sfu::connectedLegs(const std::string& callId) const {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(callId);
  if (it == rooms_.end()) return 0;
  size_t n = 0;
  for (auto& [_, l] : it->second->legs) n += l->connected;
  return n;
}

std::vector<std::string> Sfu::rooms() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [id, _] : rooms_) out.push_back(id);
  return out;
}

}  // namespace quorl::testserver
