#pragma once
// The bridge between the exported functions and the facade: decodes and checks the open configuration,
// opens the data directory's secret store and the facade, and wraps the facade in a Handle that turns bytes
// into messages and back and closes the facade exactly once, while no other call on the handle runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/api/core.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/platform/secret/secret.h"
#include "core/zorizuvova/rwlock.h"

namespace quorl::zorizuvova {

inline constexpr base::Sentinel ErrHandleClosed{"zorizuvova: handle closed"};

// Receives the serialised bytes of each event; they are overwritten with zeros once it returns.
using EventBytesHandler = std::function<void(std::span<const uint8_t> event)>;

class Handle {
 public:
  Handle(std::unique_ptr<api::Core> core, base::Logger log);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The serialised Result of one serialised Command. Errors: a closed handle, undecodable command bytes, a
  // Result that cannot be encoded; command failures travel inside the Result.
  base::Result<base::SecretBytes> Call(std::span<const uint8_t> command);
  void SetEventHandler(EventBytesHandler handler);
  void AudioPush(std::span<const int16_t> samples);
  // Samples delivered; a closed handle, or no call, zero-fills `out`.
  size_t AudioPull(std::span<int16_t> out);
  void Close();

 private:
  PreferWriterLock mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<api::Core> core_;
  base::Logger log_;
};

// Opens the secret store of an absolute data directory: the store and whether it keeps its items in files.
using SecretStoreOpener = std::function<base::Result<secret::OpenedStore>(const std::string& absDataDir)>;

// Opens a handle from serialised OpenConfig bytes with the platform's keychain secret store. Configuration
// failures wrap base::ErrInvalidConfig.
base::Result<std::unique_ptr<Handle>> Open(std::span<const uint8_t> config, const base::Logger& log);
// The same with the secret store opened by `opener` (the file store, when the configuration asks for it in the
// testing library, is opened without it).
base::Result<std::unique_ptr<Handle>> open(std::span<const uint8_t> config, const SecretStoreOpener& opener,
                                           const base::Logger& log);

// True when the library accepts the test-only options of the open configuration.
bool testingBuild();

}  // namespace quorl::zorizuvova
