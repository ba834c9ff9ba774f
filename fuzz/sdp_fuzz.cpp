// Arbitrary text to the SDP reader, as a peer's or the forwarding unit's description would arrive. The lines
// must give the text back; a description that reads must yield an answer that reads again, with one
// m-section for each offered one.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/call/rtc/sdp.h"
#include "fuzz/input.h"

using namespace quorl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sdp = fuzz::text({data, size});

  std::string joined;
  for (const auto& line : rtc::SplitLines(sdp)) {
    joined.append(line.text).append(line.ending);
    for (const auto& field : rtc::SplitFields(line.text)) {
      if (field.empty()) std::abort();
      (void)rtc::ParsePort(field);
    }
  }
  if (joined != sdp) std::abort();

  auto offer = rtc::ParseSdp(sdp);
  if (!offer) return 0;
  (void)offer->transportUfrag();
  (void)offer->transportPwd();
  (void)offer->transportFingerprint();
  (void)offer->transportSetup();
  (void)offer->allCandidates();

  rtc::LocalParams local;
  local.ufrag = "ufrag";
  local.pwd = "a-password-of-22-chars";
  local.fingerprint = "AB:CD";
  local.setup = "active";
  local.ssrc = 1234;
  local.sessionId = 5678;
  local.candidates = {"a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"};
  auto answer = rtc::WriteAnswer(*offer, local);
  if (!answer) return 0;
  auto again = rtc::ParseSdp(*answer);
  if (!again || again->media.size() != offer->media.size()) std::abort();
  return 0;
}
