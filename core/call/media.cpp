/*
 * Carries a call's audio between the host and the peer connection. Captured samples go through
 * Push into a buffer, and the send thread cuts them into frames, cancels echo, encodes, seals and
 * writes them as RTP. Each remote track has a receive thread that opens, checks and decodes its
 * packets into the mixer, from which Pull fills the host's playout and feeds the echo reference.
 * The key ring is shared by both directions. Nothing is sent until Answer has succeeded, and Close
 * signals the threads before it joins them and closes what they use.
 */
#include "core/call/media.h"

#include <algorithm>

#include "core/base/bigendian.h"
#include "core/call/media_access.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "core/call/sframe/sframe.h"
#include "core/cryptox/cryptox.h"

namespace quorl::call {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kSweepInterval = 1s;

void appendCapped(std::vector<int16_t>& buf, std::span<const int16_t> samples) {
  buf.insert(buf.end(), samples.begin(), samples.end());
  // Drops the oldest samples, so the delay stays bounded: 9000 held plus a frame of 960 makes
  // 9960, and the first 360 go.
  if (buf.size() > kMaxBufferedSamples) buf.erase(buf.begin(), buf.end() - long(kMaxBufferedSamples));
}

}  // namespace

Result<std::shared_ptr<Media>> NewMedia(MediaConfig cfg) {
  return MediaAccess::create(std::move(cfg), rtc::Settings{});
}

// The send thread starts last because it uses the connection, the encoder and the echo canceller.
// An early return destroys a half-built Media, which is why Close checks several members for null.
Result<std::shared_ptr<Media>> MediaAccess::create(MediaConfig cfg, rtc::Settings s) {
  if (!cfg.Clock) cfg.Clock = base::Clock::real();
  // Uses new because the constructor is private and out of reach for make_shared.
  std::shared_ptr<Media> m(new Media(cfg.Clock));
  if (cfg.RatchetInterval <= std::chrono::milliseconds::zero()) cfg.RatchetInterval = kDefaultRatchetInterval;
  m->log_ = cfg.Logger ? *cfg.Logger : base::Logger();

  m->proxyMode_ = cfg.Proxy && cfg.Proxy->Active();
  s.maxTracks = kMaxRemoteStreams;
  s.trackIdle = kRemoteStreamIdle;
  s.clock = cfg.Clock;
  if (m->proxyMode_) {
    s.udp = false;
    s.tcp = true;
    s.ipv6 = false;
    s.loopbackOnly = true;
    // All media goes through the relays: a listening candidate would let the unit reach this device directly.
    s.tcpPassive = false;
    m->relays_ = std::make_unique<relaySet>(*cfg.Proxy, m->log_);
  }
  // The relays and the settings took what they need from cfg above; after this move it must not be
  // read.
  m->cfg_ = std::move(cfg);

  // The Media owns the connection and the connection holds the callbacks, so a shared pointer in
  // them would form a cycle and neither would be freed.
  std::weak_ptr<Media> weak = m;
  rtc::Callbacks cb;
  cb.onState = [weak](rtc::State st) {
    if (st != rtc::State::Failed) return;
    if (auto self = weak.lock()) self->failed();
  };
  cb.onTrack = [weak](std::shared_ptr<rtc::Track> t) {
    if (auto self = weak.lock()) self->onTrack(std::move(t));
  };
  cb.onTrackRefused = [weak](uint32_t ssrc) {
    if (auto self = weak.lock()) self->onTrackRefused(ssrc);
  };
  // On a failure below, dropping `m` closes what was opened so far.
  auto pc = rtc::PeerConnection::Create(s, std::move(cb));
  if (!pc) return base::errorf("call: new peer connection: %w", pc.error());
  m->pc_ = *pc;

  auto enc = audio::NewEncoder();
  if (!enc) return base::errorf("new opus encoder: %w", enc.error());
  m->enc_.emplace(std::move(*enc));
  m->aec_ = audio::NewEchoCanceller();
  // Two random bytes start the RTP sequence number and four the timestamp.
  auto rnd = cryptox::Random(6);
  m->seq_ = base::getBigEndian16(&rnd[0]);
  m->ts_ = base::getBigEndian32(&rnd[2]);
  // The thread gets a plain pointer: a shared one would keep the Media alive for as long as the
  // loop runs. Close joins the thread before the object goes.
  m->sendThread_ = std::thread(&Media::sendLoop, m.get());
  return m;
}

