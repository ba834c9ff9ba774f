/*
 * Reads, replaces and removes whole files through POSIX calls, returning failures as Error values
 * that name the path. Both readers run one template, which wipes its working buffers because the
 * contents may be secret. A replacement is written to a temporary neighbour, flushed, renamed over
 * the target and made durable by flushing the directory; that order keeps the old contents in
 * place until the new ones are complete. Where cleanup follows a failed call, errno is saved
 * first, since the cleanup may overwrite it.
 */
#include "core/base/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorl::base {

std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

namespace {

Error sysError(std::string_view op, const std::filesystem::path& p, int err) {
  return errorf("%s %s: %s", op, p.string(), errnoText(err));
}

// write() may take fewer bytes than asked, so the loop resumes at the offset reached: if 4096 of
// 10000 bytes go out first, the next call offers the other 5904. An interrupted call is retried
// from the same offset, and empty data succeeds without a call.
Error writeAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::msg(errnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

template <class Out>
Result<Out> readWhole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return errorf("%w: %s", Error(ErrFileNotFound), path.string());
    return sysError("open", path, errno);
  }
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      secureZero(buf);
      secureZero(chunk, sizeof chunk);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    if (buf.size() + static_cast<size_t>(n) > buf.capacity()) {
      // Grow by hand so that a secret never leaves a copy behind in a freed buffer.
      std::string bigger;
      // Doubling keeps the number of moves small. A first full chunk of 8192 bytes reserves 16384,
      // the second fits, and the third needs 24576 and reserves 49152.
      bigger.reserve(2 * (buf.size() + static_cast<size_t>(n)));
      bigger.append(buf);
      secureZero(buf);
      buf.swap(bigger);
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  secureZero(chunk, sizeof chunk);
  ::close(fd);
  if constexpr (std::is_same_v<Out, SecretBytes>) {
    SecretBytes out = SecretBytes::fromString(buf);
    secureZero(buf);
    return out;
  } else {
    return buf;
  }
}

}  // namespace

Error ensurePrivateDir(const std::filesystem::path& dir) {
  // Level by level, so that every directory made here is 0700, parents included; existing ones are left as
  // they are. The mode is set explicitly because mkdir's is filtered by the umask.
  std::filesystem::path cur;
  // For /a/b the levels tried are /, /a and /a/b, so each parent exists before its child is made.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      if (::chmod(cur.c_str(), 0700) != 0) return sysError("chmod", cur, errno);
      continue;
    }
    int err = errno;
    struct stat st {};
    // stat() follows symbolic links, so a link to a directory counts as one. Anything else in the
    // way reports mkdir's error, not stat's.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sysError("mkdir", cur, err);
  }
  return Error();
}

Error syncDir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysError("sync", dir, err);
  return Error();
}

Error writeFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The temporary file sits next to the target because rename() cannot cross filesystems. O_TRUNC
  // clears what an interrupted earlier write may have left under that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create", tmp, errno);
  // The mode given to open() is filtered by the umask and ignored for an existing file.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("chmod", tmp, err);
  }
  Error err = writeAll(fd, data);
  // The data must reach the disk before the rename does, or a crash could leave the new name on an
  // incomplete file. The first error is the one kept.
  if (!err && ::fsync(fd) != 0) err = Error::msg(errnoText(errno));
  if (::close(fd) != 0 && !err) err = Error::msg(errnoText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return errorf("write %s: %w", tmp.string(), err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, e);
  }
  // By now the new contents are in place, so an error from here means only that the rename may not
  // survive a crash.
  return syncDir(path.parent_path());
}

Result<std::string> readFile(const std::filesystem::path& path) { return readWhole<std::string>(path); }

Result<SecretBytes> readSecretFile(const std::filesystem::path& path) { return readWhole<SecretBytes>(path); }

Error removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return Error();
}

}  // namespace quorl::base
