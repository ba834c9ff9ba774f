#pragma once
// Server answers with an error code, the authentication bound to the TLS channel, and the probe that shows a
// person which server they are about to trust.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/netx/proxy.h"
#include "core/transport/conn.h"

namespace quorl::transport {

// Every ServerError tests as ErrServer and, for a code the schema knows, as that code (see IsCode).
inline constexpr base::Sentinel ErrServer{"transport: server error"};

// A response whose error code is not ERR_OK. Its error text is "server: <code name>: <message>", the code
// printed as its decimal value when the schema does not know it.
struct ServerError {
  wire::ErrorCode Code = wire::ERR_OK;
  std::string Message;
  wire::Response Resp;

  base::Error error() const;
};

// An error passes unchanged; a response with an error code becomes that code's ServerError; otherwise the
// response.
base::Result<wire::Response> Check(base::Result<wire::Response> r);
// Whether the error is, or wraps, a ServerError with this code.
bool IsCode(const base::Error& err, wire::ErrorCode code);
// The code of a ServerError the error is or wraps, when the schema knows it.
std::optional<wire::ErrorCode> serverCode(const base::Error& err);
// The enumerator name of a code, or its decimal value when the schema does not know it.
std::string codeName(int code);

struct ChallengeResult {
  base::Bytes nonce;
  std::string serverId;  // may be empty
};
base::Result<ChallengeResult> Challenge(const base::Context& ctx, Conn& conn, std::string_view username,
                                        std::string_view deviceId);

// The server id, read with a challenge for the "probe" account; no proof follows.
inline constexpr std::string_view kProbeUsername = "probe";
inline constexpr std::string_view kProbeDeviceID = "00000000000000000000000000000000";
base::Result<std::string> ReadServerID(const base::Context& ctx, Conn& conn);

// Proves the device to the server: a challenge, then a signature (device key, purpose auth) over the expected
// server id, username, device id, nonce, the time in Unix seconds and the connection's channel binding. A
// refusal is a ServerError; one for the proof's time also tests as ErrClockSkew.
base::Error Authenticate(const base::Context& ctx, Conn& conn, std::string_view expectedServerId,
                         std::string_view username, std::string_view deviceId, const base::SecretBytes& key,
                         std::chrono::system_clock::time_point now);

struct ProbeResult {
  std::string Address;  // canonical
  std::string ServerID;
  std::string Fingerprint;  // of the leaf certificate
  bool Trusted = false;     // whether the roots vouch for the certificate and the host name
};
// Connects without verifying anything, reads the server id, fingerprints the certificate and reports whether
// it would be trusted. The connection is closed on every way out.
base::Result<ProbeResult> Probe(const base::Context& ctx, std::string_view address,
                                const std::optional<std::string>& roots, const netx::Proxy& proxy);

}  // namespace quorl::transport
