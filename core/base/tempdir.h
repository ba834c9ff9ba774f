#pragma once
// Scratch directories for tests and benchmarks.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorl::base {

// Where scratch files go: $QUORL_TEST_TMPDIR, else memory-backed when the machine has it (every commit is
// flushed to disk, and the flushes, not the code, would set the pace of the tests), else the system's.
inline std::filesystem::path scratchRoot() {
  if (const char* dir = ::getenv("QUORL_TEST_TMPDIR")) return dir;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A fresh directory, removed with everything in it when this goes away. When it cannot be made the process
// stops with the reason: an empty path would send the files of a test into the current directory.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorl") : TempDir(prefix, scratchRoot()) {}
  TempDir(std::string_view prefix, const std::filesystem::path& root) {
    std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      int err = errno;
      ::fprintf(stderr, "TempDir: cannot create %s: %s\n", tmpl.c_str(), ::strerror(err));
      ::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorl::base
