#include "core/api/serverconf.h"

#include "core/base/file.h"
#include "core/base/json.h"
#include "core/base/secret.h"

namespace quorl::api {

using base::Error;
using base::errorf;
using base::Json;
using base::Result;

proxyConf::~proxyConf() { base::secureZero(Password); }

netx::Proxy proxyConf::netx() const {
  netx::Proxy p;
  p.Enabled = Enabled;
  p.Host = Host;
  p.Port = Port;
  p.Username = Username;
  p.Password = Password;
  return p;
}

namespace {

// A missing key leaves the field as it is; a present key must hold the right JSON type.
Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return errorf("%w: %q must be a string", Error(base::ErrBadJson), key);
  out = it->get<std::string>();
  return {};
}

Error readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return errorf("%w: %q must be a boolean", Error(base::ErrBadJson), key);
  out = it->get<bool>();
  return {};
}

Error readPort(const Json& obj, const char* key, uint16_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
    return errorf("%w: %q must be a number from 0 to 65535", Error(base::ErrBadJson), key);
  }
  out = static_cast<uint16_t>(it->get<int64_t>());
  return {};
}

Error parseServerConf(std::string_view text, serverConf& conf, std::string& legacyPassword) {
  auto j = base::parseJson(text);
  if (!j) return j.error();
  if (!j->is_object()) return errorf("%w: not an object", Error(base::ErrBadJson));
  if (auto err = readString(*j, "url", conf.URL)) return err;
  if (auto err = readString(*j, "server_id", conf.ServerID)) return err;
  if (auto err = readString(*j, "cert_sha256", conf.CertSHA256)) return err;
  auto proxy = j->find("proxy");
  if (proxy == j->end() || proxy->is_null()) return {};
  if (!proxy->is_object()) return errorf("%w: \"proxy\" must be an object", Error(base::ErrBadJson));
  if (auto err = readBool(*proxy, "enabled", conf.Proxy.Enabled)) return err;
  if (auto err = readString(*proxy, "host", conf.Proxy.Host)) return err;
  if (auto err = readPort(*proxy, "port", conf.Proxy.Port)) return err;
  if (auto err = readString(*proxy, "username", conf.Proxy.Username)) return err;
  return readString(*proxy, "password", legacyPassword);
}

}  // namespace

Result<serverConf> loadServerConf(const std::filesystem::path& dataDir, secret::SecretStore& ss,
                                  const base::Logger& log) {
  serverConf conf;
  auto text = base::readFile(dataDir / kServerFile);
  std::string legacyPassword;
  if (text) {
    Error err = parseServerConf(*text, conf, legacyPassword);
    base::secureZero(*text);
    if (err) {
      base::secureZero(legacyPassword);
      return err;
    }
  } else if (!text.error().is(base::ErrFileNotFound)) {
    return text.error();
  }

  if (!legacyPassword.empty()) {
    // An older file kept the password in clear; the next save moves it into the secret store.
    conf.Proxy.Password = std::move(legacyPassword);
    return conf;
  }
  auto stored = ss.Get(kProxyPasswordItem);
  if (stored) {
    conf.Proxy.Password = std::string(stored->view());
  } else if (!stored.error().is(secret::ErrSecretNotFound)) {
    conf.Proxy.PasswordUnknown = true;
    log.warn("proxy password unreadable", {{"err", stored.error()}});
  }
  return conf;
}

Result<std::string> encodeServerConf(const serverConf& conf) {
  Json j = Json::object();
  if (!conf.URL.empty()) j["url"] = conf.URL;
  if (!conf.ServerID.empty()) j["server_id"] = conf.ServerID;
  if (!conf.CertSHA256.empty()) j["cert_sha256"] = conf.CertSHA256;
  Json proxy = Json::object();
  proxy["enabled"] = conf.Proxy.Enabled;
  if (!conf.Proxy.Host.empty()) proxy["host"] = conf.Proxy.Host;
  if (conf.Proxy.Port != 0) proxy["port"] = conf.Proxy.Port;
  if (!conf.Proxy.Username.empty()) proxy["username"] = conf.Proxy.Username;
  j["proxy"] = std::move(proxy);
  return base::dumpJson(j);
}

Error saveServerConf(const std::filesystem::path& dataDir, secret::SecretStore& ss, const serverConf& conf) {
  if (!conf.Proxy.PasswordUnknown) {
    Error err = conf.Proxy.Password.empty() ? ss.Delete(kProxyPasswordItem)
                                            : ss.Set(kProxyPasswordItem, base::bytesOf(conf.Proxy.Password));
    if (err) return err;
  }
  auto bytes = encodeServerConf(conf);
  if (!bytes) return bytes.error();
  return base::writeFileAtomic(dataDir / kServerFile, *bytes, 0600);
}

}  // namespace quorl::api
