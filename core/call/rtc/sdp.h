#pragma once
// The small part of SDP that the call media speaks: one bundled transport, audio m-sections, Opus on PT 111.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorl::rtc {

inline constexpr base::Sentinel ErrBadSdp{"rtc: malformed sdp"};

inline constexpr int kOpusPayloadType = 111;
inline constexpr const char* kOpusRtpmap = "opus/48000/2";
inline constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1";

struct MediaSection {
  std::string kind;   // "audio", "video", "application"
  uint16_t port = 0;  // 0: rejected
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction;                // "sendrecv", "recvonly", ... ; empty when absent
  bool opus = false;                    // rtpmap 111 opus/48000/2
  std::vector<std::string> candidates;  // whole "a=candidate:" lines, without line ending
  // Transport attributes given on this m-section (they override the session's).
  std::string ufrag, pwd, fingerprint, setup;
};

struct Description {
  bool iceLite = false;
  std::string ufrag, pwd;
  std::string fingerprint;  // "sha-256" digest as colon-separated upper-case hex
  std::string setup;        // "actpass", "active", "passive"
  std::vector<std::string> bundle;
  std::vector<MediaSection> media;

  // The transport of the bundle: the first accepted m-section's attributes, else the session's.
  const MediaSection* firstAccepted() const;
  std::string transportUfrag() const;
  std::string transportPwd() const;
  std::string transportFingerprint() const;
  std::string transportSetup() const;
  std::vector<std::string> allCandidates() const;
};

base::Result<Description> ParseSdp(std::string_view text);

// One line of a description: its text without the ending, and the ending ("\r\n", "\n" or nothing).
struct SdpLine {
  std::string_view text;
  std::string_view ending;
};
// Splits after every line feed; each line keeps its own ending, so that the lines written back in order give
// the text again.
std::vector<SdpLine> SplitLines(std::string_view text);
// The space- or tab-separated fields of one line.
std::vector<std::string> SplitFields(std::string_view line);
// A decimal port number, 0 to 65535, and nothing else.
std::optional<uint16_t> ParsePort(std::string_view s);

// What one side writes for its part of a session.
struct LocalParams {
  std::string ufrag, pwd;
  std::string fingerprint;  // sha-256, colon-separated upper-case hex
  std::string setup;
  uint32_t ssrc = 0;  // our track's SSRC
  uint64_t sessionId = 0;
  std::vector<std::string> candidates;  // "a=candidate:" lines
};

// The offer of the forwarding side: one sendrecv audio m-section, mid "0".
std::string WriteOffer(const LocalParams& p);

// The answer to `offer`: every offered m-section mirrored with its mid; audio ones offering Opus on PT 111 are
// accepted (the first one carries our track), all others rejected with port 0. Accepted mids form the bundle.
base::Result<std::string> WriteAnswer(const Description& offer, const LocalParams& p);

}  // namespace quorl::rtc
