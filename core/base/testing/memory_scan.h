#pragma once
// For tests that nothing secret stays behind in memory: how often a known byte string lies in this process's
// memory (the heap, anonymous mappings and stacks, freed chunks included), read through /proc/self/mem.
//
//   auto text = base::testing::Needle::letters(1, 64);  // the test keeps it masked only
//   std::string body(text.size(), '\0');
//   text.fill(body.data());                             // the plain bytes, handed to the code under test
//   put(body);
//   base::secureZero(body);
//   close();
//   EXPECT_EQ(base::testing::occurrencesInMemory(text), 0u);
//
// The needle is held masked (each byte xor kMask), so the test's own copy is never found; the plain bytes exist
// only where the test puts them, which it wipes once the code under test has them. Under AddressSanitizer the
// scan still means what it says: freed chunks wait in its quarantine with their bytes as they were, but for the
// first 8, where it writes who freed the chunk; a long needle is therefore looked for without its first 8 bytes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorl::base::testing {

class Needle {
 public:
  static constexpr uint8_t kMask = 0xa5;

  // n pseudo-random bytes from position `from` of the sequence named by `seed`: an attachment and a slice
  // of it from the same seed agree.
  static Needle bytes(uint64_t seed, size_t from, size_t n) {
    Needle out;
    for (size_t i = 0; i < n; ++i) out.masked_.push_back(static_cast<uint8_t>(at(seed, from + i) ^ kMask));
    return out;
  }
  // n pseudo-random lower-case letters: a text that no other part of the process holds by chance.
  static Needle letters(uint64_t seed, size_t n) {
    Needle out;
    for (size_t i = 0; i < n; ++i) out.masked_.push_back(static_cast<uint8_t>(('a' + at(seed, i) % 26) ^ kMask));
    return out;
  }

  // A needle of bytes the code under test made (a decoded sound, say), taken masked from its answer before the
  // test wipes the answer.
  static Needle of(const void* plain, size_t n) {
    Needle out;
    const auto* p = static_cast<const uint8_t*>(plain);
    for (size_t i = 0; i < n; ++i) out.masked_.push_back(static_cast<uint8_t>(p[i] ^ kMask));
    return out;
  }

  size_t size() const { return masked_.size(); }
  // The needle without its first n bytes.
  Needle from(size_t n) const {
    Needle out;
    out.masked_.assign(masked_.begin() + static_cast<ptrdiff_t>(std::min(n, masked_.size())), masked_.end());
    return out;
  }
  // The first plain byte alone, which the scan looks for before comparing the rest.
  uint8_t first() const { return masked_.empty() ? 0 : static_cast<uint8_t>(masked_[0] ^ kMask); }
  // Writes the plain bytes to out (size() bytes).
  void fill(void* out) const {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < masked_.size(); ++i) p[i] = masked_[i] ^ kMask;
  }
  // Whether the plain bytes equal these, compared without unmasking the needle.
  bool equals(const void* plain, size_t n) const {
    if (n != masked_.size()) return false;
    const auto* p = static_cast<const uint8_t*>(plain);
    for (size_t i = 0; i < n; ++i) {
      if ((p[i] ^ kMask) != masked_[i]) return false;
    }
    return true;
  }

 private:
  static uint8_t at(uint64_t seed, size_t i) {
    uint64_t z = seed * 0x9e3779b97f4a7c15ULL + i * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<uint8_t>(z ^ (z >> 31));
  }
  std::vector<uint8_t> masked_;
};

// How many times each needle lies in this process's readable private memory that no file backs, in one pass over
// it. Mappings larger than 1 GiB (a sanitizer's shadow) are left out, and so is the scan's own buffer. A needle
// of 32 bytes or more counts where all but its first 8 bytes lie: a string freed under AddressSanitizer starts a
// chunk whose first 8 bytes it overwrites, and the rest is still far too long to occur by chance.
inline std::vector<size_t> occurrencesInMemory(const std::vector<Needle>& wholes) {
  constexpr size_t kOverwritten = 8, kLongNeedle = 32;
  std::vector<Needle> needles;
  size_t longest = 0;
  for (const auto& whole : wholes) {
    needles.push_back(whole.size() >= kLongNeedle ? whole.from(kOverwritten) : whole.from(0));
    longest = std::max(longest, needles.back().size());
  }
  std::vector<size_t> found(needles.size(), 0);
  if (longest == 0) return found;
  constexpr size_t kChunk = 1 << 20;
  constexpr uint64_t kLargest = 1ULL << 30;
  const size_t bufSize = kChunk + longest;
  // The plain needles lie past the read buffer in the scan's own mapping, which the scan leaves out: the fast
  // library search needs them plain.
  size_t plainSize = 0;
  for (const auto& needle : needles) plainSize += needle.size();
  const size_t mapSize = bufSize + plainSize;
  void* mapped = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return std::vector<size_t>(needles.size(), SIZE_MAX);
  auto* buf = static_cast<uint8_t*>(mapped);
  const auto bufStart = reinterpret_cast<uint64_t>(buf);
  const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    munmap(mapped, mapSize);
    return std::vector<size_t>(needles.size(), SIZE_MAX);
  }
  std::vector<const uint8_t*> plains;
  for (size_t k = 0, at = bufSize; k < needles.size(); at += needles[k].size(), ++k) {
    needles[k].fill(buf + at);
    plains.push_back(buf + at);
  }
  std::vector<std::string> lines;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) lines.push_back(line);
  }
  for (const auto& line : lines) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3) continue;
    const std::string path = pathAt > 0 && static_cast<size_t>(pathAt) <= line.size() ? line.substr(pathAt) : "";
    if (perms[0] != 'r') continue;
    if (!path.empty() && (path[0] != '[' || path == "[vvar]" || path == "[vvar_vclock]" || path == "[vsyscall]" ||
                          path == "[vdso]")) {
      continue;
    }
    if (end - start > kLargest) continue;
    if (start < bufStart + mapSize && bufStart < end) continue;
    for (uint64_t addr = start; addr < end; addr += kChunk) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(bufSize - 1, end - addr));
      const ssize_t got = pread(fd, buf, want, static_cast<off_t>(addr));
      for (size_t k = 0; k < needles.size(); ++k) {
        const Needle& needle = needles[k];
        const size_t n = needle.size();
        if (n == 0 || got < static_cast<ssize_t>(n)) continue;
        // Matches that begin in this chunk; the overlap past it only completes them.
        const size_t last = std::min<size_t>(static_cast<size_t>(got) - n, kChunk - 1);
        for (const uint8_t* from = buf;;) {
          const void* at = memmem(from, static_cast<size_t>(got) - static_cast<size_t>(from - buf), plains[k], n);
          if (!at || static_cast<const uint8_t*>(at) - buf > static_cast<ptrdiff_t>(last)) break;
          ++found[k];
          from = static_cast<const uint8_t*>(at) + 1;
        }
      }
    }
  }
  close(fd);
  explicit_bzero(buf, mapSize);
  munmap(mapped, mapSize);
  return found;
}

inline size_t occurrencesInMemory(const Needle& whole) { return occurrencesInMemory(std::vector<Needle>{whole})[0]; }

}  // namespace quorl::base::testing
