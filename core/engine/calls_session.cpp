// The pure parts of the calls layer: a call's session record and its room rules, call ids, and the real media
// session behind the media seam.

#include <algorithm>
#include <cctype>

#include "core/engine/calls.h"

namespace quorl::engine {

CallSession CallSession::New(std::string id, std::string convId, bool group, std::string caller,
                             std::string callerDevice, bool outgoing, api::v1::CallState state) {
  CallSession s;
  s.ID = std::move(id);
  s.ConvID = std::move(convId);
  s.Group = group;
  s.Caller = std::move(caller);
  s.CallerDevice = std::move(callerDevice);
  s.Outgoing = outgoing;
  s.State = state;
  return s;
}

bool CallSession::AcceptVersion(uint64_t version) {
  if (version == 0) return true;
  if (version <= RoomVersion) return false;
  RoomVersion = version;
  return true;
}

RoomChange CallSession::ApplyRoom(const std::vector<Participant>& kept, std::string_view ownUser,
                                  std::string_view ownDevice) {
  RoomChange ch;
  std::vector<Participant> remote;
  int index = MyIndex;
  for (const auto& p : kept) {
    if (p.User == ownUser && p.Device == ownDevice) {
      ch.present = true;
      index = p.Index;
    } else {
      remote.push_back(p);
    }
  }
  for (const auto& old : Parts) {
    if (std::find(remote.begin(), remote.end(), old) == remote.end()) ch.gone.push_back(old);
  }
  ch.partsChanged = remote != Parts;
  Parts = std::move(remote);
  if (!Parts.empty()) HadRemote = true;
  if (!ch.present) return ch;
  ch.indexChanged = index != MyIndex;
  MyIndex = index;
  if (Joined && !Ended()) {
    auto target = Parts.empty() ? api::v1::CALL_CONNECTING : api::v1::CALL_ACTIVE;
    if (State != target) {
      State = target;
      ch.stateChanged = true;
    }
  }
  return ch;
}

const Participant* CallSession::participant(std::string_view user, std::string_view device) const {
  for (const auto& p : Parts) {
    if (p.User == user && p.Device == device) return &p;
  }
  return nullptr;
}

api::v1::CallInfo CallSession::Info() const {
  api::v1::CallInfo i;
  i.set_call_id(ID);
  i.set_conv_id(ConvID);
  i.set_group(Group);
  i.set_caller(Caller);
  i.set_state(State);
  for (const auto& p : Parts) i.add_participants(p.User);
  i.set_muted(Muted);
  return i;
}

std::pair<std::vector<Participant>, std::vector<Participant>> FilterRoom(
    const std::vector<Participant>& parts, std::string_view ownUser, std::string_view ownDevice,
    const std::function<bool(const std::string&)>& allowed) {
  std::vector<Participant> kept, rejected;
  for (const auto& p : parts) {
    if (p.User == ownUser) {
      (p.Device == ownDevice ? kept : rejected).push_back(p);
    } else {
      (allowed(p.User) ? kept : rejected).push_back(p);
    }
  }
  return {std::move(kept), std::move(rejected)};
}

namespace {

bool hexRun(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

bool parseUUID(std::string_view t) {
  if (t.size() == 32) return hexRun(t);
  constexpr std::string_view urn = "urn:uuid:";
  if (t.size() == 45 && std::equal(urn.begin(), urn.end(), t.begin(),
                                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    t.remove_prefix(urn.size());
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  }
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string uuidV4(std::span<const uint8_t, 16> r) {
  uint8_t b[16];
  std::copy(r.begin(), r.end(), b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace {

// The media session of core/call as the calls layer sees it.
class RealMedia : public CallMedia {
 public:
  explicit RealMedia(std::shared_ptr<call::Media> m) : m_(std::move(m)) {}
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view offer) override {
    return m_->Answer(ctx, offer);
  }
  base::Result<call::SendKey> Rotate(uint8_t index) override { return m_->Rotate(index); }
  base::Error InstallKey(uint8_t index, uint16_t generation, std::span<const uint8_t> key) override {
    return m_->InstallKey(index, generation, key);
  }
  std::pair<uint16_t, bool> SendGeneration() const override { return m_->SendGeneration(); }
  void RemovePeer(uint8_t index) override { m_->RemovePeer(index); }
  call::MediaStats Stats() const override { return m_->Stats(); }
  void SetMuted(bool muted) override { m_->SetMuted(muted); }
  void Close() override { m_->Close(); }
  std::shared_ptr<audio::Endpoint> endpoint() override { return m_; }

 private:
  std::shared_ptr<call::Media> m_;
};

}  // namespace

MediaFactory realMedia(std::function<base::Result<std::shared_ptr<call::Media>>(call::MediaConfig)> make) {
  if (!make) make = [](call::MediaConfig cfg) { return call::NewMedia(std::move(cfg)); };
  return [make = std::move(make)](call::MediaConfig cfg) -> base::Result<std::shared_ptr<CallMedia>> {
    auto m = make(std::move(cfg));
    if (!m) return m.error();
    return std::shared_ptr<CallMedia>(std::make_shared<RealMedia>(std::move(*m)));
  };
}

}  // namespace quorl::engine
