/*
 * Reads an SDP text into a Description and writes offers and answers from local parameters.
 * ParseSdp walks the lines from SplitLines in order, and the place of an attribute decides its
 * owner: before the first media line it belongs to the session, after that to the latest media
 * section. WriteAnswer takes such a parsed offer and decides section by section what to accept,
 * while WriteOffer needs local parameters only. Both writers share the small helpers that append
 * CRLF-ended lines to one stream, so the order of the helper calls is the order of the lines.
 */
#include "core/call/rtc/sdp.h"

#include <sstream>

namespace quorl::rtc {

// The views point into `text`, which must outlive the result. For example, "a\r\nb" gives {"a",
// "\r\n"} and {"b", ""}; an empty text gives no lines.
std::vector<SdpLine> SplitLines(std::string_view text) {
  std::vector<SdpLine> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view whole = text.substr(pos, end - pos);
    size_t body = whole.size();
    while (body > 0 && (whole[body - 1] == '\n' || whole[body - 1] == '\r')) --body;
    out.push_back({whole.substr(0, body), whole.substr(body)});
    pos = end;
  }
  return out;
}

// Runs of separators count as one and those at either end are dropped, so no field is ever empty.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // At most five digits keep the value at 99999 or below, so the sum cannot overflow before the
  // range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Port 0 marks a rejected section, so its transport attributes are passed over. The pointer refers
// into `media` and is lost when that vector changes.
const MediaSection* Description::firstAccepted() const {
  for (const auto& m : media)
    if (m.port != 0) return &m;
  return nullptr;
}

// The fallback works field by field: a section that has its own ufrag but no fingerprint still
// yields the session's fingerprint.
#define QUORL_TRANSPORT_FIELD(fn, field)                                          \
  std::string Description::fn() const {                                           \
    if (const auto* m = firstAccepted(); m && !m->field.empty()) return m->field; \
    return field;                                                                 \
  }
QUORL_TRANSPORT_FIELD(transportUfrag, ufrag)
QUORL_TRANSPORT_FIELD(transportPwd, pwd)
QUORL_TRANSPORT_FIELD(transportFingerprint, fingerprint)
QUORL_TRANSPORT_FIELD(transportSetup, setup)
#undef QUORL_TRANSPORT_FIELD

std::vector<std::string> Description::allCandidates() const {
  std::vector<std::string> out;
  for (const auto& m : media)
    if (m.port != 0) out.insert(out.end(), m.candidates.begin(), m.candidates.end());
  return out;
}

