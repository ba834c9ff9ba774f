// Another WebRTC stack, GStreamer's webrtcbin, offers and our peer connection answers: a stack that only ever
// talks to itself can agree with itself on a wrong SDP line or a wrong DTLS role; this one cannot.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"

// The few functions of GStreamer's SDP and WebRTC libraries this test calls. Debian's development package for
// the WebRTC library drags in hundreds of unrelated packages, so their stable C declarations are repeated here.
extern "C" {
struct GstSDPMessage;
int gst_sdp_message_new_from_text(const gchar* text, GstSDPMessage** msg);
gchar* gst_sdp_message_as_text(const GstSDPMessage* msg);

enum GstWebRTCSDPType { GST_WEBRTC_SDP_TYPE_OFFER = 1, GST_WEBRTC_SDP_TYPE_PRANSWER, GST_WEBRTC_SDP_TYPE_ANSWER };
struct GstWebRTCSessionDescription {
  GstWebRTCSDPType type;
  GstSDPMessage* sdp;
};
GstWebRTCSessionDescription* gst_webrtc_session_description_new(GstWebRTCSDPType type, GstSDPMessage* sdp);
void gst_webrtc_session_description_free(GstWebRTCSessionDescription* desc);
}

namespace quorl::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIceGatheringComplete = 2;  // GstWebRTCICEGatheringState

template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends a live Opus stream through webrtcbin and counts the RTP packets that come back.
class GstOfferer {
 public:
  explicit GstOfferer(bool udp, bool tcp) {
    GError* err = nullptr;
    pipe_ = gst_parse_launch(
        "audiotestsrc is-live=true wave=pink-noise ! audioconvert ! audioresample ! opusenc ! "
        // The channel count is spelled out: webrtcbin may write its offer from these caps before the payloader
        // has negotiated its own, and a forwarding unit always offers opus/48000/2.
        "rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
        "encoding-params=(string)2 ! "
        "webrtcbin name=w bundle-policy=max-bundle",
        &err);
    if (!pipe_) {
      ADD_FAILURE() << "pipeline: " << (err ? err->message : "unknown");
      if (err) g_error_free(err);
      return;
    }
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipe_), "w");
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      g_object_set(ice, "ice-udp", gboolean(udp), "ice-tcp", gboolean(tcp), nullptr);
      g_object_unref(ice);
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* cand, gpointer self) {
                       auto* me = static_cast<GstOfferer*>(self);
                       std::lock_guard lk(me->mu_);
                       me->candidates_.push_back(cand);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       gst_pad_add_probe(
                           pad, GST_PAD_PROBE_TYPE_BUFFER,
                           +[](GstPad*, GstPadProbeInfo*, gpointer s) {
                             static_cast<GstOfferer*>(s)->received_++;
                             return GST_PAD_PROBE_DROP;
                           },
                           self, nullptr);
                     }),
                     this);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
  }

  ~GstOfferer() {
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(webrtc_);
      gst_object_unref(pipe_);
    }
  }

  bool ok() const { return webrtc_ != nullptr; }
  int received() const { return received_.load(); }

  // The complete offer: webrtcbin trickles its candidates, our side takes none after the offer, so they are
  // written into the description once gathering is over.
  std::string offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    const GValue* v = reply ? gst_structure_get_value(reply, "offer") : nullptr;
    if (!v) {
      gst_promise_unref(p);
      return {};
    }
    auto* desc = static_cast<GstWebRTCSessionDescription*>(g_value_get_boxed(v));
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text;
    g_free(text);
    gst_promise_unref(p);

    const bool gathered = waitUntil([&] {
      int state = 0;
      g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
      return state == kIceGatheringComplete;
    });
    if (!gathered) return {};
    std::lock_guard lk(mu_);
    for (const auto& c : candidates_) sdp += "a=" + c + "\r\n";
    sdp += "a=end-of-candidates\r\n";
    return sdp;
  }

  bool setAnswer(const std::string& answer) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(answer.c_str(), &msg) != 0) return false;
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    const bool refused = reply && gst_structure_has_field(reply, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return !refused;
  }

 private:
  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> candidates_;
  std::atomic<int> received_{0};
};

struct Transport {
  const char* name;
  bool udp, tcp;
};

class Interop : public ::testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  static void TearDownTestSuite() { gst_deinit(); }
};

TEST_P(Interop, WebrtcbinOffersAndWeAnswer) {
  const Transport t = GetParam();
  for (const char* element : {"webrtcbin", "nicesrc", "dtlsdec", "srtpdec", "opusenc", "rtpopuspay"}) {
    GstElementFactory* f = gst_element_factory_find(element);
    ASSERT_TRUE(f) << "GStreamer element " << element << " is missing";
    gst_object_unref(f);
  }
  GstOfferer gst(t.udp, t.tcp);
  ASSERT_TRUE(gst.ok());

  std::atomic<int> connected{0}, failed{0};
  base::Queue<std::shared_ptr<Track>> tracks{4};
  Callbacks cb;
  cb.onState = [&](State s) { (s == State::Connected ? connected : failed)++; };
  cb.onTrack = [&](std::shared_ptr<Track> track) { tracks.tryPush(std::move(track)); };
  Settings settings;
  settings.udp = t.udp;
  settings.tcp = t.tcp;
  settings.ipv6 = false;
  auto pc = PeerConnection::Create(settings, std::move(cb));
  ASSERT_TRUE(pc) << pc.error().text();

  const std::string offer = gst.offer();
  ASSERT_FALSE(offer.empty()) << "webrtcbin gave no complete offer";
  ASSERT_NE(offer.find(t.udp ? " UDP " : " TCP "), std::string::npos) << offer;
  auto ctx = base::Context::background().withTimeout(10s);
  auto answer = (*pc)->Answer(ctx, offer);
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << offer;
  ASSERT_TRUE(gst.setAnswer(*answer)) << *answer;

  ASSERT_TRUE(waitUntil([&] { return connected.load() > 0 || failed.load() > 0; })) << "no ICE/DTLS outcome";
  ASSERT_EQ(connected.load(), 1) << "failed " << failed.load();

  // Their Opus packets reach us as one track with the negotiated payload type...
  auto track = tracks.pop(&ctx.doneSignal());
  ASSERT_TRUE(track);
  auto pkt = (*track)->Read(&ctx.doneSignal());
  ASSERT_TRUE(pkt);
  auto header = ParseRtp(*pkt);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->payloadType, kOpusPayloadType);
  EXPECT_GT(pkt->size(), header->size) << "an empty Opus payload";

  // ...and our packets, protected with the keys both derived, get through their SRTP decoder.
  const uint8_t silence[] = {0xf8, 0xff, 0xfe};  // an Opus frame of silence
  uint16_t seq = 0;
  ASSERT_TRUE(waitUntil([&] {
    (void)(*pc)->WriteRtp(kOpusPayloadType, seq, 960u * seq, silence);
    seq++;
    return gst.received() >= 5;
  })) << "webrtcbin decoded "
      << gst.received() << " of our packets";
  EXPECT_EQ(failed.load(), 0);
  (*pc)->Close();
}

INSTANTIATE_TEST_SUITE_P(Webrtcbin, Interop,
                         ::testing::Values(Transport{"udp", true, false}, Transport{"tcp", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorl::rtc
