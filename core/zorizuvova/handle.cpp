/*
 * Turns a serialised configuration into an open facade, then carries commands, events and audio
 * between the caller and that facade. Open hands the keychain opener to open, which checks the
 * options before it opens the secret store and then the facade. Calls on a Handle hold mu_ as
 * readers and test closed_ before they touch core_; Close takes mu_ as the writer to set closed_,
 * so by the time it closes the facade those calls have left it and later ones turn back.
 */
#include "core/zorizuvova/handle.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "api/v1/api.pb.h"
#include "core/platform/secret/secret.h"
#include "core/transport/address.h"
#include "proto/fields.h"

namespace quorl::zorizuvova {

namespace fs = std::filesystem;
namespace v1 = quorl::api::v1;
using base::Error;
using base::errorf;
using base::Result;
using base::SecretBytes;

// Fixed when this file is compiled, so no configuration can switch a running library into
// accepting test options.
bool testingBuild() {
#ifdef QUORL_TESTING
  return true;
#else
  return false;
#endif
}

namespace {

// Built once, on first use; the reference stays valid for the life of the process.
const Error& invalidConfig() {
  static const Error e(base::ErrInvalidConfig);
  return e;
}

// Absolute and lexically clean, without a trailing separator: the keychain service is derived from this text.
Result<std::string> absoluteClean(const std::string& dir) {
  std::error_code ec;
  // A relative path is resolved against the working directory of this moment; later changes of
  // directory do not affect the result.
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) return Error::msg(ec.message());
  // Works on the text alone, so symbolic links stay unresolved and the parts need not exist:
  // "/x/a/../data/" becomes "/x/data/", and the loop below makes it "/x/data". The size check
  // there keeps the root "/" from becoming empty.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The platform's keychain: the Secret Service, without falling back to plain files.
Result<secret::OpenedStore> keychainOpener(const std::string& absDataDir) { return secret::Open(absDataDir); }

// The plain-file store, which only the testing library offers.
Result<secret::OpenedStore> fileOpener(const std::string& absDataDir) { return secret::OpenFile(absDataDir); }

}  // namespace

Handle::Handle(std::unique_ptr<api::Core> core, base::Logger log) : core_(std::move(core)), log_(std::move(log)) {}

Handle::~Handle() { Close(); }

// The reader lock is held until the result is serialised, so Close cannot tear the facade down
// under a running command. Readers share the lock, so several commands may run at once. The parsed
// command and the result are wiped on each path out, since both may hold secrets in ordinary
// strings.
Result<SecretBytes> Handle::Call(std::span<const uint8_t> command) {
  base::ReaderLockOf lk(mu_);
  if (closed_) return Error(ErrHandleClosed);
  v1::Command cmd;
  if (!cmd.ParseFromArray(command.data(), static_cast<int>(command.size()))) {
    // A failed parse can leave the fields read so far in the message.
    protofields::wipeMessage(cmd);
    return errorf("zorizuvova: decode command: %w", Error::msg("proto: cannot parse quorl.api.v1.Command"));
  }
  v1::Result res = core_->Call(base::Context::background(), cmd);
  protofields::wipeMessage(cmd);
  // Checked here because serialising would let the bad string through, and the receiver's parser
  // would then reject the whole result.
  if (!protofields::validUtf8(res)) {
    protofields::wipeMessage(res);
    return errorf("zorizuvova: encode result: %w", Error::msg("proto: string field holds invalid UTF-8"));
  }
  SecretBytes out(res.ByteSizeLong());
  bool ok = res.SerializeToArray(out.data(), static_cast<int>(out.size()));
  protofields::wipeMessage(res);
  if (!ok) return errorf("zorizuvova: encode result: %w", Error::msg("proto: cannot serialise quorl.api.v1.Result"));
  return out;
}

void Handle::SetEventHandler(EventBytesHandler handler) {
  base::ReaderLockOf lk(mu_);
  if (closed_) return;
  // An empty function must clear the handler, not be wrapped: calling it from the lambda below
  // would throw.
  if (!handler) {
    core_->SetEventHandler(nullptr);
    return;
  }
  // The lambda owns the handler and its own copy of the logger and captures nothing of the Handle
  // itself. An event that cannot be encoded is logged and dropped, as there is no caller to return
  // an error to.
  core_->SetEventHandler([handler = std::move(handler), log = log_](const v1::Event& ev) {
    if (!protofields::validUtf8(ev)) {
      log.error("zorizuvova: marshal event failed", {{"err", "proto: string field holds invalid UTF-8"}});
      return;
    }
    SecretBytes bytes(ev.ByteSizeLong());
    if (!ev.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
      log.error("zorizuvova: marshal event failed", {{"err", "proto: cannot serialise quorl.api.v1.Event"}});
      return;
    }
    handler(bytes.span());
  });
}

void Handle::AudioPush(std::span<const int16_t> samples) {
  base::ReaderLockOf lk(mu_);
  if (closed_) return;
  core_->AudioPush(samples);
}

size_t Handle::AudioPull(std::span<int16_t> out) {
  base::ReaderLockOf lk(mu_);
  if (closed_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return 0;
  }
  return core_->audio().Pull(out);
}

// BeginClose runs without the lock, because a call under way holds it as a reader and may end only
// once the facade is told to stop. The first caller to set closed_ goes on to core_->Close(); a
// later one returns at the check, which is what lets the destructor follow an explicit Close.
void Handle::Close() {
  // Before waiting for the calls under way: one of them may be waiting on the network.
  core_->BeginClose();
  {
    base::WriterLockOf lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  core_->Close();
}

Result<std::unique_ptr<Handle>> Open(std::span<const uint8_t> config, const base::Logger& log) {
  return open(config, keychainOpener, log);
}

// The checks run from decoding to data_dir, profile, build restrictions and server pair, and the
// first failure decides the error text. The secret store comes before the facade, which needs it
// in its configuration.
Result<std::unique_ptr<Handle>> open(std::span<const uint8_t> config, const SecretStoreOpener& opener,
                                     const base::Logger& log) {
  v1::OpenConfig oc;
  if (!oc.ParseFromArray(config.data(), static_cast<int>(config.size()))) {
    return errorf("zorizuvova: decode config: %w: %w", invalidConfig(),
                  Error::msg("proto: cannot parse quorl.api.v1.OpenConfig"));
  }
  if (oc.data_dir().empty()) return errorf("zorizuvova: data_dir is required: %w", invalidConfig());
  // Only an empty profile gets the default; the match is exact, so "V1" is refused.
  std::string profile = oc.kdf_profile().empty() ? "v1" : oc.kdf_profile();
  if (profile != "v1" && profile != "test") {
    return errorf("zorizuvova: unknown kdf_profile %q: %w", oc.kdf_profile(), invalidConfig());
  }
  // Gathered before the build is looked at, so that a configuration with both a test option and a
  // server is refused for the test option.
  const bool testOptions = !oc.test_ca_pem().empty() || profile == "test" || oc.file_secret_store();
  const bool presetServer = !oc.server_url().empty() || !oc.server_id().empty();
  std::string presetURL;
  if (!testingBuild()) {
    if (testOptions) return errorf("zorizuvova: test-only options rejected in production build: %w", invalidConfig());
    if (presetServer) {
      return errorf("zorizuvova: server_url/server_id are test-only (choose the server in the UI): %w",
                    invalidConfig());
    }
  } else if (presetServer) {
    if (oc.server_url().empty() || oc.server_id().empty()) {
      return errorf("zorizuvova: server_url and server_id go together: %w", invalidConfig());
    }
    auto url = transport::NormalizeURL(oc.server_url());
    if (!url) return errorf("zorizuvova: server_url: %w: %w", invalidConfig(), url.error());
    presetURL = *url;
  }

  auto dir = absoluteClean(oc.data_dir());
  if (!dir) return errorf("zorizuvova: abs data_dir: %w", dir.error());

  const bool fileStore = testingBuild() && oc.file_secret_store();
  auto ss = fileStore ? fileOpener(*dir) : opener(*dir);
  if (!ss) return errorf("zorizuvova: open secret store: %w", ss.error());

  api::Config cfg;
  cfg.DataDir = *dir;
  cfg.Profile = profile;
  // The facade's configuration shares the store just opened, along with its note of whether that
  // store is insecure.
  cfg.SecretStore = ss->store;
  cfg.InsecureSecretStore = ss->insecure;
  cfg.Logger = log;
  // In other builds these fields keep their defaults; the checks above have already refused a
  // configuration that sets them.
  if (testingBuild()) {
    cfg.TestRootsPEM = oc.test_ca_pem();
    cfg.PresetServerURL = presetURL;
    cfg.PresetServerID = presetServer ? oc.server_id() : "";
  }
  auto core = api::Core::Open(std::move(cfg));
  if (!core) return errorf("zorizuvova: open core: %w", core.error());
  return std::make_unique<Handle>(std::move(*core), log);
}

}  // namespace quorl::zorizuvova
