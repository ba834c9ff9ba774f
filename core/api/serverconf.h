#pragma once
// The chosen server and the proxy settings of one data directory: "server.json" beside the vault, with the
// proxy password kept in the secret store instead of the file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/netx/proxy.h"
#include "core/platform/secret/secret.h"

namespace quorl::api {

inline constexpr std::string_view kServerFile = "server.json";
// The secret-store item of the proxy password: distinct from the vault's items, so a wipe keeps it.
inline constexpr std::string_view kProxyPasswordItem = secret::kItemProxyPassword;

struct proxyConf {
  bool Enabled = false;
  std::string Host;
  uint16_t Port = 0;
  std::string Username;
  std::string Password;  // in memory only
  // The stored password could not be read at open. Saving then leaves the stored item alone until a password
  // is set explicitly, so a passing secret-store failure never deletes it.
  bool PasswordUnknown = false;

  proxyConf() = default;
  proxyConf(const proxyConf&) = default;
  proxyConf& operator=(const proxyConf&) = default;
  ~proxyConf();  // overwrites the password

  // A fresh proxy-settings value for one consumer.
  netx::Proxy netx() const;
  // True when a password is stored (or may be, when it could not be read).
  bool passwordSet() const { return PasswordUnknown || !Password.empty(); }
};

struct serverConf {
  std::string URL;         // normalised WebSocket URL; empty when no server is chosen
  std::string ServerID;    // as announced in the server's authentication challenge
  std::string CertSHA256;  // lower-case hex SHA-256 of the server's leaf certificate: the pin
  proxyConf Proxy;

  bool configured() const { return !URL.empty() && !ServerID.empty(); }
};

// Missing file: empty settings. Malformed file or a value of the wrong type: an error.
base::Result<serverConf> loadServerConf(const std::filesystem::path& dataDir, secret::SecretStore& ss,
                                        const base::Logger& log);
// Password item first (a secret-store failure leaves the file untouched), then the file, atomically.
base::Error saveServerConf(const std::filesystem::path& dataDir, secret::SecretStore& ss, const serverConf& conf);

// The file's bytes for `conf` (never holding a password).
base::Result<std::string> encodeServerConf(const serverConf& conf);

}  // namespace quorl::api
