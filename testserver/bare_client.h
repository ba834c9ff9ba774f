#pragma once
// A bare WebRTC client of the forwarding unit, for tests and benchmarks: UDP on loopback, no media session.

#include <chrono>
#include <memory>
#include <string>

#include "core/base/testing/test_limit.h"
#include "core/call/rtc/peer.h"
#include "testserver/sfu.h"

namespace quorl::testserver {

// Joins `callId` as `device` and answers the unit's offer; the connection (still connecting), or null when a
// step fails. `cb` sees the connection's states and every packet forwarded to it.
inline std::shared_ptr<rtc::PeerConnection> joinBare(Sfu& sfu, const std::string& callId, const SfuDevice& device,
                                                     rtc::Callbacks cb) {
  rtc::Settings s;
  s.tcp = false;
  s.ipv6 = false;
  s.loopbackOnly = true;
  auto pc = rtc::PeerConnection::Create(s, std::move(cb));
  if (!pc) return nullptr;
  wire::CallJoin join;
  join.set_call_id(callId);
  auto offer = sfu.Join(device, join);
  auto answer = (*pc)->Answer(base::Context::background().withTimeout(base::testing::patient(std::chrono::seconds(5))),
                              offer.response.sfu_offer().sdp());
  wire::SfuAnswer reply;
  reply.set_call_id(callId);
  if (answer) reply.set_sdp(*answer);
  if (!answer || sfu.Answer(device, reply).response.error() != wire::ERR_OK) {
    (*pc)->Close();
    return nullptr;
  }
  return *pc;
}

}  // namespace quorl::testserver
