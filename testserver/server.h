#pragma once
// The stand-in messaging server: TLS 1.3 WebSocket on loopback, one binary wire Frame per message, the whole
// request/push contract of the wire schema (calls excepted), state kept durably in a data directory, and
// hooks that let a test change how the server answers.
//
// Starting one inside a test:
//
//   quorl::testserver::Options o;
//   o.dataDir = tmpDir;                        // state, certificate and server id live here
//   auto srv = quorl::testserver::Server::start(std::move(o));   // 127.0.0.1, a free port
//   ASSERT_TRUE(srv) << srv.error().text();
//   (*srv)->url();            // "wss://127.0.0.1:41234/ws"
//   (*srv)->fingerprint();    // SHA-256 of the leaf certificate's DER, 64 hex characters: the pin
//   (*srv)->serverId();       // "standin-1" unless set
//   (*srv)->failNext(wire::Request::kSend, wire::ERR_INTERNAL, 2);      // next two sends fail
//   (*srv)->delayNext(wire::Request::kAuthProof, 300ms);                // answer late
//   (*srv)->drop({.username = "alice"});                                // cut alice's sessions now
//   (*srv)->queue("bob", bobDevice);                                    // what bob has not acknowledged
//   (*srv)->freeze(); ... (*srv)->thaw();                               // a hung server process
//
// The server stops when the object goes; starting another on the same directory brings back its state and
// its certificate.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "testserver/cert.h"
#include "testserver/hub.h"
#include "testserver/sfu.h"
#include "testserver/state.h"
#include "wire/v1/wire.pb.h"

namespace quorl::testserver {

inline constexpr const char* kDefaultServerId = "standin-1";

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  std::filesystem::path dataDir;
  // The server's identity string. Empty: the one stored in the data directory, else kDefaultServerId. A given
  // one is stored for the next start.
  std::string serverId;
  std::string path = "/ws";
  std::set<uint32_t> kdfVersions{1, 255};
  // Idle connections get a ping after this long and are closed when nothing comes back within as long again.
  std::chrono::milliseconds pingInterval{30'000};
  int threads = 2;
  // Queued envelopes pushed to a connection and not yet acknowledged, at most (kPushWindow).
  size_t pushWindow = kPushWindow;
  // Serve this certificate instead of the one kept in the data directory (which is made on first start).
  std::optional<CertKey> certificate;
  // The server's time (absent: the real one).
  std::shared_ptr<base::Clock> clock;
  base::Logger log;
  // Candidates of the forwarding unit's offers: calls offer both; media probes offer none unless told.
  CandidateSet callCandidates;
  CandidateSet probeCandidates{false, false};
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and the listener and releases the data directory. Hooks do nothing afterwards.
  void stop();

  std::string host() const;
  uint16_t port() const;
  std::string address() const;  // host:port
  std::string url() const;      // wss://host:port/path
  std::string fingerprint() const;
  std::string certificatePem() const;
  std::string serverId() const;

  // ---- test hooks: answers ----
  // The next `count` requests of `kind` (kAnyCase: of any kind) are answered with `code` and not carried out.
  void failNext(Case kind, wire::ErrorCode code, int count = 1, std::string message = "injected failure");
  // ... are carried out and answered after `delay` (messages that follow the answer wait with it).
  void delayNext(Case kind, std::chrono::milliseconds delay, int count = 1);
  // ... are carried out and never answered.
  void swallowNext(Case kind, int count = 1);
  // ... close their connection instead of being carried out.
  void dropNext(Case kind, int count = 1);
  // ... are answered with these bytes as one WebSocket message, whatever they are.
  void rawReplyNext(Case kind, std::string bytes, int count = 1);
  // ... are answered with this response (whatever its body), under their own request ids.
  void answerNext(Case kind, wire::Response answer, int count = 1);
  void inject(Fault fault);
  void clearFaults();
  // Requests received so far of one kind (kAnyCase: of all kinds), counted before any check.
  uint64_t requestCount(Case kind) const;
  // Waits until `holds` is true, checking it again whenever a connection comes or goes or a request has been
  // handled; false when it is still false after `limit` (real time).
  bool awaitState(const std::function<bool()>& holds, std::chrono::milliseconds limit) const;

  // ---- test hooks: connections ----
  std::vector<ConnectionInfo> connections() const;
  // Each returns how many connections it acted on.
  size_t drop(const Select& which = {});
  size_t push(const Select& which, const wire::Push& push);
  size_t sendRaw(const Select& which, std::string bytes);
  // New connections get this certificate; open ones keep theirs.
  base::Error setCertificate(const CertKey& cert);
  void setServerId(std::string id);
  // As a signed revocation would: pushes, then the device's connections close.
  base::Error revokeDevice(const std::string& username, const std::string& deviceId);
  // Stops the server answering entirely, as a stopped process would: no handler runs until thaw(), while the
  // kernel still accepts connections and acknowledges their data. Returns once every server thread waits.
  // Hooks that only queue work (push, drop) take effect after thaw(); stop() thaws first.
  void freeze();
  void thaw();
  // Runs the periodic clean-up now (unfinished uploads older than an hour, journal compaction).
  void maintenance();
  // The media forwarding unit, for its own hooks (candidates of offers, killing a leg); null once stopped.
  Sfu* sfu();

  // ---- inspection ----
  std::optional<AccountState> account(const std::string& username) const;
  std::vector<wire::Envelope> queue(const std::string& username, const std::string& deviceId) const;
  // How many envelopes the device has not acknowledged. Cheap: a test may poll it while the server works,
  // where a copy of a long queue would hold the server's lock for as long as the copy takes.
  size_t queueLength(const std::string& username, const std::string& deviceId) const;
  std::optional<BlobState> blob(const std::string& id) const;
  base::Result<std::string> blobData(const std::string& id) const;
  std::vector<std::string> blobIds() const;
  std::optional<wire::GroupInfo> group(const std::string& id) const;
  std::vector<std::string> groupIds() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::testserver
