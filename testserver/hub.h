#pragma once
// The protocol side of the server: connection states, every request's checks and effects, envelope queues
// and pushes, and the test hooks that change how requests are answered. The network layer hands it whole
// WebSocket messages and gives it a `Peer` per connection to send through; everything here runs under one
// lock, so the order in which messages are queued to peers follows the order of the changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "testserver/state.h"
#include "wire/v1/wire.pb.h"

namespace quorl::testserver {

class Sfu;
struct SfuDelivery;

using Case = wire::Request::BodyCase;
// Matches every request case in a fault.
inline constexpr Case kAnyCase = wire::Request::BODY_NOT_SET;

// The answer to a refused request.
inline wire::Response errorResponse(wire::ErrorCode code, std::string message) {
  wire::Response r;
  r.set_error(code);
  r.set_error_message(std::move(message));
  return r;
}

// Queued envelopes pushed to a connection and not yet acknowledged, at most: a device back after a long time
// away gets its queue in pieces, the next as acknowledgements come, not all at once at authentication. Well
// above what a client may leave unacknowledged for a while (group messages waiting for their key, envelopes it
// will try again), so that those never hold up the rest.
inline constexpr size_t kPushWindow = 4096;

// Largest message the server sends (the client closes on anything larger).
inline constexpr size_t kMaxOutgoingMessage = 4u << 20;
// Largest message the server reads: a fan-out carries one ciphertext per target device.
inline constexpr size_t kMaxIncomingMessage = 64u << 20;

using Message = std::shared_ptr<const std::string>;

// One connection as the hub sees it. Implemented by the network layer; every method may be called from any
// thread and never blocks.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual uint64_t id() const = 0;
  // The 32 bytes exported from this connection's TLS session.
  virtual const base::Bytes& binding() const = 0;
  // Queues messages; they go out in the order queued, the first after `delay`.
  virtual void send(std::vector<Message> messages, std::chrono::milliseconds delay = {}) = 0;
  // Closes the connection: at once, or once everything queued so far is written.
  virtual void close(bool afterQueued) = 0;
};

// A change in how the next requests of one case are answered.
struct Fault {
  enum class Action {
    Error,    // answer `code` with `message`; the request is not carried out
    Delay,    // carry the request out; send the answer (and what follows it) after `delay`
    Swallow,  // carry the request out; never answer it
    Drop,     // close the connection without carrying the request out
    Raw,      // answer with the message `raw` as it is (any bytes); the request is not carried out
    Answer,   // answer with `answer` under the request's id; the request is not carried out
  };
  Case kind = kAnyCase;
  Action action = Action::Error;
  // Only requests from this user's connections (empty: anyone's).
  std::string username;
  int count = 1;
  wire::ErrorCode code = wire::ERR_INTERNAL;
  std::string message = "injected failure";
  std::chrono::milliseconds delay{0};
  std::string raw;
  wire::Response answer;
};

// Which connections a hook acts on; empty fields match every connection. A username or device id matches only
// authenticated connections.
struct Select {
  std::string username;
  std::string deviceId;
  uint64_t connection = 0;
};

struct ConnectionInfo {
  uint64_t id = 0;
  std::string phase;  // "new", "challenged", "authenticated"
  std::string username;
  std::string deviceId;
  std::string loginUser;  // account of a successful add_device on this connection
  base::Bytes binding;    // the channel binding exported from this connection's TLS session
};

class Hub {
 public:
  struct Config {
    std::string serverId;
    std::set<uint32_t> kdfVersions{1, 255};
    std::shared_ptr<base::Clock> clock;  // absent: the real one
    base::Logger log;
    size_t pushWindow = kPushWindow;  // 0 counts as 1
  };

  Hub(std::unique_ptr<Store> store, Config config);
  ~Hub();

