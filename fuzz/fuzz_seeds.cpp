// fuzz_seeds DIR: writes the seed corpus of every fuzz target to DIR/<target>/<name>. The checked-in corpus
// in fuzz/corpus is its output (scripts/fuzz --seeds); the scripts follow the formats the targets' comments
// describe.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/call/rtc/sdp.h"
#include "core/attach/attach.h"
#include "core/call/sframe/sframe.h"
#include "core/voice/voice.h"
#include "proto/samples.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace content = quorl::content::v1;
namespace wire = quorl::wire::v1;

std::filesystem::path root;
bool ok = true;

void write(const std::string& target, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(root / target);
  const auto path = root / target / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    ok = false;
  }
}
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  write(target, name, std::string(bytes.begin(), bytes.end()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A run preceded by its one-byte length.
Bytes counted(const Bytes& b) { return cat({{uint8_t(b.size())}, b}); }
Bytes counted16(const Bytes& b) { return cat({{uint8_t(b.size() >> 8), uint8_t(b.size())}, b}); }

void decodeSeeds() {
  for (const auto& sample : quorl::protosamples::samples())
    write("decode_fuzz", sample.name + ".bin", sample.message->SerializeAsString());
}

void rtpSeeds() {
  const Bytes fixed = {0x80, 0xef, 0x00, 0x01, 0x00, 0x00, 0x03, 0xc0, 0x12, 0x34, 0x56, 0x78};
  write("rtp_fuzz", "opus", cat({fixed, {0xf8, 0xff, 0xfe}}));
  Bytes csrc = cat({fixed, {0, 0, 0, 1, 0, 0, 0, 2, 0xf8}});
  csrc[0] |= 0x02;
  write("rtp_fuzz", "csrc", csrc);
  Bytes ext = cat({fixed, {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00, 0xf8, 0xff}});
  ext[0] |= 0x10;
  write("rtp_fuzz", "extension", ext);
  Bytes pad = cat({fixed, {0xf8, 0xff, 0xfe, 0x00, 0x00, 0x03}});
  pad[0] |= 0x20;
  write("rtp_fuzz", "padding", pad);
  Bytes all = cat({fixed, {0, 0, 0, 9, 0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00, 0xf8, 0x00, 0x02}});
  all[0] |= 0x31;
  write("rtp_fuzz", "csrc_extension_padding", all);
  write("rtp_fuzz", "short_claiming_much", cat({fixed, {0x00, 0xff}}));
}

void sdpSeeds() {
  quorl::rtc::LocalParams p;
  p.ufrag = "Xy12";
  p.pwd = "0123456789abcdefghijkl";
  p.fingerprint = "AB:CD:EF:01";
  p.setup = "actpass";
  p.ssrc = 305419896;
  p.sessionId = 42;
  p.candidates = {"a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host",
                  "a=candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"};
  const std::string offer = quorl::rtc::WriteOffer(p);
  write("sdp_fuzz", "offer", offer);
  auto parsed = quorl::rtc::ParseSdp(offer);
  if (parsed) {
    p.setup = "active";
    if (auto answer = quorl::rtc::WriteAnswer(*parsed, p)) write("sdp_fuzz", "answer", *answer);
  }
  write("sdp_fuzz", "two_sections",
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-lite\r\na=group:BUNDLE a v\r\n"
        "a=fingerprint:sha-256 ab:cd\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=ice-ufrag:uf\r\na=ice-pwd:pw\r\n"
        "a=setup:actpass\r\na=mid:a\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
        "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=mid:v\r\na=rtpmap:96 VP8/90000\r\n");
  write("sdp_fuzz", "bare_lines", "v=0\nm=audio 0/2 RTP/SAVPF\na=mid:\na=rtpmap:111 opus/48000/2");
}

// sframe_fuzz: suite bit (0: suite 5, 1: suite 4), mode bit (0: open, 1: seal), then the mode's data.
void sframeSeeds() {
  const Bytes key(32, 0x5a);
  const Bytes md = str("md");
  const Bytes payload = str("an audio frame");
  for (uint16_t suite : {quorl::sframe::kSuiteAES256GCMSHA512, quorl::sframe::kSuiteAES128GCMSHA256}) {
    const uint8_t suiteBit = suite == quorl::sframe::kSuiteAES128GCMSHA256;
    auto ctx = quorl::sframe::newContextSuite(suite, key);
    if (!ctx) {
      ok = false;
      return;
    }
    const std::string name = "suite" + std::to_string(suite);
    if (auto frame = ctx->Encrypt(3, 7, md, payload))
      write("sframe_fuzz", name + "_open_small_ids", cat({{suiteBit, 0}, counted(md), *frame}));
    if (auto frame = ctx->Encrypt(0x0102030405, 0x1122334455667788, {}, payload))
      write("sframe_fuzz", name + "_open_large_ids", cat({{suiteBit, 0}, counted({}), *frame}));
    write("sframe_fuzz", name + "_seal",
          cat({{suiteBit, 1}, {0, 0, 0, 1, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 1, 0}, counted(md), payload}));
  }
}

// keyring_fuzz: the sender's index, then steps: 0 rotate, 1 ratchet, 2 seal (counted), 3 deliver (frame),
// 4 deliver changed (frame, at, flip), 5 open raw (counted16), 6 time (u16, tens of ms), 7 install raw
// (index, u16 generation, counted key), 8 remove (index), 9 set the sender's index.
void keyringSeeds() {
  write("keyring_fuzz", "rotate_seal_open",
        cat({{4},
             {0},
             {2},
             counted(str("abc")),
             {3, 0},
             {3, 0},
             {4, 0, 5, 1},
             {1},
             {2},
             counted(str("x")),
             {3, 1},
             {6, 0x01, 0xf4},
             {0},
             {2},
             counted(str("y")),
             {3, 2},
             {3, 0}}));
  write("keyring_fuzz", "ratchet_ahead",
        cat({{1},
             {0},
             {1},
             {1},
             {2},
             counted(str("a")),
             {3, 0},
             {1},
             {1},
             {1},
             {1},
             {2},
             counted(str("b")),
             {3, 1},
             {9, 2},
             {2},
             counted(str("c")),
             {0},
             {2},
             counted(str("d")),
             {3, 2},
             {8, 2},
             {3, 2}}));
  write("keyring_fuzz", "raw",
        cat({{0},
             {7, 2, 0, 1},
             counted(Bytes(32, 7)),
             {5},
             counted16(Bytes{0x92, 0x02, 0x01}),
             {5},
             counted16(Bytes(40, 0xff)),
             {6, 0xff, 0xff}}));
}

// ratchet_fuzz: steps of 0 or 1 seal (side bit: 1 alice to bob, counted plaintext), 2 deliver (message),
// 3 deliver changed (message, at, flip), 4 open raw (side bit, counted16 RatchetMessage), 5 time and store
// (hours, side bit).
void ratchetSeeds() {
  content::RatchetMessage raw;
  raw.set_header(std::string(72, 'h'));
  raw.set_ciphertext(std::string(40, 'c'));
  const Bytes rawBytes = str(raw.SerializeAsString());
  write("ratchet_fuzz", "exchange",
        cat({{0, 1},
             counted(str("hi")),
             {2, 0},
             {0, 0},
             counted(str("yo")),
             {2, 1},
             {0, 1},
             counted(str("a")),
             {0, 1},
             counted(str("b")),
             {2, 3},
             {2, 2},
             {2, 2},
             {3, 0, 4, 1},
             {5, 200, 1}}));
  write("ratchet_fuzz", "out_of_order_and_expiry",
        cat({{0, 1},
             counted(str("1")),
             {0, 1},
             counted(str("2")),
             {0, 1},
             counted(str("3")),
             {2, 2},
             {5, 170, 1},
             {2, 0},
             {2, 1},
             {0, 0},
             counted(str("back")),
             {2, 3},
             {5, 1, 0}}));
  write("ratchet_fuzz", "raw", cat({{4, 1}, counted16(rawBytes), {4, 0}, counted16(rawBytes)}));
}

// senderkey_fuzz: steps of 0 seal (counted), 1 deliver (message), 2 deliver changed (message, at, flip),
// 3 deliver under other names (message), 4 open raw (counted16 SenderKeyMessage), 5 raw distribution (counted
// SenderKeyDistribution, counted16 message), 6 time and store (hours).
void senderKeySeeds() {
  content::SenderKeyDistribution d;
  d.set_group_id("g");
  d.set_key_id(1);
  d.set_chain_key(std::string(32, 'k'));
  d.set_signing_pub(std::string(32, 's'));
  content::SenderKeyMessage m;
  m.set_key_id(1);
  m.set_iteration(3);
  m.set_ciphertext(std::string(30, 'c'));
  m.set_sig(std::string(64, 'g'));
  const Bytes dist = str(d.SerializeAsString()), msg = str(m.SerializeAsString());
  write("senderkey_fuzz", "exchange",
        cat({{0},
             counted(str("hi")),
             {0},
             counted(str("a")),
             {0},
             counted(str("b")),
             {1, 2},
             {1, 0},
             {1, 0},
             {2, 1, 3, 1},
             {3, 1},
             {6, 200},
             {1, 1}}));
  write("senderkey_fuzz", "raw", cat({{4}, counted16(msg), {5}, counted(dist), counted16(msg)}));
}

// envelope_fuzz: mode (0 content, 1 padded bytes, 2 envelope with a from-alice bit), then the bytes.
void envelopeSeeds() {
  content::Content text;
  text.mutable_text()->set_body("hello from the fuzzer");
  text.set_conv_id("bob");
  text.set_sent_ts(1'700'000'000'000);
  write("envelope_fuzz", "text", cat({{0}, str(text.SerializeAsString())}));
  content::Content reset;
  reset.mutable_reset();
  write("envelope_fuzz", "reset", cat({{0}, str(reset.SerializeAsString())}));
  for (const auto& sample : quorl::protosamples::samples()) {
    if (sample.name.rfind("content_", 0) == 0)
      write("envelope_fuzz", sample.name, cat({{0}, str(sample.message->SerializeAsString())}));
  }
  write("envelope_fuzz", "unpadded", cat({{1}, Bytes(64, 0)}));
  wire::Envelope env;
  env.set_msg_id(quorl::protosamples::kMsgID);
  env.set_from_user("alice");
  env.set_from_device(quorl::protosamples::kDeviceA);
  env.set_type(wire::ENVELOPE_PREKEY);
  env.set_ciphertext(std::string(120, 'x'));
  env.set_server_ts(1);
  write("envelope_fuzz", "prekey_envelope", cat({{2, 1}, str(env.SerializeAsString())}));
  env.set_type(wire::ENVELOPE_GROUP);
  env.set_group_id(quorl::protosamples::kGroup);
  write("envelope_fuzz", "group_envelope", cat({{2, 0}, str(env.SerializeAsString())}));
}

// voice_fuzz: the bytes of a container (or of a sealed blob): a short note, the magic alone, a cut frame, and a
// blob sealed under another key.
void voiceSeeds() {
  std::vector<int16_t> samples(2000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 48) * 600 - 14'000);
  auto note = quorl::voice::Encode(samples);
  if (!note) {
    ok = false;
    return;
  }
  write("voice_fuzz", "three_frames", note->container);
  write("voice_fuzz", "magic_only", std::string("QRLV1"));
  write("voice_fuzz", "cut_frame", Bytes(note->container.begin(), note->container.end() - 3));
  auto sealed = quorl::attach::Encrypt(note->container);
  if (sealed) write("voice_fuzz", "sealed_blob", sealed->blob);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];
  decodeSeeds();
  rtpSeeds();
  sdpSeeds();
  sframeSeeds();
  keyringSeeds();
  ratchetSeeds();
  senderKeySeeds();
  envelopeSeeds();
  voiceSeeds();
  return ok ? 0 : 1;
}
