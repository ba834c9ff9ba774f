#pragma once
// Test helpers of the facade's tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/store/vault/vault.h"

namespace quorl::api::testing {

// A secret store in memory that can be told to fail.
class MemorySecretStore : public vault::SecretStore {
 public:
  base::Error Delete(std::string_view name) override {
    std::lock_guard lk(mu_);
    if (failWrites) return base::Error::msg("secret store refused");
    items_.erase(std::string(name));
    return {};
  }
  base::Result<base::SecretBytes> Get(std::string_view name) override {
    std::lock_guard lk(mu_);
    if (failReads) return base::Error::msg("secret store unreachable");
    auto it = items_.find(std::string(name));
    if (it == items_.end()) return vault::ErrSecretNotFound;
    return base::SecretBytes::fromString(it->second);
  }
  base::Error Set(std::string_view name, std::span<const uint8_t> value) override {
    std::lock_guard lk(mu_);
    if (failWrites) return base::Error::msg("secret store refused");
    items_[std::string(name)] = std::string(base::textOf(value));
    return {};
  }

  bool has(const std::string& name) {
    std::lock_guard lk(mu_);
    return items_.count(name) > 0;
  }
  std::string value(const std::string& name) {
    std::lock_guard lk(mu_);
    return items_[name];
  }

  bool failReads = false;
  bool failWrites = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// A fresh directory under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-api-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorl::api::testing
