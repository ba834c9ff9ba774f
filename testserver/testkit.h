#pragma once
// Helpers for tests that talk to the stand-in server over its wire protocol: a small WebSocket client that
// speaks one Frame per message (requests may be in flight together), and accounts and devices with real keys
// that register, log in and authenticate the way the core does.
//
//   TestAccount alice("alice");
//   TestDevice& phone = alice.addDevice();
//   ASSERT_FALSE(registerAccount(*srv, alice, phone));
//   auto s = openSession(*srv, alice, phone);   // authenticated WireClient
//   auto r = (*s)->call(req);                   // Result<wire::Response>
//   auto p = (*s)->nextPush();                  // Result<wire::Push>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/base/testing/test_limit.h"
#include "testserver/server.h"
#include "wire/v1/wire.pb.h"

namespace quorl::testserver {

using namespace std::chrono_literals;

inline constexpr base::Sentinel ErrClientTimeout{"testkit: timed out"};
inline constexpr base::Sentinel ErrClientClosed{"testkit: connection closed"};

class WireClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string path = "/ws";
    // Highest TLS version offered (TLS1_3_VERSION by default), to check what the server refuses.
    int maxTlsVersion = 0;
    // Verify the server's chain and name against this authority instead of accepting any certificate.
    std::string caPem;
    // False: never read, so pings go unanswered (a dead client).
    bool read = true;
  };
  static base::Result<std::unique_ptr<WireClient>> connect(Options options);
  static base::Result<std::unique_ptr<WireClient>> connect(const Server& srv);
  ~WireClient();

  // Sends a request with the next req_id and returns that id.
  uint64_t send(const wire::Request& req);
  // Waits for the response to one request; unless told, up to shortly before the test's limit, as an answer is
  // expected (base/testing/test_limit.h).
  base::Result<wire::Response> await(uint64_t reqId, std::chrono::milliseconds timeout = base::testing::patient(5s));
  base::Result<wire::Response> call(const wire::Request& req,
                                    std::chrono::milliseconds timeout = base::testing::patient(5s)) {
    return await(send(req), timeout);
  }
  // The oldest push not yet taken; unless told, waited for up to shortly before the test's limit.
  base::Result<wire::Push> nextPush(std::chrono::milliseconds timeout = base::testing::patient(5s));
  // True when no push arrives within the time.
  bool noPushWithin(std::chrono::milliseconds d) { return !nextPush(d); }
  // The pushes that come: first the `expected` ones that `counts` (any push, unless given), however long they
  // take on a loaded machine, then any more within `window` of the last, to see that no others follow.
  std::vector<wire::Push> takePushes(size_t expected, std::chrono::milliseconds window = 150ms,
                                     const std::function<bool(const wire::Push&)>& counts = {});
  // Sends bytes as one binary WebSocket message.
  void sendRaw(std::string bytes);
  // True once the server closed the connection (or it failed) within the time; unless told, up to shortly before
  // the test's limit.
  bool waitClosed(std::chrono::milliseconds timeout = base::testing::patient(5s));
  bool closed() const;
  void close();

  const base::Bytes& binding() const { return binding_; }
  const std::string& peerFingerprint() const { return fingerprint_; }
  // The raw messages received, for checks on framing (req_id of pushes and the like).
  std::vector<wire::Frame> frames() const;

  struct Impl;

 private:
  explicit WireClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  base::Bytes binding_;
  std::string fingerprint_;
};

// The HTTP status that a WebSocket upgrade request for `path` gets from a server on loopback.
base::Result<int> upgradeStatus(uint16_t port, const std::string& path);

struct TestDevice {
  std::string id;
  base::SecretBytes signPriv;
  base::Bytes signPub;
  base::Bytes dhPub;
  wire::DeviceRecord record;
  wire::SignedPreKey spk;
  uint32_t nextOpkId = 1;

  // A fresh batch of one-time prekeys with ids counting on.
  std::vector<wire::OneTimePreKey> makeOpks(int n);
  // A new signed prekey, one id further.
  wire::SignedPreKey rotateSpk();
};

struct TestAccount {
  explicit TestAccount(std::string name);
  std::string username;
  base::SecretBytes ikPriv;
  base::Bytes ikPub;
  std::vector<std::unique_ptr<TestDevice>> devices;

  // A device with keys, a record signed by this account and a first signed prekey.
  TestDevice& addDevice();
};

// Unix seconds now.
int64_t unixNow();

// Request builders.
wire::Request authBeginReq(const std::string& username, const std::string& deviceId);
wire::Request authProofReq(const TestAccount& a, const TestDevice& d, const std::string& serverId,
                           const std::string& nonce, const base::Bytes& binding, int64_t ts);
wire::Request registerReq(const TestAccount& a, TestDevice& d, const std::string& serverId, const std::string& nonce,
                          int opks = 30);
wire::Request addDeviceReq(const TestAccount& a, TestDevice& d, int opks = 30);
wire::Request revokeReq(const TestAccount& a, const std::string& deviceId, int64_t ts);
wire::Request ackReq(const std::string& msgId);
// A fan-out to the given devices, one made-up ciphertext each.
wire::Request sendReq(const std::string& msgId, const std::vector<std::string>& recipients,
                      const std::vector<std::pair<std::string, std::string>>& targets, bool single = false);

// Registers the account with `d` as its first device over a connection of its own, as the core does.
base::Error registerAccount(const Server& srv, TestAccount& a, TestDevice& d, int opks = 30);
// Adds a further device over a connection of its own.
base::Error addDevice(const Server& srv, TestAccount& a, TestDevice& d, int opks = 30);
// Authenticates a connection as the device; the same connection if given.
base::Error authenticate(WireClient& c, const TestAccount& a, const TestDevice& d, const std::string& serverId);
base::Result<std::unique_ptr<WireClient>> openSession(const Server& srv, const TestAccount& a, const TestDevice& d);

// "ERR_X: message" for a failed response, empty for success: easy to compare in tests.
std::string codeOf(const base::Result<wire::Response>& r);

}  // namespace quorl::testserver
