/*
 * Keeps a checksummed log of records in one file. Opening reads the file whole, walks it from
 * offset 0 while records verify, cuts off what follows the last good one and leaves the descriptor
 * positioned there. Appending and rewriting both build their bytes with encodeJournalRecord, whose
 * layout the opening scan parses, so the two must change together. Between calls, size_ marks the
 * end of the good data and is where a failed write falls back to. Nothing here locks, so calls on
 * one Journal must not overlap.
 */
#include "testserver/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/bigendian.h"
#include "core/base/file.h"

namespace quorl::testserver {

using base::Error;
using base::errorf;
using base::Result;

namespace {

constexpr size_t kHeaderSize = 12;
// 256 MiB. append() refuses a larger payload and the scan takes a larger length for damage, so
// lowering this would end the replay at older records that were valid when written.
constexpr uint32_t kMaxRecord = 256u << 20;

void checksum(std::string_view payload, uint8_t out[8]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(payload.data(), payload.size(), md, &n, EVP_sha256(), nullptr);
  std::memcpy(out, md, 8);
}

Error sysError(std::string_view op, const std::filesystem::path& p, int err) {
  return errorf("journal: %s %s: %s", op, p.string(), base::errnoText(err));
}

Error writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::msg(base::errnoText(errno));
    }
    // write() may take fewer bytes than asked for, so the loop goes on from the first byte not yet
    // taken.
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

std::string encodeJournalRecord(std::string_view payload) {
  std::string out(kHeaderSize, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  base::putBigEndian32(reinterpret_cast<uint8_t*>(out.data()), n);
  checksum(payload, reinterpret_cast<uint8_t*>(out.data() + 4));
  out.append(payload);
  return out;
}

Result<Journal::Opened> Journal::open(const std::filesystem::path& path) {
  Opened out;
  std::string data;
  if (auto r = base::readFile(path)) {
    data = std::move(*r);
  } else if (!r.error().is(base::ErrFileNotFound)) {
    return r.error().wrap("journal");
  }

  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < kHeaderSize) break;
    const auto* h = reinterpret_cast<const uint8_t*>(data.data() + off);
    uint32_t n = base::getBigEndian32(h);
    // The check above left at least a whole header, so the subtraction cannot wrap below zero.
    if (n > kMaxRecord || data.size() - off - kHeaderSize < n) break;
    std::string_view payload(data.data() + off + kHeaderSize, n);
    uint8_t sum[8];
    checksum(payload, sum);
    if (std::memcmp(sum, h + 4, 8) != 0) break;
    out.records.emplace_back(payload);
    off += kHeaderSize + n;
  }

  // Opened without O_APPEND, so the first append lands wherever the lseek below puts the offset.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  if (off < data.size()) {
    out.truncated = true;
    if (::ftruncate(fd, static_cast<off_t>(off)) != 0 || ::fdatasync(fd) != 0) {
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return sysError("truncate", path, err);
    }
  }
  if (::lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("seek", path, err);
  }
  if (auto err = base::syncDir(path.parent_path())) {
    ::close(fd);
    return err.wrap("journal");
  }
  // The constructor is private, so std::make_unique could not call it.
  out.journal.reset(new Journal(path, fd, off));
  return out;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Error Journal::append(std::string_view payload) {
  if (fd_ < 0) return Error::msg("journal: closed");
  if (payload.size() > kMaxRecord) return Error::msg("journal: record too large");
  std::string rec = encodeJournalRecord(payload);
  if (auto err = writeAll(fd_, rec)) {
    // Cut a partial write off again so the next record follows the last whole one.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0) ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    return errorf("journal: write %s: %w", path_.string(), err);
  }
  if (::fdatasync(fd_) != 0) return sysError("sync", path_, errno);
  size_ += rec.size();
  return Error();
}

Error Journal::rewrite(const std::vector<std::string>& payloads) {
  std::string all;
  for (const auto& p : payloads) all += encodeJournalRecord(p);
  if (auto err = base::writeFileAtomic(path_, all, 0600)) return err.wrap("journal");
  // The descriptor held so far may still refer to the replaced file, so appends need one opened on
  // the new file.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sysError("reopen", path_, errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = all.size();
  return Error();
}

}  // namespace quorl::testserver
