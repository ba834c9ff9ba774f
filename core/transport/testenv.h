#pragma once
// What the transport's tests and benchmark share: the stand-in server in a temporary directory, pinned dial
// options for it, and a registered device that can authenticate. Test-only.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/log.h"
#include "core/base/secret.h"
#include "core/base/tempdir.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "core/transport/auth.h"
#include "core/transport/conn.h"
#include "proto/sig/sig.h"
#include "testserver/server.h"

namespace quorl::transport::testing {

using base::TempDir;

inline base::Logger quietLog() {
  return base::Logger([](std::string_view) {}, base::Level::Error);
}

// The stand-in server on 127.0.0.1, with its data in a directory of its own.
struct StandIn {
  TempDir dir;
  std::unique_ptr<testserver::Server> server;

  base::Error start(testserver::Options opts = {}) {
    opts.dataDir = dir.path();
    opts.log = quietLog();
    auto s = testserver::Server::start(std::move(opts));
    if (!s) return s.error();
    server = std::move(*s);
    return base::Error();
  }
  testserver::Server* operator->() { return server.get(); }

  DialOptions pinned() const {
    DialOptions o;
    o.PinSHA256 = server->fingerprint();
    return o;
  }
  base::Result<std::shared_ptr<Conn>> dial(const base::Context& ctx) const {
    return Dial(ctx, server->url(), pinned());
  }
};

// A device of a freshly registered account.
struct Device {
  std::string username;
  std::string deviceId;
  base::SecretBytes key;  // Ed25519, 64 bytes
};

// Registers an account with one device over its own connection, as the core does at sign-up.
inline base::Result<Device> registerDevice(const base::Context& ctx, const StandIn& srv, const std::string& username) {
  Device d;
  d.username = username;
  d.deviceId = base::hexEncode(cryptox::Random(16));
  d.key = cryptox::NewEd25519();
  base::SecretBytes identity = cryptox::NewEd25519();
  const base::Bytes ikPub = cryptox::Ed25519Public(identity);
  const base::Bytes dkPub = cryptox::Ed25519Public(d.key);
  const base::Bytes dhPub = cryptox::Random(32);
  const base::Bytes spkPub = cryptox::Random(32);
  auto str = [](const base::Bytes& b) { return std::string(b.begin(), b.end()); };

  auto conn = srv.dial(ctx);
  if (!conn) return conn.error();
  auto ch = Challenge(ctx, **conn, username, d.deviceId);
  if (!ch) return ch.error();

  wire::Request req;
  auto* reg = req.mutable_register_();
  reg->set_username(username);
  reg->set_kdf_version(1);
  reg->set_ik_sign_pub(str(ikPub));
  auto* rec = reg->mutable_device();
  rec->set_device_id(d.deviceId);
  rec->set_device_key_pub(str(dkPub));
  rec->set_device_dh_pub(str(dhPub));
  rec->set_sig_add_dev(str(sig::Sign(identity, labels::kAddDevice, {d.deviceId, dkPub, dhPub})));
  auto* spk = reg->mutable_spk();
  spk->set_spk_id(1);
  spk->set_pub(str(spkPub));
  spk->set_sig(str(sig::Sign(d.key, labels::kSignedPreKey, {sig::U32(1), spkPub})));
  for (uint32_t i = 1; i <= 3; ++i) {
    auto* opk = reg->add_opks();
    opk->set_opk_id(i);
    opk->set_pub(str(cryptox::Random(32)));
  }
  reg->set_sig(str(sig::Sign(identity, labels::kRegister, {ch->serverId, username, ch->nonce})));
  if (auto r = Check((*conn)->Do(ctx, req)); !r) return r.error();
  return d;
}

// A request that needs an authenticated connection and has a small answer.
inline wire::Request getDevicesOf(const std::string& username) {
  wire::Request req;
  req.mutable_get_devices()->add_usernames(username);
  return req;
}

}  // namespace quorl::transport::testing
