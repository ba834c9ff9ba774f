#include "core/transport/auth.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "core/base/scope.h"
#include "core/cryptox/labels.h"
#include "core/transport/address.h"
#include "proto/sig/sig.h"

namespace quorl::transport {

using base::Error;
using base::errorf;
using base::Result;

namespace {

// One identity per error code the schema knows, so that callers can test the code of a ServerError.
constexpr base::Sentinel kCodeIdentity[] = {
    base::Sentinel{"server: ERR_OK"},
    base::Sentinel{"server: ERR_UNAUTHENTICATED"},
    base::Sentinel{"server: ERR_USERNAME_TAKEN"},
    base::Sentinel{"server: ERR_DEVICE_MISMATCH"},
    base::Sentinel{"server: ERR_DEVICE_REVOKED"},
    base::Sentinel{"server: ERR_NOT_GROUP_MEMBER"},
    base::Sentinel{"server: ERR_NOT_GROUP_CREATOR"},
    base::Sentinel{"server: ERR_GROUP_FULL"},
    base::Sentinel{"server: ERR_CALL_FULL"},
    base::Sentinel{"server: ERR_RATE_LIMITED"},
    base::Sentinel{"server: ERR_INVALID_SIGNATURE"},
    base::Sentinel{"server: ERR_KDF_VERSION_REJECTED"},
    base::Sentinel{"server: ERR_PAYLOAD_TOO_LARGE"},
    base::Sentinel{"server: ERR_NOT_FOUND"},
    base::Sentinel{"server: ERR_BAD_REQUEST"},
    base::Sentinel{"server: ERR_INTERNAL"},
};
constexpr int kKnownCodes = static_cast<int>(std::size(kCodeIdentity));

// The server's words for a proof whose time is too far from its clock. Its code (ERR_UNAUTHENTICATED) is the
// same for an unknown device or a bad signature; only these words tell a wrong clock, which the person can
// set right, from those.
constexpr std::string_view kProofTimeRefused = "proof time too far from the server's clock";

const base::Sentinel* identityOf(int code) {
  if (code <= 0 || code >= kKnownCodes) return nullptr;
  return &kCodeIdentity[code];
}

using base::Deleter;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;

X509Ptr parseDER(const base::Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Whether the roots (the system's when absent) vouch for the leaf, with the other presented certificates as
// intermediates, for this host name, now, for server authentication. Any failure means "not trusted".
bool chainTrusted(const std::vector<base::Bytes>& presented, const std::optional<std::string>& roots,
                  const std::string& host) {
  if (presented.empty()) return false;
  X509Ptr leaf = parseDER(presented[0]);
  StorePtr store(X509_STORE_new());
  CertStackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr vctx(X509_STORE_CTX_new());
  if (!leaf || !store || !untrusted || !vctx) return false;
  for (size_t i = 1; i < presented.size(); ++i) {
    X509Ptr c = parseDER(presented[i]);
    if (c && sk_X509_push(untrusted.get(), c.get()) > 0) c.release();
  }
  if (roots) {
    BioPtr bio(BIO_new_mem_buf(roots->data(), static_cast<int>(roots->size())));
    if (!bio) return false;
    while (X509Ptr root{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      X509_STORE_add_cert(store.get(), root.get());
    }
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return false;
  }
  if (X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(vctx.get()) == 1;
}

}  // namespace

std::string codeName(int code) {
  const std::string& name = wire::ErrorCode_Name(static_cast<wire::ErrorCode>(code));
  return name.empty() ? std::to_string(code) : name;
}

Error ServerError::error() const {
  std::string text = base::sprintf("server: %s: %s", codeName(Code), Message);
  Error server(ErrServer);
  if (const base::Sentinel* id = identityOf(Code)) {
    Error code(*id);
    return Error::make(std::move(text), {&server, &code});
  }
  return Error::make(std::move(text), {&server});
}

Result<wire::Response> Check(Result<wire::Response> r) {
  if (!r) return r.error();
  if (r->error() == wire::ERR_OK) return r;
  return ServerError{r->error(), r->error_message(), *r}.error();
}

bool IsCode(const Error& err, wire::ErrorCode code) {
  const base::Sentinel* id = identityOf(code);
  return id && err.is(*id);
}

std::optional<wire::ErrorCode> serverCode(const Error& err) {
  for (int c = 1; c < kKnownCodes; ++c) {
    if (err.is(kCodeIdentity[c])) return static_cast<wire::ErrorCode>(c);
  }
  return std::nullopt;
}

Result<ChallengeResult> Challenge(const base::Context& ctx, Conn& conn, std::string_view username,
                                  std::string_view deviceId) {
  wire::Request req;
  auto* begin = req.mutable_auth_begin();
  begin->set_username(std::string(username));
  begin->set_device_id(std::string(deviceId));
  auto resp = Check(conn.Do(ctx, req));
  if (!resp) return resp.error();
  if (!resp->has_auth_challenge() || resp->auth_challenge().nonce().empty()) {
    return Error::msg("transport: empty challenge");
  }
  const auto& ch = resp->auth_challenge();
  return ChallengeResult{base::toBytes(ch.nonce()), ch.server_id()};
}

Result<std::string> ReadServerID(const base::Context& ctx, Conn& conn) {
  auto ch = Challenge(ctx, conn, kProbeUsername, kProbeDeviceID);
  if (!ch) return ch.error();
  return ch->serverId;
}

Error Authenticate(const base::Context& ctx, Conn& conn, std::string_view expectedServerId, std::string_view username,
                   std::string_view deviceId, const base::SecretBytes& key, std::chrono::system_clock::time_point now) {
  // Signing with a key of another size would stop the process; refuse it as the caller's mistake instead.
  if (key.size() != 64) return errorf("%w: device signing key must be 64 bytes", Error(base::ErrInvalidArgument));
  auto ch = Challenge(ctx, conn, username, deviceId);
  if (!ch) return ch.error();
  if (ch->serverId != expectedServerId) {
    return errorf("%w: server id %q", Error(ErrServerIdentityChanged), ch->serverId);
  }
  const int64_t ts = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  base::Bytes signature =
      sig::Sign(key, labels::kAuth, {expectedServerId, username, deviceId, ch->nonce, sig::I64(ts), conn.Binding()});
  wire::Request req;
  auto* proof = req.mutable_auth_proof();
  proof->set_ts(ts);
  proof->set_sig(std::string(signature.begin(), signature.end()));
  auto answer = conn.Do(ctx, req);
  if (answer && answer->error() == wire::ERR_UNAUTHENTICATED && answer->error_message() == kProofTimeRefused) {
    return errorf("%w: %w", Error(ErrClockSkew), Check(std::move(answer)).error());
  }
  return Check(std::move(answer)).error();
}

Result<ProbeResult> Probe(const base::Context& ctx, std::string_view address, const std::optional<std::string>& roots,
                          const netx::Proxy& proxy) {
  auto addr = parseServerAddress(address);
  if (!addr) return addr.error();
  DialOptions opts;
  opts.Insecure = true;
  opts.Proxy = proxy;
  auto conn = Dial(ctx, addr->canonical, opts);
  if (!conn) return conn.error();
  auto closer = base::ScopeExit([c = *conn] { c->Close(); });

  const auto& presented = (*conn)->PeerCertificates();
  if (presented.empty()) return errorf("%w: no certificate", Error(ErrNetwork));
  auto serverId = ReadServerID(ctx, **conn);
  if (!serverId) return serverId.error();
  return ProbeResult{addr->canonical, *serverId, certSHA256(presented[0]), chainTrusted(presented, roots, addr->host)};
}

}  // namespace quorl::transport
