#pragma once
// JSON records that hold secrets (key states, device keys): every intermediate copy of a secret, the Base64
// strings inside the JSON tree and the serialised text, is overwritten once it is no longer needed.

#include <optional>
#include <string_view>

#include "core/base/json.h"
#include "core/base/scope.h"
#include "core/base/secret.h"

namespace quorl::cryptox {

// A byte string as standard Base64, or null when absent.
base::Json JsonBytes(std::span<const uint8_t> b);
base::Json JsonOptionalBytes(const std::optional<base::SecretBytes>& b);

// Overwrites every string (values and object keys are left as they are) in the tree.
void WipeJson(base::Json& j);

// Wipes a parsed record on every way out of the function that reads it: auto wiper = WipeJsonOnExit(j);
inline auto WipeJsonOnExit(base::Json& j) {
  return base::ScopeExit([&j] { WipeJson(j); });
}

// The compact text of the tree, then wipes the tree. Invalid UTF-8 in a text becomes U+FFFD (the records'
// texts are identifiers checked elsewhere), so writing cannot fail.
base::SecretBytes DumpSecretJson(base::Json& j);

// A field that must be a Base64 string; a field that may also be null or missing (absent).
base::Result<base::SecretBytes> JsonSecretField(const base::Json& obj, std::string_view key);
base::Result<std::optional<base::SecretBytes>> JsonOptionalSecretField(const base::Json& obj, std::string_view key);

// An integer field within [lo, hi].
base::Result<int64_t> JsonIntField(const base::Json& obj, std::string_view key, int64_t lo, int64_t hi);

}  // namespace quorl::cryptox
