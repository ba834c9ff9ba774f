#pragma once
// Small-file helpers.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::base {

inline constexpr Sentinel ErrFileNotFound{"file not found"};

// Writes to path + ".tmp" (mode `mode`), flushes it, renames it over `path` and flushes the directory, so a
// reader sees either the old contents or the new, never a part.
Error writeFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data, unsigned mode = 0600);
inline Error writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600) {
  return writeFileAtomic(path, bytesOf(data), mode);
}

// The whole file; ErrFileNotFound when it does not exist.
Result<std::string> readFile(const std::filesystem::path& path);
Result<SecretBytes> readSecretFile(const std::filesystem::path& path);

// Removes a file; a missing file is not an error.
Error removeFile(const std::filesystem::path& path);

// Creates the directory and each missing parent, every level it creates readable by its owner only (0700).
// Directories that exist already keep their mode.
Error ensurePrivateDir(const std::filesystem::path& dir);

// Flushes a directory's entries to disk.
Error syncDir(const std::filesystem::path& dir);

// The text of errno, for error messages.
std::string errnoText(int err);

}  // namespace quorl::base
