#include "core/api/core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/api/account.h"
#include "core/base/file.h"
#include "proto/fields.h"

namespace quorl::api {

namespace fs = std::filesystem;
using base::errorf;

namespace {

inline constexpr std::string_view kLockFile = "lock";

// The key-derivation settings of each profile: the account identity's and the vault's.
identity::Profile identityProfile(const std::string& profile) {
  return profile == "test" ? identity::ProfileTest : identity::ProfileV1;
}

vault::Params vaultParams(const std::string& profile) {
  return profile == "test" ? vault::kParamsTest : vault::kParamsV1;
}

}  // namespace

// Opens (creating if needed) the lock file and takes an exclusive, non-blocking advisory lock on it. flock, not
// fcntl: fcntl locks never conflict within one process, and a second open in the same process must fail too.
Result<int> lockDataDir(const fs::path& dir) {
  fs::path path = dir / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("open %s: %s", path.string(), base::errnoText(errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error(ErrDataDirInUse);
    return errorf("lock %s: %s", path.string(), base::errnoText(e));
  }
}

Core::Core(Config cfg)
    : cfg_(std::move(cfg)),
      idp_(identityProfile(cfg_.Profile)),
      vault_(cfg_.DataDir, cfg_.SecretStore, vaultParams(cfg_.Profile)),
      log_(cfg_.Logger),
      closeCtx_(base::Context::background().withCancel()) {}

Result<std::unique_ptr<Core>> Core::Open(Config cfg) {
  if (cfg.DataDir.empty() || !cfg.SecretStore) return Error::msg("api: DataDir and SecretStore are required");
  fs::path dir(cfg.DataDir);
  if (auto err = base::ensurePrivateDir(dir)) return err;
  auto fd = lockDataDir(dir);
  if (!fd) return fd.error();
  auto conf = loadServerConf(dir, *cfg.SecretStore, cfg.Logger);
  if (!conf) {
    ::close(*fd);
    return errorf("api: read server.json: %w", conf.error());
  }
  if (!cfg.PresetServerURL.empty()) {
    // The testing library's confirmed server: kept in memory only, and without a pin.
    conf->URL = cfg.PresetServerURL;
    conf->ServerID = cfg.PresetServerID;
    conf->CertSHA256.clear();
  }

  std::unique_ptr<Core> core(new Core(std::move(cfg)));
  {
    // Not shared yet (the dispatcher starts below): the locks are never contended.
    base::MutexLock op(core->opMu_);
    base::WriterLock srv(core->srvMu_);
    core->lockFd_ = *fd;
    core->srv_ = std::move(*conf);
  }
  core->dispatcher_ = std::thread([c = core.get()] { c->dispatchLoop(); });
  return core;
}

Core::~Core() { Close(); }

void Core::Close() {
  closeCtx_.cancel();
  {
    base::MutexLock op(opMu_);
    if (closed_) return;
    closed_ = true;
    stopLocked();
  }
  {
    base::MutexLock ev(evMu_);
    evClosed_ = true;
  }
  evCond_.notify_all();
  evDone_.wait();
  if (dispatcher_.joinable()) dispatcher_.join();
  base::MutexLock op(opMu_);
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

void Core::SetEventHandler(EventHandler handler) {
  base::WriterLock lk(hmu_);
  handler_ = std::move(handler);
}

void Core::emit(v1::Event ev) {
  {
    base::MutexLock lk(evMu_);
    if (evClosed_) {
      protofields::wipeMessage(ev);  // events carry message texts
      return;
    }
    evQ_.push_back(std::move(ev));
  }
  evCond_.notify_one();
}

void Core::dispatchLoop() {
  for (;;) {
    v1::Event ev;
    {
      base::MutexLock lk(evMu_);
      lk.wait(evCond_, [&] {
        evMu_.assertHeld();
        return !evQ_.empty() || evClosed_;
      });
      if (evQ_.empty()) break;
      ev = std::move(evQ_.front());
      evQ_.pop_front();
    }
    EventHandler handler;
    {
      base::ReaderLock lk(hmu_);
      handler = handler_;
    }
    if (handler) handler(ev);
    protofields::wipeMessage(ev);  // events carry message texts
  }
  evDone_.close();
}

}  // namespace quorl::api
