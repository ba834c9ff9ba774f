#pragma once
// The ICE and SRTP libraries (libnice, libsrtp2), opened on the first call that needs them rather than with the
// core library: they and what they pull in (GnuTLS, the UPnP stack, NSS...) are about three quarters of the
// libraries the core adds to the program, and the program opens the core library on its way to its first frame.
//
// `mediaLibs()` opens both once per process, thread-safely, resolves every function the peer connection uses
// into a table and initialises libsrtp2. The libraries are never closed: GObject types cannot be unregistered.
// Any failure (a library or a function missing, libsrtp2 refusing to start) is remembered: every later call
// answers the same error, wrapping ErrMediaLibrary, and nothing is retried.
//
//   auto libs = rtc::mediaLibs();
//   if (!libs) return libs.error();  // "calls: cannot load libnice.so.10: ..."
//   NiceAgent* agent = (*libs)->nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
//
// The headers' types, enums and macros are used as ever; only the calls go through the table.

#include <nice/agent.h>
#include <srtp2/srtp.h>

#include <mutex>

#include "core/base/error.h"

namespace quorl::rtc {

inline constexpr base::Sentinel ErrMediaLibrary{"calls: cannot load"};

// Every libnice and libsrtp2 function the core calls, under its own name.
struct MediaLibs {
  decltype(&::nice_agent_new_full) nice_agent_new_full = nullptr;
  decltype(&::nice_agent_add_stream) nice_agent_add_stream = nullptr;
  decltype(&::nice_agent_attach_recv) nice_agent_attach_recv = nullptr;
  decltype(&::nice_agent_gather_candidates) nice_agent_gather_candidates = nullptr;
  decltype(&::nice_agent_get_local_credentials) nice_agent_get_local_credentials = nullptr;
  decltype(&::nice_agent_get_local_candidates) nice_agent_get_local_candidates = nullptr;
  decltype(&::nice_agent_generate_local_candidate_sdp) nice_agent_generate_local_candidate_sdp = nullptr;
  decltype(&::nice_agent_parse_remote_candidate_sdp) nice_agent_parse_remote_candidate_sdp = nullptr;
  decltype(&::nice_agent_set_remote_credentials) nice_agent_set_remote_credentials = nullptr;
  decltype(&::nice_agent_set_remote_candidates) nice_agent_set_remote_candidates = nullptr;
  decltype(&::nice_agent_send) nice_agent_send = nullptr;
  decltype(&::nice_agent_add_local_address) nice_agent_add_local_address = nullptr;
  decltype(&::nice_address_init) nice_address_init = nullptr;
  decltype(&::nice_address_set_from_sockaddr) nice_address_set_from_sockaddr = nullptr;
  decltype(&::nice_candidate_free) nice_candidate_free = nullptr;

  decltype(&::srtp_init) srtp_init = nullptr;
  decltype(&::srtp_create) srtp_create = nullptr;
  decltype(&::srtp_dealloc) srtp_dealloc = nullptr;
  decltype(&::srtp_protect) srtp_protect = nullptr;
  decltype(&::srtp_unprotect) srtp_unprotect = nullptr;
  decltype(&::srtp_unprotect_rtcp) srtp_unprotect_rtcp = nullptr;
  decltype(&::srtp_crypto_policy_set_aes_gcm_128_16_auth) srtp_crypto_policy_set_aes_gcm_128_16_auth = nullptr;
  // AES-CM-128 with HMAC-SHA1-80: the header's srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 is a macro for it.
  decltype(&::srtp_crypto_policy_set_rtp_default) srtp_crypto_policy_set_rtp_default = nullptr;
};

// The process's media libraries, opened on the first call; the same answer for ever after.
base::Result<const MediaLibs*> mediaLibs();

namespace internal {

// The file names the libraries are opened by.
struct MediaLibNames {
  const char* nice = "libnice.so.10";
  const char* srtp = "libsrtp2.so.1";
};

// One load of the two libraries by the given names: `mediaLibs()` holds the process's one, tests make their own
// to reach the failures.
class MediaLibLoader {
 public:
  explicit MediaLibLoader(MediaLibNames names) : names_(names) {}
  MediaLibLoader(const MediaLibLoader&) = delete;
  MediaLibLoader& operator=(const MediaLibLoader&) = delete;

  // Opens the libraries on the first call, once, however many threads ask; later calls answer what it found.
  base::Result<const MediaLibs*> get();

 private:
  base::Error load();

  MediaLibNames names_;
  std::once_flag once_;
  // Written inside the once only; read after it.
  MediaLibs libs_;
  base::Error err_;
};

}  // namespace internal
}  // namespace quorl::rtc
