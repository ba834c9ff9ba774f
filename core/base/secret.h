#pragma once
// Bytes that hold a key, a password or a plaintext: overwritten with zeros whenever they go away.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorl::base {

// Overwrites memory in a way the compiler may not remove.
void secureZero(void* p, size_t n);
inline void secureZero(std::string& s) { secureZero(s.data(), s.size()); }

// Appends to a vector that holds a secret. When it must grow, the contents move to a buffer of at least twice
// the room and the old buffer is zeroed before it is freed, which the vector's own growth would not do.
template <class T>
void appendWiped(std::vector<T>& v, std::span<const T> more) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (v.capacity() - v.size() < more.size()) {
    std::vector<T> bigger;
    bigger.reserve(std::max(v.capacity() * 2, v.size() + more.size()));
    bigger.insert(bigger.end(), v.begin(), v.end());
    secureZero(v.data(), v.size() * sizeof(T));
    v.swap(bigger);
  }
  v.insert(v.end(), more.begin(), more.end());
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  explicit SecretBytes(std::span<const uint8_t> b);
  static SecretBytes fromString(std::string_view s);
  ~SecretBytes();

  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  // Copies are explicit, so a secret is never duplicated by accident.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return SecretBytes(span()); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Appends, moving the contents to a new buffer and zeroing the old one.
  void append(std::span<const uint8_t> b);
  // Keeps the first n bytes (n <= size) and zeroes the rest, without moving the contents.
  void truncate(size_t n);
  // Zeroes and releases the contents.
  void clear();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Constant-time comparison of two byte strings of the same length (false when lengths differ).
bool equalConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view textOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quorl::base