Media::~Media() { Close(); }

void Media::failed() {
  // The exchange lets only the first caller through, even if two threads report a failure at once.
  if (failOnce_.exchange(true)) return;
  if (cfg_.OnFailed) cfg_.OnFailed();
}

void Media::onTrack(std::shared_ptr<rtc::Track> track) {
  base::MutexLock lk(recvMu_);
  // Checked under recvMu_, while Close closes done_ before it takes that lock. A new track is
  // therefore either refused here or already in recvThreads_ when Close collects the threads to
  // join.
  if (done_.closed()) return;
  // Streams that ended (idle) have left their loops: joining them takes no time.
  std::erase_if(recvThreads_, [](recvThread& r) {
    if (!r.ended->load()) return false;
    r.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  recvThreads_.push_back({std::thread(&Media::receiveLoop, this, std::move(track), ended), ended});
}

void Media::onTrackRefused(uint32_t ssrc) {
  if (refusedLogged_.exchange(true)) return;
  log_.warn("call: too many remote streams; further streams refused", {{"ssrc", ssrc}, {"limit", kMaxRemoteStreams}});
}

Result<std::string> Media::Answer(const base::Context& ctx, std::string_view offer) {
  // The flag is set before any work, so a failed attempt also uses up the one allowed.
  if (answered_.exchange(true)) return Error(ErrMediaNegotiated);
  if (done_.closed()) return Error(ErrMediaClosed);
  std::string remote(offer);
  if (proxyMode_) {
    auto rw = rewriteTCPCandidates(remote, [&](const std::string& a, uint16_t p) { return relays_->add(a, p); });
    if (!rw) return base::errorf("call: proxy relay: %w", rw.error());
    // UDP is off in proxy mode, so an offer without a TCP candidate to relay leaves no way to
    // connect.
    if (rw->count == 0) return Error(ErrProxyNeedsICETCP);
    remote = std::move(rw->offer);
  }
  // Close ends the wait for gathering as the deadline does.
  auto c = ctx.withCancel();
  base::DoneSignal finished;
  // The watcher refers to locals of this function and must be joined before it returns. Closing
  // finished releases it when the negotiation ends first.
  std::thread watcher([&] {
    base::waitAny({&done_, &finished}, std::nullopt);
    c.cancel();
  });
  auto answer = pc_->Answer(c, remote);
  finished.close();
  watcher.join();
  if (answer && done_.closed()) return Error(ErrMediaClosed);
  if (!answer) {
    // Close shows up as a cancelled negotiation, so it is checked before the other causes. Only
    // the derived context was cancelled, so ctx.done() below still means the caller's own deadline
    // or cancellation.
    if (done_.closed()) return Error(ErrMediaClosed);
    if (ctx.done()) return base::errorf("call: ice gathering: %w", ctx.err());
    if (base::is(answer.error(), rtc::ErrBadSdp)) return base::errorf("call: set offer: %w", answer.error());
    return base::errorf("call: create answer: %w", answer.error());
  }
  base::MutexLock lk(outMu_);
  track_ = true;
  return answer;
}

Result<SendKey> Media::Rotate(uint8_t index) {
  // The index comes first because changing it drops the send key. Until RotateSend has made the
  // new one, Seal fails and writeFrame drops its frames.
  keys_.SetIndex(index);
  return keys_.RotateSend();
}

Error Media::InstallKey(uint8_t index, uint16_t generation, ByteView key) {
  return keys_.InstallRecv(index, generation, key);
}

void Media::RemovePeer(uint8_t index) {
  keys_.RemovePeer(index);
  mixer_.Remove(index);
  base::MutexLock lk(statMu_);
  // The decoder and replay window go with the record, so a participant who gets this index later
  // starts with new ones.
  peers_.erase(index);
}

MediaStats Media::Stats() const {
  MediaStats s;
  s.Index = keys_.Index();
  std::tie(s.SendGeneration, s.HasSendKey) = keys_.SendGeneration();
  base::MutexLock lk(statMu_);
  for (const auto& [i, p] : peers_) s.Peers[i] = p.stat;
  return s;
}

void Media::Close() {
  // A second caller waits here until the first has finished. The key ring and echo canceller are
  // closed only after the joins, since the threads use them.
  std::call_once(closeOnce_, [this] {
    done_.close();
    if (pc_) pc_->Close();  // ends the tracks, so the receive loops end
    if (relays_) relays_->Close();
    if (sendThread_.joinable()) sendThread_.join();
    std::vector<recvThread> recv;
    {
      base::MutexLock lk(recvMu_);
      // The threads are taken out under the lock but joined without it, so an onTrack waiting for
      // recvMu_ is not held up.
      recv.swap(recvThreads_);
    }
    for (auto& r : recv) {
      // A thread cannot join itself, so if Close runs on a receive thread that one is detached.
      if (r.thread.get_id() == std::this_thread::get_id())
        r.thread.detach();
      else
        r.thread.join();
    }
    keys_.Close();
    if (aec_) aec_->Close();
    base::MutexLock lk(statMu_);
    peers_.clear();
  });
}

// ---- capture and send ----

void Media::Push(std::span<const int16_t> samples) {
  {
    base::MutexLock lk(inMu_);
    appendCapped(inBuf_, samples);
  }
  inSig_.notify();
}

void Media::sendLoop() {
  const auto ratchetEvery = cfg_.RatchetInterval;
  // Half the ratchet interval, but at most a second: 60 s gives 1 s, and 1 s gives 500 ms. A quiet
  // sender thus still sends between ratchets, which matters because receivers follow a key only
  // three steps ahead.
  const std::chrono::milliseconds comfortInterval =
      ratchetEvery / 2 < 1s ? ratchetEvery / 2 : std::chrono::milliseconds(1s);
  auto now = clock_->now();
  auto nextRatchet = now + ratchetEvery, nextSweep = now + kSweepInterval, nextComfort = now + comfortInterval;
  while (!done_.closed()) {
    auto wake = std::min({nextRatchet, nextSweep, nextComfort});
    clock_->waitUntil(wake, {&inSig_, &done_});
    if (done_.closed()) break;
    if (inSig_.take()) {
      {
        base::MutexLock lk(inMu_);
        // Only the copy is made under the lock, so Push never waits for echo cancelling or
        // encoding.
        work_.assign(inBuf_.begin(), inBuf_.end());
        inBuf_.clear();
      }
      framer_.Write(work_, [this](std::span<const int16_t> f) { sendFrame(f); });
    }
    now = clock_->now();
    if (now >= nextSweep) {
      keys_.Sweep();
      // The next time counts from now and not from the missed deadline, so a late wake-up causes
      // no burst of catching up. The other two timers do the same.
      nextSweep = now + kSweepInterval;
    }
    if (now >= nextRatchet) {
      // Having no key is normal before the first Rotate. Other errors, such as a used-up ratchet
      // range, are logged and sending goes on with the current key.
      if (auto err = keys_.RatchetSend(); err && !err.is(ErrNoMediaKey))
        log_.warn("call: ratchet failed", {{"err", err}});
      keys_.Sweep();
      nextRatchet = now + ratchetEvery;
    }
    if (now >= nextComfort) {
      // Silence goes out only if no frame was sealed since the last tick. The flag is cleared
      // afterwards, so this silent frame does not count for the next tick.
      if (!sentSinceTick_) writeFrame(silence_);
      sentSinceTick_ = false;
      nextComfort = now + comfortInterval;
    }
  }
}

void Media::takeRef() {
  size_t n;
  {
    base::MutexLock lk(refMu_);
    n = std::min(ref_.size(), audio::kFrameSamples);
    std::copy(ref_.begin(), ref_.begin() + long(n), refBuf_.begin());
    ref_.erase(ref_.begin(), ref_.begin() + long(n));
  }
  // Pads a short reference with silence: 600 samples held leave 360 zeros in a frame of 960.
  std::fill(refBuf_.begin() + long(n), refBuf_.end(), 0);
}

void Media::sendFrame(std::span<const int16_t> frame) {
  takeRef();
  // Runs when muted too, so the canceller keeps following the room and the reference is used up in
  // step with capture.
  aec_->Process(frame, refBuf_, clean_);
  writeFrame(muted_.load() ? std::span<const int16_t>(silence_) : std::span<const int16_t>(clean_));
}

void Media::writeFrame(std::span<const int16_t> pcm) {
  {
    // Held just to read the flag, because Pull takes the same lock on the playout thread.
    base::MutexLock lk(outMu_);
    if (!track_) return;
  }
  auto packet = enc_->Encode(pcm);
  if (!packet) return;
  auto sealed = keys_.Seal(*packet);
  if (!sealed) return;
  sentSinceTick_ = true;
  // Reached only for a sealed frame, so frames dropped above leave no gap in the numbering. The
  // 16-bit number wraps to 0 after 65535.
  ++seq_;
  ts_ += uint32_t(audio::kFrameSamples);
  // A frame that cannot be sent is lost like one lost on the network; the next frame tries again.
  (void)pc_->WriteRtp(rtc::kOpusPayloadType, seq_, ts_, *sealed);
}

// ---- playout ----

size_t Media::Pull(std::span<int16_t> out) {
  base::MutexLock lk(outMu_);
  size_t done = 0;
  // The host may ask for any length. A request for 1500 samples takes one frame of 960 and 540 of
  // the next, and the other 420 wait in frame_ for the next call.
  while (done < out.size()) {
    if (playOff_ == frame_.size()) {
      mixer_.Pull(frame_);
      playOff_ = 0;
      base::MutexLock rk(refMu_);
      appendCapped(ref_, frame_);
    }
    size_t n = std::min(out.size() - done, frame_.size() - playOff_);
    std::copy_n(frame_.begin() + long(playOff_), n, out.begin() + long(done));
    playOff_ += n;
    done += n;
  }
  return out.size();
}

// ---- receive ----

void Media::receiveLoop(std::shared_ptr<rtc::Track> track, std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<int16_t> buf(audio::kFrameSamples);
  // Read comes back empty when the track ends or done_ closes, which ends the loop.
  while (auto pkt = track->Read(&done_)) {
    auto h = rtc::ParseRtp(*pkt);
    if (!h || h->payloadSize == 0) continue;
    receive(std::span<const uint8_t>(pkt->data() + h->size, h->payloadSize), buf);
  }
  ended->store(true);
}

void Media::receive(std::span<const uint8_t> payload, std::vector<int16_t>& buf) {
  auto header = sframe::Parse(payload);
  // A larger ID does not fit the 40 bits that UnpackKID splits up.
  if (!header || header->kid >= kKIDLimit) return;
  Opened o = keys_.Open(payload);
  // Taken from the header, so a frame that does not open can still be counted against the index it
  // names.
  uint8_t index = UnpackKID(header->kid).index;
  uint64_t order = 0;
  size_t n = 0;
  {
    base::MutexLock lk(statMu_);
    if (done_.closed()) return;
    peerRecv& p = peers_[index];
    // FrameOrder has 32 bits for the counter. A counter of 2^32 at ratchet step 0 would run into
    // the step's bits and look like counter 0 of step 1.
    if (o.err || o.counter > 0xffffffffull) {
      ++p.stat.Failed;
      return;
    }
    order = FrameOrder(o.kid, o.counter);
    // Comes after opening, so that only frames sealed with the right key move the window. A
    // repeated frame is dropped without counting as failed.
    if (!p.win.Accept(order)) return;
    if (!p.dec) {
      auto d = audio::NewDecoder();
      if (!d) return;
      p.dec.emplace(std::move(*d));
    }
    auto r = p.dec->Decode(std::span<const uint8_t>(o.plaintext.data(), o.plaintext.size()), buf);
    if (!r) {
      ++p.stat.Failed;
      return;
    }
    n = *r;
    ++p.stat.Decoded;
    p.stat.Generation = UnpackKID(o.kid).generation;
  }
  mixer_.Push(index, order, std::span<const int16_t>(buf.data(), n));
}

}  // namespace quorl::call
