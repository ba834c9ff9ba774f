/*
 * Runs one WebRTC connection: libnice finds a network path, OpenSSL does a DTLS handshake over it,
 * and libsrtp2 protects RTP with keys exported from that handshake. One GLib loop thread owns most
 * of the state; other threads hand it jobs and wait, while outgoing RTP is protected on the
 * sender's own thread under a lock. Negotiation gathers local candidates, creates the DTLS
 * endpoint and gives the agent the remote side. ICE state changes and incoming packets then drive
 * the handshake until the connection is reported as connected. Closing releases everything on the
 * loop thread, then joins it, or detaches it when called from there.
 */
#include "core/call/rtc/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <vector>

#include "core/base/bigendian.h"
#include "core/base/scope.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/call/rtc/media_libs.h"
#include "core/call/rtc/sdp.h"

namespace quorl::rtc {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

// The size limit for DTLS datagrams, given to OpenSSL directly and through the write BIO's
// answers. RTP packets are not measured against it.
constexpr int kMtu = 1200;
// The period of the loop's timer, which drives DTLS retransmission and also sets the shortest
// interval between idle sweeps.
constexpr guint kDtlsTimerMs = 50;
constexpr int kSrtpTrailer = SRTP_MAX_TRAILER_LEN;

uint32_t randomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string opensslError() {
  // Takes the oldest error, and the rest are cleared below: SSL_get_error looks at this thread's
  // queue, so a leftover could spoil a later result.
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Gives upper-case hex pairs joined by colons, so the bytes 0x0A 0xFF become "0A:FF". The result
// is compared as text with the remote fingerprint, so the form matters. Empty means the digest
// failed.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s.push_back(':');
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

using SslCtx = std::unique_ptr<SSL_CTX, base::Deleter<SSL_CTX_free>>;

// A fresh self-signed ECDSA certificate: the peer checks it against our a=fingerprint, nothing else.
Result<SslCtx> makeSslCtx(std::string& fingerprint) {
  SslCtx ctx(SSL_CTX_new(DTLS_method()));
  if (!ctx) return base::errorf("rtc: dtls context: %s", opensslError());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    // The mask keeps the serial number from being negative where long has 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(x), long(randomU32() & 0x7fffffff));
    // The validity starts a day back, so a peer whose clock is somewhat slow does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorl"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    ok = X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx.get(), x) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  }
  if (ok) fingerprint = fingerprintOf(x);
  // The context took its own references to the certificate and key, so ours are dropped on success
  // and failure alike. Both free functions accept null.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return base::errorf("rtc: dtls certificate: %s", opensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
  // The peer's certificate is self-signed; it is checked against the fingerprint once the handshake is done.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  // Unlike most OpenSSL calls, this one answers 0 on success. The profiles are in order of
  // preference, GCM first.
  if (SSL_CTX_set_tlsext_use_srtp(ctx.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return base::errorf("rtc: dtls srtp profiles: %s", opensslError());
  return ctx;
}

// What the loop thread shares with the threads that hand it work. Shared, so that a loop thread left to end on
// its own (a Close from one of its callbacks) never reaches a freed peer connection.
// Work handed to the loop thread by another thread, which waits for `done`.
struct LoopJob {
  std::function<void()> fn;
  // Tells a job that ran from one skipped behind the teardown. It is written before `done` closes,
  // so the waiter may read it without a lock.
  bool ran = false;
  base::DoneSignal done;
};

struct LoopState {
  base::Mutex mu;
  bool ended GUARDED_BY(mu) = false;  // the loop has returned, and work posted from now on would never run
  // Jobs travel through this queue rather than as GLib callback data, so that the hand-over is one ordinary
  // lock that ThreadSanitizer sees as well (GLib's own locks are invisible to it).
  std::deque<std::shared_ptr<LoopJob>> jobs GUARDED_BY(mu);
  base::DoneSignal done;  // closed once `ended` is set
  bool stopping = false;  // loop thread only: teardown ran, so work still queued is skipped
};

}  // namespace

struct PeerConnection::Impl {
  PeerConnection* owner = nullptr;
  Settings settings;
  Callbacks cb;
  // Set before anything that uses it: the agent, the SRTP sessions.
  const MediaLibs* lib = nullptr;

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Lets run() and teardown() recognise a call made from one of the loop's own callbacks, which
  // must neither wait for the loop nor join it.
  std::thread::id loopThread;
  std::shared_ptr<LoopState> loopState = std::make_shared<LoopState>();
  // Belongs to the loop thread, with one exception: SendRtp reaches it through sendRaw(). That
  // holds only while sendMu is locked and srtpOut is set, because teardown() clears srtpOut under
  // the lock before it releases the agent.
  NiceAgent* agent = nullptr;
  guint stream = 0;
  GSource* timer = nullptr;

  SslCtx sslCtx;
  std::string localFingerprint;
  SSL* ssl = nullptr;
  // Received datagrams are written here for OpenSSL to read. It belongs to `ssl` and is freed with
  // it.
  BIO* rbio = nullptr;
  // Besides the handshake role, this picks which half of the exported keys is ours.
  bool dtlsClient = false;
  bool dtlsStarted = false;
  bool dtlsDone = false;
  std::string remoteFingerprint;

  base::Mutex sendMu;
  srtp_t srtpOut GUARDED_BY(sendMu) = nullptr;
  srtp_t srtpIn = nullptr;  // loop thread only
  struct TrackEntry {
    std::shared_ptr<Track> track;
    base::Clock::time_point last;  // the newest packet
  };
  std::map<uint32_t, TrackEntry> tracks;  // loop thread only
  base::Clock::time_point nextIdleSweep;  // loop thread only
  // Packets are decrypted in place, so they are copied here first; keeping the vector saves an
  // allocation for each packet.
  std::vector<uint8_t> rxBuf;

  bool negotiated = false;
  bool failedReported = false;
  std::atomic<bool> closed{false};
  base::DoneSignal gathered;
  base::DoneSignal closedSig;

  // Runs `fn` on the loop thread and waits for it. Once teardown has begun `fn` is not run, now or later, and
  // the answer is ErrClosed: work queued behind the teardown, or posted after the loop ended, never holds its
  // caller.
  Error run(std::function<void()> fn) {
    // Waiting here would block the thread that has to run the job, so it is called directly.
    if (std::this_thread::get_id() == loopThread) {
      if (loopState->stopping) return Error(ErrClosed);
      fn();
      return {};
    }
    auto job = std::make_shared<LoopJob>();
    job->fn = std::move(fn);
    {
      // The loop thread sets `ended` under this lock, so a job is either refused here or queued
      // before the end, when closing the state's `done` frees its waiter. Holding the lock across
      // the invoke also keeps `ctx` alive: the loop thread drops its reference only after setting
      // `ended`.
      base::MutexLock lk(loopState->mu);
      if (loopState->ended) return Error(ErrClosed);
      loopState->jobs.push_back(job);
      // One dispatch per job, each taking the oldest. The loop thread holds the state for as long as it runs
      // this context's sources.
      g_main_context_invoke_full(
          ctx, G_PRIORITY_DEFAULT,
          [](gpointer d) -> gboolean {
            auto* st = static_cast<LoopState*>(d);
            std::shared_ptr<LoopJob> j;
            {
              base::MutexLock lk(st->mu);
              if (st->jobs.empty()) return G_SOURCE_REMOVE;
              j = std::move(st->jobs.front());
              st->jobs.pop_front();
            }
            if (!st->stopping) {
              j->fn();
              j->ran = true;
            }
            j->done.close();
            return G_SOURCE_REMOVE;
          },
          loopState.get(), nullptr);
    }
    // The loop runs a job before it ends or never: once it has ended, an unfinished job is dropped.
    base::waitAny({&job->done, &loopState->done});
    if (!job->done.closed() || !job->ran) return Error(ErrClosed);
    return {};
  }

  void report(State s) {
    if (s == State::Failed) {
      if (failedReported) return;
      failedReported = true;
    }
    // The state is stored before the callback, so a callback that asks for it sees the new value.
    // Nothing may follow the callback, which can close the connection.
    owner->state_.store(s);
    if (cb.onState) cb.onState(s);
  }

  // Ignores the outcome: a lost DTLS message is sent again by the timer, and RTP bears loss. The
  // stream has a single component, 1, which carries DTLS and RTP alike.
  void sendRaw(const void* data, size_t n) {
    if (agent) lib->nice_agent_send(agent, stream, 1, guint(n), static_cast<const gchar*>(data));
  }

  Error addLocalAddresses() {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return base::errorf("rtc: list interfaces: %s", std::strerror(errno));
    int added = 0;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // getifaddrs lists interfaces without an address too, and their ifa_addr is null.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      bool loop = i->ifa_flags & IFF_LOOPBACK;
      if (settings.loopbackOnly && !loop) continue;
      int fam = i->ifa_addr->sa_family;
      if (fam == AF_INET && !settings.ipv4) continue;
      if (fam == AF_INET6) {
        if (!settings.ipv6) continue;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a scope the peer cannot use
      } else if (fam != AF_INET) {
        continue;
      }
      NiceAddress addr;
      lib->nice_address_init(&addr);
      lib->nice_address_set_from_sockaddr(&addr, i->ifa_addr);
      if (lib->nice_agent_add_local_address(agent, &addr)) ++added;
    }
    freeifaddrs(ifs);
    // With no address added, libnice would look for interfaces itself and pass over the filters
    // above, so this is an error.
    if (added == 0) return Error(base::ErrInvalidConfig).wrap("rtc: no local address to gather");
    return {};
  }

  Error setup() {
    // The first peer connection of the process opens the ICE and SRTP libraries.
    auto libs = mediaLibs();
    if (!libs) return libs.error();
    lib = *libs;
    auto sc = makeSslCtx(localFingerprint);
    if (!sc) return sc.error();
    sslCtx = std::move(*sc);

    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    std::promise<std::thread::id> started;
    auto fut = started.get_future();
    // Captures no `this`, since after a close from a callback the thread can outlive the
    // connection. It takes over the references to the context and loop and drops them at its end.
    // `started` can be captured by reference because setup() waits for it.
    thread = std::thread([c = ctx, l = loop, st = loopState, &started] {
      g_main_context_push_thread_default(c);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(l);
      {
        base::MutexLock lk(st->mu);
        st->ended = true;
      }
      st->done.close();
      g_main_context_pop_thread_default(c);
      g_main_loop_unref(l);
      g_main_context_unref(c);
    });
    // The id has to be known before the first run(), which compares against it.
    loopThread = fut.get();

    // `err` is what went wrong inside the job; `ran` tells whether the job ran at all, and is
    // answered first.
    Error err;
    Error ran = run([&] {
      // Consent freshness makes libnice keep asking whether the peer still accepts traffic, so a
      // peer that vanishes can show up as a failed component.
      agent = lib->nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
      if (!agent) {
        err = Error(base::ErrInvalidConfig).wrap("rtc: new ice agent");
        return;
      }
      g_object_set(agent, "ice-udp", gboolean(settings.udp), "ice-tcp", gboolean(settings.tcp), "upnp", FALSE, nullptr);
      if ((err = addLocalAddresses())) return;
      stream = lib->nice_agent_add_stream(agent, 1);
      if (stream == 0) {
        err = Error(base::ErrInvalidConfig).wrap("rtc: add ice stream");
        return;
      }
      g_signal_connect(agent, "candidate-gathering-done",
                       G_CALLBACK(+[](NiceAgent*, guint, gpointer d) { static_cast<Impl*>(d)->gathered.close(); }),
                       this);
      g_signal_connect(
          agent, "component-state-changed",
          G_CALLBACK(+[](NiceAgent*, guint, guint, guint st, gpointer d) { static_cast<Impl*>(d)->onIceState(st); }),
          this);
      lib->nice_agent_attach_recv(
          agent, stream, 1, ctx,
          [](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer d) {
            static_cast<Impl*>(d)->onPacket(reinterpret_cast<uint8_t*>(buf), len);
          },
          this);
      // The source is attached by hand because g_timeout_add would use the default context, which
      // this loop does not run.
      timer = g_timeout_source_new(kDtlsTimerMs);
      g_source_set_callback(
          timer,
          [](gpointer d) -> gboolean {
            auto* self = static_cast<Impl*>(d);
            // Does nothing until OpenSSL's own retransmission time has passed, so it can be called
            // on each tick.
            if (self->ssl && !self->dtlsDone) DTLSv1_handle_timeout(self->ssl);
            self->endIdleTracks();
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(timer, ctx);
    });
    return ran ? ran : err;
  }

  void teardown() {
    (void)run([&] {
      // From here on, jobs still in the queue are answered as closed and not run, as what they use
      // is about to go.
      loopState->stopping = true;
      {
        // First, so that no writer on another thread reaches the agent once it is gone.
        base::MutexLock lk(sendMu);
        if (srtpOut) lib->srtp_dealloc(srtpOut);
        srtpOut = nullptr;
      }
      if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
        timer = nullptr;
      }
      if (agent) {
        // The signal handlers and the receive callback carry `this`, so they are removed before
        // our reference is dropped, in case something else still holds the agent.
        g_signal_handlers_disconnect_by_data(agent, this);
        if (stream) lib->nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
        g_object_unref(agent);
        agent = nullptr;
      }
      // Tells readers that no more packets will come. They share ownership of the track, so it
      // outlives its place in the map.
      for (auto& [_, t] : tracks) t.track->q_.close();
      tracks.clear();
      if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
      }
      if (srtpIn) {
        lib->srtp_dealloc(srtpIn);
        srtpIn = nullptr;
      }
      g_main_loop_quit(loop);
    });
    // A thread cannot join itself, so when a callback closes the connection the thread is left to
    // finish alone, using only what it captured.
    if (std::this_thread::get_id() == loopThread)
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }

  // Only the DTLS client starts from here; the server waits for the client's first message in
  // onPacket(). ICE may report both CONNECTED and READY, and dtlsStarted lets just the first begin
  // the handshake.
  void onIceState(guint st) {
    if (st == NICE_COMPONENT_STATE_FAILED) {
      report(State::Failed);
    } else if ((st == NICE_COMPONENT_STATE_CONNECTED || st == NICE_COMPONENT_STATE_READY) && dtlsClient &&
               !dtlsStarted && ssl) {
      dtlsStarted = true;
      driveHandshake();
    }
  }

  // Creates the DTLS endpoint; the client starts its handshake once ICE has a working pair.
  Error startDtls(bool client, std::string fingerprint) {
    // Without a fingerprint nothing would tie the peer's certificate to the signalling, so no
    // endpoint is created.
    if (fingerprint.empty()) return base::errorf("%w: no sha-256 fingerprint", Error(ErrBadSdp));
    remoteFingerprint = std::move(fingerprint);
    dtlsClient = client;
    ssl = SSL_new(sslCtx.get());
    if (!ssl) return base::errorf("rtc: dtls: %s", opensslError());
    rbio = BIO_new(BIO_s_mem());
    // An empty memory BIO normally reads as the end of the stream. With -1 it reads as "try
    // again", which is what the gap between two datagrams means.
    BIO_set_mem_eof_return(rbio, -1);
    BIO* wbio = BIO_new(writeMethod());
    BIO_set_data(wbio, this);
    BIO_set_init(wbio, 1);
    // `ssl` now owns both BIOs, and SSL_free() releases them.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kMtu);
    DTLS_set_link_mtu(ssl, kMtu);
    if (client)
      SSL_set_connect_state(ssl);
    else
      SSL_set_accept_state(ssl);
    return {};
  }

  static BIO_METHOD* writeMethod() {
    // One method table serves all connections and is built on first use; each BIO finds its own
    // connection through its data pointer.
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-ice");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int n) -> int {
        // Each write is one DTLS datagram: sent as one ICE packet.
        static_cast<Impl*>(BIO_get_data(b))->sendRaw(data, size_t(n));
        return n;
      });
      BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long {
        switch (cmd) {
          // Has to answer success, or OpenSSL would take each flush of its handshake messages as a
          // failure.
          case BIO_CTRL_FLUSH:
            return 1;
          case BIO_CTRL_DGRAM_QUERY_MTU:
          case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return kMtu;
          default:
            return 0;
        }
      });
      return bm;
    }();
    return m;
  }

  // Called again for each datagram, it takes the handshake as far as the data received allows.
  // Wanting to read is the usual answer while the peer's next messages are on their way; other
  // errors end the connection.
  void driveHandshake() {
    if (!ssl || dtlsDone) return;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      dtlsDone = true;
      onHandshakeDone();
      return;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      report(State::Failed);
    }
  }

  void onHandshakeDone() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    std::string got = peer ? fingerprintOf(peer) : std::string();
    X509_free(peer);
    // The identity is settled before any key is exported. On this and each later failure srtpOut
    // stays null, so SendRtp keeps answering ErrNotConnected.
    if (got.empty() || got != remoteFingerprint) {
      report(State::Failed);  // not the peer the signalling named
      return;
    }
    SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(ssl);
    if (!prof) {
      report(State::Failed);
      return;
    }
    bool gcm = prof->id == SRTP_AEAD_AES_128_GCM;
    // GCM needs 16 + 12 = 28 bytes a side and 56 in all; the other profile needs 16 + 14 = 30 and
    // 60.
    size_t keyLen = 16, saltLen = gcm ? 12 : 14;
    base::SecretBytes material(2 * (keyLen + saltLen));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label goes in without its terminating zero; counting that byte would give keys the peer
    // does not have.
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
        1) {
      report(State::Failed);
      return;
    }
    // Layout: client key, server key, client salt, server salt.
    auto keyOf = [&](bool client) {
      base::SecretBytes k(keyLen + saltLen);
      // With GCM the client's key is bytes 0 to 15 and its salt 32 to 43, the server's key 16 to
      // 31 and its salt 44 to 55. libsrtp2 wants each salt right behind its key.
      std::memcpy(k.data(), material.data() + (client ? 0 : keyLen), keyLen);
      std::memcpy(k.data() + keyLen, material.data() + 2 * keyLen + (client ? 0 : saltLen), saltLen);
      return k;
    };
    // We send with the key of our own DTLS role and receive with that of the other.
    base::SecretBytes outKey = keyOf(dtlsClient), inKey = keyOf(!dtlsClient);
    auto make = [&](base::SecretBytes& key, bool inbound, srtp_t& session) {
      srtp_policy_t pol;
      std::memset(&pol, 0, sizeof pol);
      if (gcm) {
        lib->srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
        lib->srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
      } else {
        // AES-CM-128 with HMAC-SHA1-80.
        lib->srtp_crypto_policy_set_rtp_default(&pol.rtp);
        lib->srtp_crypto_policy_set_rtp_default(&pol.rtcp);
      }
      // One session covers whatever SSRCs turn up, so a new stream needs no setup of its own.
      pol.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
      pol.key = key.data();
      // Packets up to about this many behind the newest are still accepted once; older ones are
      // refused as possible replays.
      pol.window_size = 1024;
      return lib->srtp_create(&session, &pol) == srtp_err_status_ok;
    };
    srtp_t out = nullptr;
    if (!make(inKey, true, srtpIn) || !make(outKey, false, out)) {
      report(State::Failed);
      return;
    }
    {
      base::MutexLock lk(sendMu);
      srtpOut = out;
    }
    // Reported once the lock is released and the session is in place, so the callback may send at
    // once.
    report(State::Connected);
  }

  // Sorts packets by their first byte: 20 to 63 is DTLS, 128 to 191 is RTP or RTCP, and the rest
  // is dropped. Packets that arrive before the keys exist are dropped too.
  void onPacket(uint8_t* data, size_t len) {
    if (len == 0 || closed.load()) return;
    uint8_t b = data[0];
    if (b >= 20 && b <= 63) {  // DTLS
      if (!ssl) return;
      BIO_write(rbio, data, int(len));
      if (!dtlsDone) {
        // A packet can come before ICE reports its state; this stops onIceState() from starting
        // the handshake again.
        dtlsStarted = true;
        driveHandshake();
      } else {
        uint8_t sink[2048];
        // No application data is expected. Reading lets OpenSSL handle alerts and repeated
        // handshake messages, and what it returns is thrown away.
        while (SSL_read(ssl, sink, sizeof sink) > 0) {
        }
        ERR_clear_error();
      }
      return;
    }
    if (b < 128 || b > 191 || len < 12 || !srtpIn) return;
    rxBuf.assign(data, data + len);
    // Goes in as the protected length and comes back as the shorter plain one.
    int n = int(len);
    // RTCP uses the whole second byte for its type, such as 200 for a sender report. In RTP that
    // byte is the marker bit and payload type, so type 111 gives 111 or 239, both outside this
    // range.
    if (data[1] >= 192 && data[1] <= 223) {  // RTCP: authenticated, then dropped
      lib->srtp_unprotect_rtcp(srtpIn, rxBuf.data(), &n);
      return;
    }
    if (lib->srtp_unprotect(srtpIn, rxBuf.data(), &n) != srtp_err_status_ok) return;
    std::span<const uint8_t> pkt(rxBuf.data(), size_t(n));
    // With onRtp set, packets go there as they are and no tracks are made. The span points into
    // rxBuf, which the next packet overwrites.
    if (cb.onRtp) {
      cb.onRtp(pkt);
      return;
    }
    uint32_t ssrc = base::getBigEndian32(&pkt[8]);
    auto now = settings.clock->now();
    auto it = tracks.find(ssrc);
    if (it != tracks.end()) {
      it->second.last = now;
      it->second.track->q_.tryPush(Bytes(pkt.begin(), pkt.end()));  // a reader that falls behind loses packets
      return;
    }
    // The callbacks come last: one may drop the last reference to this connection, which frees it here.
    if (settings.maxTracks != 0 && tracks.size() >= settings.maxTracks) {
      // A refused source is not remembered, so this is called for each of its packets until a
      // place is free.
      if (cb.onTrackRefused) cb.onTrackRefused(ssrc);
      return;
    }
    auto track = std::make_shared<Track>(ssrc);
    // Queued before the track is handed out, so its reader gets the very first packet.
    track->q_.tryPush(Bytes(pkt.begin(), pkt.end()));
    tracks.emplace(ssrc, TrackEntry{track, now});
    if (cb.onTrack) cb.onTrack(std::move(track));
  }

  // Ends the tracks that have been silent for the idle time; called from the loop's timer.
  void endIdleTracks() {
    if (settings.trackIdle.count() <= 0 || tracks.empty()) return;
    auto now = settings.clock->now();
    if (now < nextIdleSweep) return;
    // Sweeps run at a quarter of the idle time: with 2 s they come every 500 ms, so a track ends
    // after roughly 2 to 2.5 s of silence. With 100 ms the quarter would be 25 ms and is raised to
    // 50.
    nextIdleSweep = now + std::max(settings.trackIdle / 4, std::chrono::milliseconds(kDtlsTimerMs));
    std::erase_if(tracks, [&](auto& entry) {
      if (now - entry.second.last < settings.trackIdle) return false;
      // Ends the reader's stream. If the source speaks again, onPacket() makes a new track for it.
      entry.second.track->q_.close();
      return true;
    });
  }

  Result<std::vector<std::string>> gather(const base::Context& c) {
    bool ok = false;
    if (auto err = run([&] { ok = lib->nice_agent_gather_candidates(agent, stream); })) return err;
    if (!ok) return Error(base::ErrInvalidConfig).wrap("rtc: gather candidates");
    // Waits on the caller's thread, outside run(), because the loop has to stay free to deliver
    // the signal that gathering is done.
    auto which = base::waitAny({&gathered, &closedSig, &c.doneSignal()}, std::nullopt);
    // A close is tested first, so it wins even when gathering finished or the context ended at the
    // same time.
    if (closedSig.closed()) return Error(ErrClosed);
    if (!gathered.closed()) return c.err() ? c.err() : Error(base::ErrCanceled);
    (void)which;
    std::vector<std::string> lines;
    Error ran = run([&] {
      GSList* cands = lib->nice_agent_get_local_candidates(agent, stream, 1);
      for (GSList* i = cands; i; i = i->next) {
        auto* cand = static_cast<NiceCandidate*>(i->data);
        bool accepting = cand->transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE ||
                         cand->transport == NICE_CANDIDATE_TRANSPORT_TCP_SO;
        if (accepting && !settings.tcpPassive) continue;
        // libnice's active TCP candidates carry port 9 and are meant for the remote side's passive ones.
        gchar* s = lib->nice_agent_generate_local_candidate_sdp(agent, cand);
        if (s) lines.emplace_back(s);
        g_free(s);
      }
      g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(lib->nice_candidate_free));
    });
    if (ran) return ran;
    return lines;
  }

  Error setRemote(const Description& d) {
    return run([&] {
      std::string ufrag = d.transportUfrag(), pwd = d.transportPwd();
      // Goes in before the candidates, since connectivity checks with those need the credentials.
      lib->nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
      GSList* list = nullptr;
      for (const auto& line : d.allCandidates()) {
        // Multicast-DNS names are never resolved: such candidates are dropped.
        if (line.find(".local ") != std::string::npos) continue;
        NiceCandidate* c = lib->nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
        // A line libnice cannot parse gives null and is skipped; the rest are still used.
        if (c) list = g_slist_append(list, c);
      }
      if (list) lib->nice_agent_set_remote_candidates(agent, stream, 1, list);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(lib->nice_candidate_free));
    });
  }

  Result<LocalParams> localParams(std::vector<std::string> cands, const char* setup) {
    LocalParams p;
    Error ran = run([&] {
      gchar *u = nullptr, *pw = nullptr;
      lib->nice_agent_get_local_credentials(agent, stream, &u, &pw);
      p.ufrag = u ? u : "";
      p.pwd = pw ? pw : "";
      g_free(u);
      g_free(pw);
    });
    if (ran) return ran;
    p.fingerprint = localFingerprint;
    p.setup = setup;
    p.ssrc = owner->ssrc_;
    // A 32-bit value shifted by 31 stays below 2^63, so the id is also positive as a signed 64-bit
    // number.
    p.sessionId = (uint64_t(randomU32()) << 31) | randomU32();
    p.candidates = std::move(cands);
    return p;
  }
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(Settings settings, Callbacks cb) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<Impl>();
  pc->impl_->owner = pc.get();
  pc->impl_->settings = settings;
  pc->impl_->cb = std::move(cb);
  // The low bit keeps the SSRC from being zero.
  pc->ssrc_ = randomU32() | 1;
  if (auto err = pc->impl_->setup()) {
    pc->Close();
    return err;
  }
  return pc;
}

