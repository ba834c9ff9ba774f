#pragma once
// The fuzz input read from the front as a small script: one byte at a time for choices, counted runs of
// bytes for data. Reading past the end yields zeros and empty runs, so every input is a whole script and
// the seed files stay readable (see corpus/make_seeds.py).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorl::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A run of bytes preceded by its length in one byte.
  std::span<const uint8_t> counted() { return take(byte()); }
  // A run preceded by its length in two bytes, for messages longer than 255 bytes.
  std::span<const uint8_t> counted16() { return take(u16()); }
  std::span<const uint8_t> rest() { return take(rest_.size()); }

 private:
  std::span<const uint8_t> rest_;
};

// A message as delivered with one byte of its encoding changed, where the input says; false when the changed
// bytes no longer parse. Whether the change left the message's meaning as it was is the caller's to judge.
template <class Message>
bool withOneByteChanged(Input& in, const Message& sent, Message& changed) {
  std::string wire = sent.SerializeAsString();
  const uint8_t at = in.byte(), flip = in.byte() | 1;
  if (wire.empty()) return false;
  wire[at % wire.size()] = char(wire[at % wire.size()] ^ flip);
  return changed.ParseFromString(wire);
}

inline std::string_view text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace quorl::fuzz
