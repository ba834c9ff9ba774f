/*
 * Opens libnice and libsrtp2 at run time and fills a table of function pointers from them. A
 * caller's request reaches a loader that does the work once: it opens both files, binds each table
 * entry and then starts libsrtp2 through the table. The first failure stops that chain and is
 * stored as the answer. On success callers get a pointer into the loader itself, so the table
 * lives as long as the loader does.
 */
#include "core/call/rtc/media_libs.h"

#include <dlfcn.h>

#include <string>

namespace quorl::rtc {

namespace internal {
namespace {

std::string lastDlError() {
  // dlerror() clears the message it returns, so it is read once, straight after the call that
  // failed.
  const char* why = dlerror();
  return why ? why : "unknown error";
}

base::Error loadError(const char* library, std::string why) {
  // The %w keeps ErrMediaLibrary in the error, so callers can test for it whatever the library or
  // reason.
  return base::errorf("%w %s: %s", base::Error(ErrMediaLibrary), library, why);
}

// Opens `library` for good, or answers why it cannot be.
base::Result<void*> open(const char* library) {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a call. RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return loadError(library, lastDlError());
  return handle;
}

// Points `fn` at the library's function `name`; the prototype is the one the library's header declares.
template <class Fn>
base::Error bind(void* handle, const char* library, Fn& fn, const char* name) {
  // Drops any older message, so that a failure reports this lookup.
  dlerror();
  void* sym = dlsym(handle, name);
  if (!sym) return loadError(library, lastDlError());
  fn = reinterpret_cast<Fn>(sym);
  return {};
}

}  // namespace

base::Result<const MediaLibs*> MediaLibLoader::get() {
  // Threads that arrive during the load wait for it. load() returns its errors, so the flag counts
  // as done after a failure too, which is what makes the failure last.
  std::call_once(once_, [this] { err_ = load(); });
  if (err_) return err_;
  return &libs_;
}

base::Error MediaLibLoader::load() {
  auto nice = open(names_.nice);
  if (!nice) return nice.error();
  auto srtp = open(names_.srtp);
  if (!srtp) return srtp.error();

  MediaLibs& l = libs_;
  base::Error err;
  auto bindNice = [&](auto& fn, const char* name) {
    // After the first failure the remaining binds do nothing, so the error names the first
    // function missing.
    if (!err) err = bind(*nice, names_.nice, fn, name);
  };
  auto bindSrtp = [&](auto& fn, const char* name) {
    if (!err) err = bind(*srtp, names_.srtp, fn, name);
  };
  bindNice(l.nice_agent_new_full, "nice_agent_new_full");
  bindNice(l.nice_agent_add_stream, "nice_agent_add_stream");
  bindNice(l.nice_agent_attach_recv, "nice_agent_attach_recv");
  bindNice(l.nice_agent_gather_candidates, "nice_agent_gather_candidates");
  bindNice(l.nice_agent_get_local_credentials, "nice_agent_get_local_credentials");
  bindNice(l.nice_agent_get_local_candidates, "nice_agent_get_local_candidates");
  bindNice(l.nice_agent_generate_local_candidate_sdp, "nice_agent_generate_local_candidate_sdp");
  bindNice(l.nice_agent_parse_remote_candidate_sdp, "nice_agent_parse_remote_candidate_sdp");
  bindNice(l.nice_agent_set_remote_credentials, "nice_agent_set_remote_credentials");
  bindNice(l.nice_agent_set_remote_candidates, "nice_agent_set_remote_candidates");
  bindNice(l.nice_agent_send, "nice_agent_send");
  bindNice(l.nice_agent_add_local_address, "nice_agent_add_local_address");
  bindNice(l.nice_address_init, "nice_address_init");
  bindNice(l.nice_address_set_from_sockaddr, "nice_address_set_from_sockaddr");
  bindNice(l.nice_candidate_free, "nice_candidate_free");
  bindSrtp(l.srtp_init, "srtp_init");
  bindSrtp(l.srtp_create, "srtp_create");
  bindSrtp(l.srtp_dealloc, "srtp_dealloc");
  bindSrtp(l.srtp_protect, "srtp_protect");
  bindSrtp(l.srtp_unprotect, "srtp_unprotect");
  bindSrtp(l.srtp_unprotect_rtcp, "srtp_unprotect_rtcp");
  bindSrtp(l.srtp_crypto_policy_set_aes_gcm_128_16_auth, "srtp_crypto_policy_set_aes_gcm_128_16_auth");
  bindSrtp(l.srtp_crypto_policy_set_rtp_default, "srtp_crypto_policy_set_rtp_default");
  // Leaves before srtp_init could be called through a null pointer. The table may be half filled,
  // but get() then answers the error and not its address.
  if (err) return err;

  // The library's one initialisation in this process: its crypto kernel and self-tests.
  if (srtp_err_status_t st = l.srtp_init(); st != srtp_err_status_ok)
    return loadError(names_.srtp, base::sprintf("srtp_init failed with status %d", int(st)));
  return {};
}

}  // namespace internal

base::Result<const MediaLibs*> mediaLibs() {
  static internal::MediaLibLoader loader{internal::MediaLibNames{}};
  return loader.get();
}

}  // namespace quorl::rtc
