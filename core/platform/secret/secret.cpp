/*
 * Decides which store serves a data directory and implements the plain-file one. The decision
 * rests on the marker and on whether a vault exists: with a vault, the recorded backend is
 * binding; without one, the caller's choice is taken and wrapped so that the first Set records it.
 * Opening is not purely a read, since a vault without a marker gets one at that point.
 */
#include "core/platform/secret/secret.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/encoding.h"
#include "core/base/file.h"
#include "core/cryptox/cryptox.h"
#include "core/platform/secret/secret_service.h"

namespace quorl::secret {

namespace {

namespace fs = std::filesystem;
using base::errorf;

constexpr std::string_view kVaultFile = "vault.json";
constexpr std::string_view kSecretsDir = "secrets";

// Item names are fixed by the code; anything else (a path, above all) is refused.
Error checkName(std::string_view name) {
  // Allows 1 to 64 characters. With no dot or slash permitted, a name like "../x" is refused and
  // dir_ / name stays inside the directory.
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) return errorf("%w: secret item name %q", Error(base::ErrInvalidArgument), name);
  return Error();
}

// Returns a view into the argument, so the text must outlive it. For " file\n", b is 1 and e is 4,
// giving 4 characters; all-blank text gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Creates the directory first, as it may not exist yet when the first secret is stored. ReadMarker
// trims the newline off again.
Error writeMarker(const fs::path& dir, std::string_view name) {
  Error err = base::ensurePrivateDir(dir);
  if (!err) err = base::writeFileAtomic(dir / kMarkerFile, std::string(name) + "\n", 0600);
  if (err) return errorf("secret: write backend marker: %w", err);
  return Error();
}

// Used while a directory has no vault: records the backend in the marker together with the first secret.
class MarkingStore : public SecretStore {
 public:
  MarkingStore(std::shared_ptr<SecretStore> inner, fs::path dir, std::string name)
      : inner_(std::move(inner)), dir_(std::move(dir)), name_(std::move(name)) {}

  // Get and Delete leave the marker alone: only storing a secret commits the directory to a
  // backend.
  Error Delete(std::string_view name) override { return inner_->Delete(name); }
  Result<SecretBytes> Get(std::string_view name) override { return inner_->Get(name); }
  Error Set(std::string_view name, std::span<const uint8_t> value) override {
    {
      // The marker comes before the secret, so a failed marker write stores nothing, and done_
      // stays false for the next Set to retry. The lock covers this step only; the inner Set runs
      // outside it.
      std::lock_guard lk(mu_);
      if (!done_) {
        auto marker = ReadMarker(dir_);
        if (!marker) return marker.error();
        // A marker naming another backend is overwritten, because this wrapper is only handed out
        // when no vault was found.
        if (*marker != name_) {
          if (Error e = writeMarker(dir_, name_)) return e;
        }
        done_ = true;
      }
    }
    return inner_->Set(name, value);
  }

 private:
  std::shared_ptr<SecretStore> inner_;
  fs::path dir_;
  std::string name_;
  std::mutex mu_;
  bool done_ = false;
};

Result<std::shared_ptr<SecretStore>> openBackend(const Backend& backend, const std::string& service,
                                                 const fs::path& dir) {
  auto store = backend.open(service, dir);
  // Whatever the backend's own cause, the error carries ErrStorageUnavailable, with the cause
  // added after it.
  if (!store) return errorf("secret: %s: %w: %v", backend.name, Error(ErrStorageUnavailable), store.error());
  return store;
}

}  // namespace

// ---- file store ----

Error FileSecretStore::Delete(std::string_view name) {
  if (Error e = checkName(name)) return e;
  return base::removeFile(dir_ / name);
}

Result<SecretBytes> FileSecretStore::Get(std::string_view name) {
  if (Error e = checkName(name)) return e;
  auto v = base::readSecretFile(dir_ / name);
  if (!v && v.error().is(base::ErrFileNotFound)) return ErrSecretNotFound;
  return v;
}

Error FileSecretStore::Set(std::string_view name, std::span<const uint8_t> value) {
  if (Error e = checkName(name)) return e;
  // The directory is created on the first Set, so opening or reading a store does not leave an
  // empty one behind.
  if (Error e = base::ensurePrivateDir(dir_)) return e;
  return base::writeFileAtomic(dir_ / name, value, 0600);
}

// ---- choosing the store ----

std::string ServiceName(std::string_view dataDir) {
  // Hashes the path as spelled: "/a" and "/a/" give different services, so a directory must be
  // passed the same way each time.
  auto digest = cryptox::SHA256(base::bytesOf(dataDir));
  return "quorl:" + base::hexEncode(digest).substr(0, 16);
}

Result<std::string> ReadMarker(const fs::path& dir) {
  auto text = base::readFile(dir / kMarkerFile);
  if (!text) {
    // A missing marker and a blank one both come out as an empty name; other read failures are
    // returned as errors.
    if (text.error().is(base::ErrFileNotFound)) return std::string();
    return errorf("secret: read backend marker: %w", text.error());
  }
  return std::string(trim(*text));
}

Result<OpenedStore> OpenWith(const std::string& service, const fs::path& dir, const Backend* backend, bool forceFile) {
  auto marker = ReadMarker(dir);
  if (!marker) return marker.error();
  auto files = std::make_shared<FileSecretStore>(dir / kSecretsDir);

  std::error_code ec;
  if (fs::exists(dir / kVaultFile, ec)) {
    std::string name = *marker;
    if (name.empty()) {
      // A vault from before markers existed: its device secret tells where it was made.
      bool fileSecret = fs::exists(dir / kSecretsDir / kItemDeviceSecret, ec);
      // A device secret among the files means the file store. Otherwise the offered backend is
      // assumed, or the file store when none is offered or files are forced.
      name = (!fileSecret && backend && !forceFile) ? backend->name : std::string(kFileBackendName);
      if (Error e = writeMarker(dir, name)) return e;
    }
    // Holds even when a backend is on offer and files were not forced. The marker is already
    // settled, so no MarkingStore is needed.
    if (name == kFileBackendName) return OpenedStore{files, true};
    // A vault recorded as "secret-service" fails here when files are forced, when no backend is
    // given or when the offered one has another name.
    if (forceFile || !backend || name != backend->name) {
      return errorf("secret: vault uses %q: %w", name, Error(ErrBackendMismatch));
    }
    auto store = openBackend(*backend, service, dir);
    if (!store) return store.error();
    return OpenedStore{std::move(*store), false};
  }

  if (forceFile) return OpenedStore{std::make_shared<MarkingStore>(files, dir, std::string(kFileBackendName)), true};
  // Files are never a silent substitute: without a backend they must be asked for.
  if (!backend) return ErrStorageUnavailable;
  auto store = openBackend(*backend, service, dir);
  if (!store) return store.error();
  return OpenedStore{std::make_shared<MarkingStore>(std::move(*store), dir, backend->name), false};
}

Result<OpenedStore> Open(const std::string& dataDir) {
  // A local is enough, since OpenWith uses the pointer only during the call and the wrapper keeps
  // its own copy of the name.
  Backend backend = SecretServiceBackend();
  return OpenWith(ServiceName(dataDir), dataDir, &backend, false);
}

// The service name can be empty because only a backend receives it, and none is passed.
Result<OpenedStore> OpenFile(const std::string& dataDir) { return OpenWith("", dataDir, nullptr, true); }

}  // namespace quorl::secret