  void attach(std::shared_ptr<Peer> peer);
  void detach(uint64_t peerId);
  // Handles one received message of a connection; messages of one connection arrive one at a time. False:
  // the message is not a frame and the connection must close.
  bool onMessage(uint64_t peerId, std::string_view message);
  // Periodic work: removes unfinished uploads older than an hour and compacts the journal.
  void maintenance();
  // Forgets every connection (server shutdown); closes none.
  void detachAll();

  // ---- test hooks ----
  void inject(Fault fault);
  void clearFaults();
  uint64_t requestCount(Case kind) const;
  std::vector<ConnectionInfo> connections() const;
  // Closed at the next change a test may wait for: a connection came or went, or a request was handled.
  std::shared_ptr<const base::DoneSignal> nextChange() const;
  // Each returns the number of connections it acted on.
  size_t drop(const Select& which);
  size_t push(const Select& which, const wire::Push& push);
  size_t sendRaw(const Select& which, std::string bytes);
  void setServerId(std::string id);
  std::string serverId() const;
  // Revokes as a signed revocation would, with the same pushes and closes.
  base::Error revokeDevice(const std::string& username, const std::string& deviceId);

  // ---- inspection (copies) ----
  std::optional<AccountState> account(const std::string& username) const;
  std::vector<wire::Envelope> queue(const std::string& username, const std::string& deviceId) const;
  // How many envelopes the device has not acknowledged, without copying them.
  size_t queueLength(const std::string& username, const std::string& deviceId) const;
  std::optional<BlobState> blob(const std::string& id) const;
  base::Result<std::string> blobData(const std::string& id) const;
  std::optional<wire::GroupInfo> group(const std::string& id) const;
  std::vector<std::string> blobIds() const;
  std::vector<std::string> groupIds() const;

  // The media forwarding unit of calls and probes (its own test hooks).
  Sfu& sfu() { return *sfu_; }

 private:
  struct Conn;
  struct Outcome;
  class Handlers;

  int64_t nowMs() const;
  Conn* find(uint64_t peerId);
  std::vector<Conn*> matching(const Select& which);
  std::vector<Conn*> deviceConns(const std::string& username, const std::string& deviceId);
  std::vector<Conn*> accountConns(const std::string& username);
  void pushTo(const std::vector<Conn*>& conns, const wire::Push& push);
  void pushToOthers(const std::string& username, const wire::Push& push);
  void pushToAccountExcept(const std::string& username, const std::string& exceptDevice, const wire::Push& push);
  void deliver(const std::vector<records::Delivery>& deliveries);
  // Pushes the next queued envelopes of the connection's device that its window allows, in queue order:
  // into `after` (behind the answer of the connection's own request) when given, otherwise at once.
  void pump(Conn& c, std::vector<wire::Push>* after);
  // The envelopes with these sequence numbers were acknowledged: they leave the windows of the device's
  // connections, which take the next ones.
  void acknowledged(const std::string& username, const std::string& deviceId, const std::vector<uint64_t>& seqs,
                    Conn& requester, std::vector<wire::Push>& after);
  base::Error revokeLocked(const std::string& username, const std::string& deviceId, Conn* requester);
  void noteSeen(const std::string& username);
  void deliverRoom(const std::vector<SfuDelivery>& pushes, Conn* requester, std::vector<wire::Push>& after);
  void noteChange();
  // Notes a change when it goes out of scope: declared before the state lock, so that a waiter woken by it
  // finds the change done.
  struct ChangeNote {
    Hub& hub;
    ~ChangeNote() { hub.noteChange(); }
  };

  mutable std::mutex mu_;
  mutable std::mutex changeMu_;
  std::shared_ptr<base::DoneSignal> change_ = std::make_shared<base::DoneSignal>();  // guarded by changeMu_
  std::unique_ptr<Store> store_;
  Config config_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<Fault> faults_;
  std::map<int, uint64_t> counts_;
  std::unique_ptr<Sfu> sfu_;
};

// One push as a frame ready to send.
Message encodePush(const wire::Push& push);

}  // namespace quorl::testserver