// Line types other than v, m and a are skipped once their "x=" shape is checked, and so are
// unknown attributes. A malformed line ends the parse with ErrBadSdp.
base::Result<Description> ParseSdp(std::string_view text) {
  Description d;
  bool sawVersion = false;
  for (const SdpLine& l : SplitLines(text)) {
    std::string_view line = l.text;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=')
      return base::errorf("%w: line %q", base::Error(ErrBadSdp), std::string(line));
    if (line[0] == 'v') {
      sawVersion = true;
      continue;
    }
    if (line[0] == 'm') {
      auto f = SplitFields(line.substr(2));
      // Kind, port and protocol are required, while the format list may be empty; WriteAnswer
      // allows for that.
      if (f.size() < 3) return base::errorf("%w: media line %q", base::Error(ErrBadSdp), std::string(line));
      MediaSection m;
      m.kind = f[0];
      std::string_view port = f[1];
      // A media line may give a port count, as in "5000/2"; only the 5000 before the slash is
      // kept.
      if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
      auto mport = ParsePort(port);
      if (!mport) return base::errorf("%w: media port %q", base::Error(ErrBadSdp), f[1]);
      m.port = *mport;
      m.proto = f[2];
      m.formats.assign(f.begin() + 3, f.end());
      d.media.push_back(std::move(m));
      continue;
    }
    if (line[0] != 'a') continue;
    std::string_view a = line.substr(2);
    // Without a colon the whole attribute becomes the name and the value stays empty, as for
    // "ice-lite" or "sendrecv".
    std::string_view name = a.substr(0, a.find(':'));
    std::string_view value = a.size() > name.size() ? a.substr(name.size() + 1) : std::string_view{};
    // Looked up anew for each line, because adding a section can move the vector's elements.
    MediaSection* m = d.media.empty() ? nullptr : &d.media.back();
    // Captures `value` by reference, so the fingerprint branch can replace it with the upper-case
    // form before calling.
    auto set = [&](std::string MediaSection::*mf, std::string Description::*df) {
      if (m)
        m->*mf = std::string(value);
      else
        d.*df = std::string(value);
    };
    if (name == "ice-lite") {
      d.iceLite = true;
    } else if (name == "ice-ufrag") {
      set(&MediaSection::ufrag, &Description::ufrag);
    } else if (name == "ice-pwd") {
      set(&MediaSection::pwd, &Description::pwd);
    } else if (name == "setup") {
      set(&MediaSection::setup, &Description::setup);
    } else if (name == "fingerprint") {
      auto f = SplitFields(value);
      // A fingerprint with another hash or field count is ignored and leaves the stored one as it
      // was.
      if (f.size() == 2 && (f[0] == "sha-256" || f[0] == "SHA-256")) {
        std::string up = f[1];
        for (auto& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
        value = up;
        set(&MediaSection::fingerprint, &Description::fingerprint);
      }
    } else if (name == "group") {
      auto f = SplitFields(value);
      if (!f.empty() && f[0] == "BUNDLE") d.bundle.assign(f.begin() + 1, f.end());
    } else if (m && name == "mid") {
      m->mid = std::string(value);
    } else if (m && (name == "sendrecv" || name == "recvonly" || name == "sendonly" || name == "inactive")) {
      m->direction = std::string(name);
    } else if (m && name == "rtpmap") {
      auto f = SplitFields(value);
      // Opus counts only under payload type 111, since the writers name that number; the codec
      // name is compared without regard to case.
      if (f.size() == 2 && f[0] == std::to_string(kOpusPayloadType)) {
        std::string codec = f[1];
        for (auto& c : codec) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (codec == kOpusRtpmap) m->opus = true;
      }
    } else if (m && name == "candidate") {
      // Keeps the line with its "a=" prefix, the form in which writeCandidates puts lines out.
      m->candidates.emplace_back(line);
    }
  }
  if (!sawVersion) return base::errorf("%w: no version line", base::Error(ErrBadSdp));
  return d;
}

namespace {

void writeSessionHead(std::ostringstream& o, uint64_t sessionId) {
  o << "v=0\r\n"
    << "o=- " << sessionId << " 2 IN IP4 127.0.0.1\r\n"
    << "s=-\r\n"
    << "t=0 0\r\n";
}

// Must directly follow the media line, because SDP wants the connection line before a section's
// attributes.
void writeTransport(std::ostringstream& o, const LocalParams& p) {
  o << "c=IN IP4 0.0.0.0\r\n"
    << "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    << "a=ice-ufrag:" << p.ufrag << "\r\n"
    << "a=ice-pwd:" << p.pwd << "\r\n"
    << "a=fingerprint:sha-256 " << p.fingerprint << "\r\n"
    << "a=setup:" << p.setup << "\r\n";
}

void writeOpus(std::ostringstream& o) {
  o << "a=rtcp-mux\r\n"
    << "a=rtpmap:" << kOpusPayloadType << " " << kOpusRtpmap << "\r\n"
    << "a=fmtp:" << kOpusPayloadType << " " << kOpusFmtp << "\r\n";
}

void writeTrack(std::ostringstream& o, uint32_t ssrc) {
  o << "a=msid:quorl audio\r\n"
    << "a=ssrc:" << ssrc << " cname:quorl\r\n"
    << "a=ssrc:" << ssrc << " msid:quorl audio\r\n";
}

void writeCandidates(std::ostringstream& o, const std::vector<std::string>& cands) {
  for (const auto& c : cands) o << c << "\r\n";
  o << "a=end-of-candidates\r\n";
}

// The direction seen from the answering side: what the offerer only sends, we only receive. An
// absent direction falls through to "sendrecv", the SDP default.
const char* answerDirection(std::string_view offered) {
  if (offered == "recvonly") return "sendonly";
  if (offered == "sendonly") return "recvonly";
  if (offered == "inactive") return "inactive";
  return "sendrecv";
}

}  // namespace

// The mid in the bundle group and the one in the section must stay the same, here 0, or the group
// would name a section that does not exist.
std::string WriteOffer(const LocalParams& p) {
  std::ostringstream o;
  writeSessionHead(o, p.sessionId);
  o << "a=group:BUNDLE 0\r\n"
    << "a=msid-semantic: WMS *\r\n"
    << "m=audio 9 UDP/TLS/RTP/SAVPF " << kOpusPayloadType << "\r\n";
  writeTransport(o, p);
  o << "a=mid:0\r\n"
    << "a=sendrecv\r\n";
  writeOpus(o);
  writeTrack(o, p.ssrc);
  writeCandidates(o, p.candidates);
  return o.str();
}

base::Result<std::string> WriteAnswer(const Description& offer, const LocalParams& p) {
  // Acceptance is settled in a first pass because the bundle line, which lists the accepted mids,
  // comes before the sections.
  std::vector<bool> accept(offer.media.size());
  std::vector<std::string> mids;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    accept[i] = m.port != 0 && m.kind == "audio" && m.opus && m.proto.find("SAVPF") != std::string::npos;
    if (accept[i]) mids.push_back(m.mid);
  }
  if (mids.empty()) return base::errorf("%w: no audio section with opus", base::Error(ErrBadSdp));

  std::ostringstream o;
  writeSessionHead(o, p.sessionId);
  o << "a=group:BUNDLE";
  for (const auto& mid : mids) o << " " << mid;
  o << "\r\na=msid-semantic: WMS *\r\n";
  bool first = true;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    // Rejected sections are still written, since offer and answer sections are matched by
    // position.
    if (!accept[i]) {
      o << "m=" << m.kind << " 0 " << m.proto;
      for (const auto& f : m.formats) o << " " << f;
      // A media line needs at least one format, so a 0 fills an empty list.
      if (m.formats.empty()) o << " 0";
      o << "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) o << "a=mid:" << m.mid << "\r\n";
      o << "a=inactive\r\n";
      continue;
    }
    o << "m=audio 9 " << m.proto << " " << kOpusPayloadType << "\r\n";
    writeTransport(o, p);
    o << "a=mid:" << m.mid << "\r\n";
    // Only the first accepted section carries our track and candidates. Later ones share its
    // transport through the bundle and never send: an offered "sendrecv" becomes "recvonly", an
    // offered "recvonly" becomes "inactive".
    if (first) {
      o << "a=" << answerDirection(m.direction) << "\r\n";
      writeOpus(o);
      writeTrack(o, p.ssrc);
      writeCandidates(o, p.candidates);
      first = false;
    } else {
      o << "a="
        << (m.direction == "sendrecv" || m.direction == "sendonly" || m.direction.empty() ? "recvonly" : "inactive")
        << "\r\n";
      writeOpus(o);
    }
  }
  return o.str();
}

}  // namespace quorl::rtc
