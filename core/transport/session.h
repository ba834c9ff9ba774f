#pragma once
// The server session: keeps one account's authenticated connection alive while the account is unlocked.
// Run dials and authenticates, publishes the connection, hands every push on, reports connects and
// disconnects, and after any failure waits with growing, randomised delays before it tries again. A device
// the server reports as revoked stops the loop for good.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/base/sync.h"
#include "core/base/thread_annotations.h"
#include "core/transport/conn.h"

namespace quorl::transport {

// Each attempt (dial and authentication together) gets this long.
inline constexpr auto kAttemptTimeout = std::chrono::seconds(15);
// A connection that lasted this long resets the delay to the minimum.
inline constexpr auto kStableConnection = std::chrono::seconds(10);
inline constexpr auto kDefaultMinBackoff = std::chrono::seconds(1);
inline constexpr auto kDefaultMaxBackoff = std::chrono::seconds(30);

struct SessionConfig {
  std::string ServerID;  // every authentication must see this id
  // Opens a new unauthenticated connection; reads the address, pin and proxy afresh on every call.
  std::function<base::Result<std::shared_ptr<Conn>>(const base::Context&)> Dial;
  std::string Username;
  std::string DeviceID;
  base::SecretBytes Key;  // the device's Ed25519 signing private key, 64 bytes
  // Callbacks, each optional, all called on Run's thread one at a time and never under the session's lock.
  std::function<void(wire::Push)> OnPush;
  std::function<void()> OnConnected;
  std::function<void(bool)> OnState;                          // true after each connect, false after each disconnect
  std::function<void(const base::Error&)> OnFatal;            // once, when the loop stops for good
  std::function<void(const base::Error&)> OnIdentityChanged;  // on each attempt failing on the server's identity
  // On each attempt the server refuses with an error code (a revocation goes to OnFatal instead): nothing the
  // loop can mend, such as this computer's clock (ErrClockSkew), so the person has to be told.
  std::function<void(const base::Error&)> OnRefused;
  base::Clock::duration MinBackoff{};                         // zero: 1 s
  base::Clock::duration MaxBackoff{};                         // zero: 30 s
  // The clock of the waits and of the authentication proofs (absent: the real one), and for tests the random
  // source of the waits' spread, returning a uniform integer from 0 to n inclusive (absent: a seeded generator).
  std::shared_ptr<base::Clock> Clock;
  std::function<int64_t(int64_t n)> Random;
};

class Session {
 public:
  explicit Session(SessionConfig cfg);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The reconnect loop; returns when the context ends or the device is revoked. Called once.
  void Run(const base::Context& ctx);
  // Forces a reconnect at once: ends a wait, closes the published connection, and discards the connection of
  // an attempt in progress. Any thread, any time, also before Run.
  void Kick();
  // Whether a connection is published now.
  bool Connected() const;
  // One request on the current connection, waiting for one while offline. Never repeated on a later
  // connection. Once Run has ended: the revocation's ServerError, or ErrConnectionClosed.
  base::Result<wire::Response> Do(const base::Context& ctx, const wire::Request& req);
  // One request on the current connection without waiting for its answer (see Conn::Post). Never waits for a
  // connection: offline it fails at once with ErrConnectionClosed; once Run has ended, as Do does.
  base::Error Post(const wire::Request& req);

 private:
  base::Result<std::shared_ptr<Conn>> connect(const base::Context& ctx);
  bool sleep(const base::Context& ctx, base::Clock::duration d);
  void state(bool connected);
  int64_t random(int64_t n);

  SessionConfig cfg_;
  base::Signal kick_;
  mutable base::Mutex mu_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::shared_ptr<base::DoneSignal> ready_ GUARDED_BY(mu_);  // closed while a connection is published
  base::DoneSignal stopped_;
  base::Error stopErr_ GUARDED_BY(mu_);
  base::Mutex randMu_;
  std::mt19937_64 rng_ GUARDED_BY(randMu_);
};

std::shared_ptr<Session> NewSession(SessionConfig cfg);

}  // namespace quorl::transport
