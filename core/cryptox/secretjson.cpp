#include "core/cryptox/secretjson.h"

#include "core/base/encoding.h"

namespace quorl::cryptox {

base::Json JsonBytes(std::span<const uint8_t> b) { return base::base64Encode(b); }

base::Json JsonOptionalBytes(const std::optional<base::SecretBytes>& b) {
  if (!b) return nullptr;
  return JsonBytes(b->span());
}

void WipeJson(base::Json& j) {
  if (j.is_string()) {
    base::secureZero(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) WipeJson(item);
  }
}

base::SecretBytes DumpSecretJson(base::Json& j) {
  std::string text = j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  WipeJson(j);
  base::SecretBytes out = base::SecretBytes::fromString(text);
  base::secureZero(text);
  return out;
}

base::Result<base::SecretBytes> JsonSecretField(const base::Json& obj, std::string_view key) {
  return base::jsonSecret(obj, key);
}

base::Result<std::optional<base::SecretBytes>> JsonOptionalSecretField(const base::Json& obj,
                                                                       std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<base::SecretBytes>();
  auto b = base::jsonSecret(obj, key);
  if (!b) return b.error();
  return std::optional<base::SecretBytes>(std::move(*b));
}

base::Result<int64_t> JsonIntField(const base::Json& obj, std::string_view key, int64_t lo, int64_t hi) {
  auto v = base::jsonInt(obj, key);
  if (!v) return v.error();
  if (*v < lo || *v > hi) return base::errorf("%w: field %q: out of range", base::Error(base::ErrBadJson), key);
  return v;
}

}  // namespace quorl::cryptox
