#include "core/base/secret_testing.h"

namespace quorl::base {

namespace {
SecretReleaseHook releaseHook = nullptr;
}

SecretReleaseHook setSecretReleaseHookForTest(SecretReleaseHook hook) {
  SecretReleaseHook old = releaseHook;
  releaseHook = hook;
  return old;
}

namespace detail {
// Takes the place of the library's weak definition in every program linked with this one.
void releaseSecretBuffer(uint8_t* p, size_t n) {
  if (releaseHook) {
    releaseHook(p, n);
  } else {
    delete[] p;
  }
}
}  // namespace detail

}  // namespace quorl::base
