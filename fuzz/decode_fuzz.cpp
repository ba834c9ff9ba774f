// Feeds arbitrary bytes to the decoders of the three top-level messages that
// arrive from outside: a wire Frame from the server, a Content from a peer and
// a Command across the library boundary. Whatever decodes must encode again,
// and the encoding must decode to the same bytes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "api/v1/api.pb.h"
#include "content/v1/content.pb.h"
#include "wire/v1/wire.pb.h"

namespace {

template <typename T>
void decodeAndReencode(const uint8_t* data, size_t size) {
  T first;
  if (!first.ParseFromArray(data, static_cast<int>(size))) return;
  std::string once;
  if (!first.SerializeToString(&once)) std::abort();
  T second;
  if (!second.ParseFromString(once)) std::abort();
  std::string twice;
  if (!second.SerializeToString(&twice) || twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused strings are logged by the runtime; that is expected here and only noise.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) return 0;
  decodeAndReencode<quorl::wire::v1::Frame>(data, size);
  decodeAndReencode<quorl::content::v1::Content>(data, size);
  decodeAndReencode<quorl::api::v1::Command>(data, size);
  return 0;
}
