// Memory hygiene of key derivation and of secret JSON: after the operation has returned, no derived key is
// left in the hash context, and no buffer given back to the heap holds a part of a key.
//
// The binary watches memory itself: OpenSSL's allocations go through functions that keep a table of the
// live blocks (so the hash context can be searched), and the global operator delete looks into every block
// freed while a test watches. Both are set for this binary alone.

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>

#include <array>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/secretjson.h"

namespace {

// ---- OpenSSL's live blocks ----

struct Block {
  void* p;
  size_t n;
};
constexpr size_t kMaxBlocks = 1 << 14;
std::mutex blocksMu;
Block blocks[kMaxBlocks];
size_t blockCount = 0;
std::atomic<bool> blocksOverflowed{false};

void remember(void* p, size_t n) {
  std::lock_guard lk(blocksMu);
  if (blockCount == kMaxBlocks) {
    blocksOverflowed = true;
    return;
  }
  blocks[blockCount++] = {p, n};
}

void forget(void* p) {
  std::lock_guard lk(blocksMu);
  for (size_t i = 0; i < blockCount; ++i) {
    if (blocks[i].p == p) {
      blocks[i] = blocks[--blockCount];
      return;
    }
  }
}

void* trackMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n ? n : 1);
  if (p) remember(p, n);
  return p;
}

void* trackRealloc(void* p, size_t n, const char*, int) {
  if (!p) return trackMalloc(n, nullptr, 0);
  forget(p);
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  void* q = std::realloc(p, n);
  remember(q ? q : p, q ? n : malloc_usable_size(p));
  return q;
}

void trackFree(void* p, const char*, int) {
  if (!p) return;
  forget(p);
  std::free(p);
}

// Before OpenSSL's first allocation, which happens only once a test runs.
const bool kTracking = CRYPTO_set_mem_functions(trackMalloc, trackRealloc, trackFree) == 1;

// `needle` as it is, or as the eight 32-bit words of a SHA-256 state in host order.
bool holds(const uint8_t* p, size_t n, const std::array<uint8_t, 32>& needle) {
  std::array<uint8_t, 32> words{};
  for (size_t i = 0; i < 32; i += 4) {
    for (size_t k = 0; k < 4; ++k) words[i + k] = needle[i + 3 - k];
  }
  return memmem(p, n, needle.data(), needle.size()) || memmem(p, n, words.data(), words.size());
}

bool opensslHeapHolds(const std::array<uint8_t, 32>& needle) {
  std::lock_guard lk(blocksMu);
  for (size_t i = 0; i < blockCount; ++i) {
    if (holds(static_cast<const uint8_t*>(blocks[i].p), blocks[i].n, needle)) return true;
  }
  return false;
}

// ---- blocks freed while watching ----

thread_local bool watching = false;
const std::vector<std::string>* watchedTexts = nullptr;  // set before watching, never freed meanwhile
constexpr size_t kFragment = 12;                         // Base64 characters: 9 bytes of a key
std::atomic<int> leakedBlocks{0};

void inspect(void* p, size_t n) {
  if (!watching || !p || !watchedTexts) return;
  for (const std::string& text : *watchedTexts) {
    for (size_t at = 0; at + kFragment <= text.size(); ++at) {
      if (memmem(p, n, text.data() + at, kFragment)) {
        leakedBlocks++;
        return;
      }
    }
  }
}

}  // namespace

// Out of line, so that the compiler never pairs an inlined malloc with an inlined delete.
[[gnu::noinline]] static void* allocate(std::size_t n) noexcept { return std::malloc(n ? n : 1); }
[[gnu::noinline]] static void release(void* p) noexcept {
  if (p) inspect(p, malloc_usable_size(p));
  std::free(p);
}

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorl::cryptox {
namespace {

std::array<uint8_t, 32> last32(const SecretBytes& b) {
  std::array<uint8_t, 32> out{};
  memcpy(out.data(), b.data() + b.size() - 32, 32);
  return out;
}

TEST(HashContextHygiene, NoDerivedKeyStaysBehind) {
  ASSERT_TRUE(kTracking) << "OpenSSL allocated before its allocation functions could be set";
  const SecretBytes secret = RandomSecret(32);
  const Bytes salt = Random(32);
  struct Case {
    const char* name;
    std::function<SecretBytes()> derive;
  } cases[] = {
      {"HKDF 32 bytes", [&] { return HKDF(secret.span(), salt, "quorl-test-label", 32); }},
      {"HKDF 96 bytes", [&] { return HKDF(secret.span(), {}, "quorl-test-label", 96); }},
      {"HMAC", [&] { return HMAC256(secret.span(), salt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBytes out = c.derive();
    // The last block is what the hash state held at the end.
    const std::array<uint8_t, 32> needle = last32(out);
    out.clear();
    EXPECT_FALSE(opensslHeapHolds(needle)) << "the derived key is still in OpenSSL's memory";
  }
  EXPECT_FALSE(blocksOverflowed.load());
}

TEST(SecretJsonHygiene, EncodingFreesNoPartOfAKey) {
  std::vector<std::string> keys;
  base::Json j = base::Json::object();
  j["v"] = 1;
  const SecretBytes priv = RandomSecret(64);
  j["priv"] = JsonBytes(priv.span());
  base::Json skipped = base::Json::array();
  for (int i = 0; i < 20; ++i) {
    const SecretBytes k = RandomSecret(32);
    keys.push_back(base::base64Encode(k.span()));
    skipped.push_back(base::Json::object({{"n", i}, {"key", JsonBytes(k.span())}}));
  }
  j["skipped"] = std::move(skipped);
  keys.push_back(base::base64Encode(priv.span()));

  watchedTexts = &keys;
  leakedBlocks = 0;
  watching = true;
  SecretBytes text = DumpSecretJson(j);
  j = nullptr;  // the tree goes too
  const std::string_view whole = text.view();
  const bool complete =
      whole.find(keys.back()) != std::string_view::npos && whole.find(keys.front()) != std::string_view::npos;
  text.clear();
  watching = false;
  watchedTexts = nullptr;

  EXPECT_TRUE(complete) << "the record lost a key";
  EXPECT_EQ(leakedBlocks.load(), 0) << "freed blocks held parts of a key";
}

}  // namespace
}  // namespace quorl::cryptox
