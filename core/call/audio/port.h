#pragma once
// The audio port: the one way from the host program's audio threads to the media of the current call.
// Pushes and pulls arrive many times a second on threads that must never wait for a command or the engine,
// so the port holds nothing but one atomically swapped reference.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorl::audio {

// What a call's media offers the port. Both operations must stay harmless after the media was closed: a host
// thread may have loaded it just before it was detached.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Captured samples (48 kHz, mono, signed 16-bit).
  virtual void Push(std::span<const int16_t> samples) = 0;
  // Fills all of `out` with playout samples and returns its length.
  virtual size_t Pull(std::span<int16_t> out) = 0;
};

class Port {
 public:
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Makes `media` current, replacing whatever was there.
  void Attach(std::shared_ptr<Endpoint> media);
  // Clears the current media only if it is still `media`, so the end of an older call never detaches a newer
  // call's media.
  void Detach(const std::shared_ptr<Endpoint>& media);

  // Hands the samples to the current media; without one they are dropped.
  void Push(std::span<const int16_t> samples) const;
  // The current media's playout; without one, `out` is zero-filled and 0 returned.
  size_t Pull(std::span<int16_t> out) const;

 private:
  std::atomic<std::shared_ptr<Endpoint>> cur_;
};

}  // namespace quorl::audio
