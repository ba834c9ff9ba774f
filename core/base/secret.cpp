#include "core/base/secret.h"

#include <string.h>

#include <cstdlib>
#include <new>

namespace quorl::base {

namespace detail {
// Gives back a buffer after it was zeroed. Weak: the test library (secret_testing.cpp) puts a definition in
// its place that tests can watch; the shipped library has only this one.
[[gnu::weak]] void releaseSecretBuffer(uint8_t* p, size_t) { delete[] p; }
}  // namespace detail

void secureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

SecretBytes::SecretBytes(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const uint8_t> b) : SecretBytes(b.size()) {
  if (size_) memcpy(data_, b.data(), size_);
}

SecretBytes SecretBytes::fromString(std::string_view s) { return SecretBytes(bytesOf(s)); }

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void SecretBytes::append(std::span<const uint8_t> b) {
  if (b.empty()) return;
  SecretBytes joined(size_ + b.size());
  if (size_) memcpy(joined.data_, data_, size_);
  memcpy(joined.data_ + size_, b.data(), b.size());
  *this = std::move(joined);
}

void SecretBytes::truncate(size_t n) {
  if (n >= size_) return;
  secureZero(data_ + n, size_ - n);
  // The buffer itself stays until clear; the length it was made with no longer matters to delete[].
  size_ = n;
}

void SecretBytes::clear() {
  if (data_) {
    secureZero(data_, size_);
    detail::releaseSecretBuffer(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
}

bool equalConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quorl::base