PeerConnection::~PeerConnection() { Close(); }

double PeerConnection::ThreadCPUSeconds() const {
  // After Close() the thread has been joined or detached and its handle must not be used, so the
  // answer is 0.
  if (!impl_ || impl_->closed || !impl_->thread.joinable()) return 0;
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void PeerConnection::Close() {
  // The exchange lets one caller do the teardown; later calls, the destructor's included, return
  // at once.
  if (!impl_ || impl_->closed.exchange(true)) return;
  // Wakes a gather() that is still waiting on another thread.
  impl_->closedSig.close();
  // Without a context setup() failed before it started the thread, and there is nothing to stop.
  if (impl_->ctx) impl_->teardown();
}

Result<std::string> PeerConnection::Answer(const base::Context& c, std::string_view offerText) {
  auto& im = *impl_;
  if (im.closed) return Error(ErrClosed);
  if (im.negotiated) return Error(ErrNegotiated);
  // Set before the offer is even parsed, so a failed attempt uses up this connection too.
  im.negotiated = true;
  auto offer = ParseSdp(offerText);
  if (!offer) return offer.error();
  if (!offer->firstAccepted()) return base::errorf("%w: no media section", Error(ErrBadSdp));
  std::string setup = offer->transportSetup();
  // The answerer takes the client role unless the offerer insists on it.
  bool client = setup != "active";
  Error err;
  Error ran = im.run([&] {
    // The offerer normally controls ICE, but a lite peer cannot, so against one we take that role.
    g_object_set(im.agent, "controlling-mode", gboolean(offer->iceLite), nullptr);
    // The DTLS endpoint has to exist before the remote candidates go in, as a working path or the
    // peer's first packet may follow at once.
    err = im.startDtls(client, offer->transportFingerprint());
  });
  if (ran || err) return ran ? ran : err;
  auto cands = im.gather(c);
  if (!cands) return cands.error();
  auto params = im.localParams(std::move(*cands), client ? "active" : "passive");
  if (!params) return params.error();
  auto answer = WriteAnswer(*offer, *params);
  if (!answer) return answer.error();
  // Comes last, so checks towards the peer's candidates start only once there is an answer to
  // send.
  if (auto e = im.setRemote(*offer)) return e;
  return answer;
}

Result<std::string> PeerConnection::Offer(const base::Context& c) {
  auto& im = *impl_;
  if (im.closed) return Error(ErrClosed);
  if (im.negotiated) return Error(ErrNegotiated);
  im.negotiated = true;
  if (auto e = im.run([&] { g_object_set(im.agent, "controlling-mode", TRUE, nullptr); })) return e;
  auto cands = im.gather(c);
  if (!cands) return cands.error();
  // Leaves the DTLS role to the answerer; SetAnswer() then reads the choice.
  auto params = im.localParams(std::move(*cands), "actpass");
  if (!params) return params.error();
  return WriteOffer(*params);
}

Error PeerConnection::SetAnswer(std::string_view answerText) {
  auto& im = *impl_;
  if (im.closed) return Error(ErrClosed);
  auto answer = ParseSdp(answerText);
  if (!answer) return answer.error();
  if (!answer->firstAccepted()) return base::errorf("%w: answer accepts no media", Error(ErrBadSdp));
  std::string setup = answer->transportSetup();
  // An answer has to settle the roles, so "actpass" or a missing value is refused.
  if (setup != "active" && setup != "passive") return base::errorf("%w: setup %q", Error(ErrBadSdp), setup);
  Error err;
  // The value names the peer's role: when it is passive, we start the handshake.
  bool client = setup == "passive";
  Error ran = im.run([&] {
    // An endpoint already exists after Answer() or an earlier SetAnswer(), and a second would
    // replace it in mid-use.
    if (im.ssl) {
      err = Error(ErrNegotiated);
      return;
    }
    err = im.startDtls(client, answer->transportFingerprint());
  });
  if (ran || err) return ran ? ran : err;
  return im.setRemote(*answer);
}

Error PeerConnection::WriteRtp(uint8_t pt, uint16_t seq, uint32_t ts, std::span<const uint8_t> payload) {
  uint8_t buf[1500];
  if (payload.size() + 12 > sizeof buf) return Error(base::ErrInvalidArgument).wrap("rtc: rtp payload too large");
  // RTP version 2 without padding, extension or contributing sources, so the header is exactly 12
  // bytes. The mask on the next byte keeps the marker bit clear.
  buf[0] = 0x80;
  buf[1] = pt & 0x7f;
  base::putBigEndian16(buf + 2, seq);
  base::putBigEndian32(buf + 4, ts);
  base::putBigEndian32(buf + 8, ssrc_);
  std::memcpy(buf + 12, payload.data(), payload.size());
  return SendRtp(std::span<const uint8_t>(buf, payload.size() + 12));
}

Error PeerConnection::SendRtp(std::span<const uint8_t> packet) {
  auto& im = *impl_;
  if (im.closed) return Error(ErrClosed);
  if (packet.size() < 12 || packet.size() + kSrtpTrailer > 1600)
    return Error(base::ErrInvalidArgument).wrap("rtc: rtp packet size");
  uint8_t buf[1600];
  // srtp_protect encrypts in place and lengthens the packet, so it works on a copy; the size check
  // above left room for the trailer.
  std::memcpy(buf, packet.data(), packet.size());
  int n = int(packet.size());
  // Held through the send: teardown clears srtpOut under it before the agent goes away.
  base::MutexLock lk(im.sendMu);
  // Null means either that the handshake is not done or that teardown has run, and `closed` tells
  // which.
  if (!im.srtpOut) return Error(im.closed ? ErrClosed : ErrNotConnected);
  if (im.lib->srtp_protect(im.srtpOut, buf, &n) != srtp_err_status_ok)
    return Error(base::ErrBadState).wrap("rtc: srtp protect");
  im.sendRaw(buf, size_t(n));
  return {};
}

}  // namespace quorl::rtc
