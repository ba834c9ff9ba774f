// The frame-encryption header and opener, as every received media frame meets them. The input chooses the
// suite and either opens its own bytes as a frame under a fixed key (which must fail cleanly unless it was
// sealed with that key) or seals its bytes under a KID and CTR it names, which must open to the same bytes.
#include <cstdlib>
#include <vector>

#include "core/call/sframe/sframe.h"
#include "fuzz/input.h"

using namespace quorl;

namespace {

uint64_t u64(fuzz::Input& in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in.byte();
  return v;
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void checkHeader(std::span<const uint8_t> frame) {
  auto h = sframe::Parse(frame);
  if (!h) return;
  if (h->size == 0 || h->size > sframe::kMaxHeaderSize || h->size > frame.size()) std::abort();
  auto encoded = sframe::EncodeHeader(h->kid, h->ctr);
  auto again = sframe::Parse(encoded);
  if (!again || again->kid != h->kid || again->ctr != h->ctr || again->size != encoded.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint16_t suite = in.byte() & 1 ? sframe::kSuiteAES128GCMSHA256 : sframe::kSuiteAES256GCMSHA512;
  const bool seal = in.byte() & 1;
  static const std::vector<uint8_t> baseKey(32, 0x5a);
  auto ctx = sframe::newContextSuite(suite, baseKey);
  if (!ctx) std::abort();

  if (!seal) {
    auto metadata = in.counted();
    auto frame = in.rest();
    checkHeader(frame);
    auto plain = ctx->Decrypt(frame, metadata);
    if (!plain && !plain.error().is(sframe::ErrSFrameDecryption) &&
        !plain.error().is(sframe::ErrSFrameMalformedHeader)) {
      std::abort();
    }
    return 0;
  }

  const uint64_t kid = u64(in), ctr = u64(in);
  auto metadata = in.counted();
  auto plaintext = in.rest();
  auto frame = ctx->Encrypt(kid, ctr, metadata, plaintext);
  if (!frame) return 0;
  checkHeader(*frame);
  auto plain = ctx->Decrypt(*frame, metadata);
  if (!plain || !same(plain->span(), plaintext)) std::abort();
  // Any one changed byte of the frame must make it fail.
  if (!frame->empty()) {
    (*frame)[plaintext.size() % frame->size()] ^= 0x01;
    if (ctx->Decrypt(*frame, metadata)) std::abort();
  }
  return 0;
}
