#pragma once
// The test seam of SecretBytes, in the test library (quorl_base_testing) only.
//
//   auto previous = base::setSecretReleaseHookForTest(checkZeroThenFree);
//   ... code that drops secrets ...
//   base::setSecretReleaseHookForTest(previous);

#include <cstddef>
#include <cstdint>

namespace quorl::base {

// Called with every buffer a SecretBytes gives back (after it was zeroed), instead of delete[]; the hook owns
// the buffer then. Returns the previous hook; nullptr restores the default.
using SecretReleaseHook = void (*)(uint8_t* p, size_t n);
SecretReleaseHook setSecretReleaseHookForTest(SecretReleaseHook hook);

}  // namespace quorl::base
