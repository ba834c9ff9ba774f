/*
 * Wraps the JSON library so that bad input and bad fields come back as ErrBadJson values instead
 * of exceptions. The typed readers share one lookup, check the value's type before converting it,
 * and report a missing key and a wrong type with the same message.
 */
#include "core/base/json.h"

namespace quorl::base {

Result<Json> parseJson(std::string_view text) {
  // With exceptions off, the library marks a failed parse by returning a discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errorf("%w: cannot parse", Error(ErrBadJson));
  return j;
}

Result<std::string> dumpJson(const Json& j) {
  // dump() has no such switch: it throws on a string that is not valid UTF-8, so the exception is
  // caught here.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return errorf("%w: cannot encode (invalid UTF-8)", Error(ErrBadJson));
  }
}

namespace {

// The pointer aims into obj and is valid only while obj lives unchanged. A value that is not an
// object is treated as having no fields.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Error badField(std::string_view key, std::string_view want) {
  return errorf("%w: field %q: want %s", Error(ErrBadJson), key, want);
}

}  // namespace

Result<std::string> jsonString(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return badField(key, "string");
  return v->get<std::string>();
}

Result<int64_t> jsonInt(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  // A number written with a fraction, such as 1.5, is stored as floating point and refused, not
  // rounded.
  if (!v || !v->is_number_integer()) return badField(key, "integer");
  return v->get<int64_t>();
}

Result<bool> jsonBool(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_boolean()) return badField(key, "boolean");
  return v->get<bool>();
}

Result<Bytes> jsonBytes(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return badField(key, "base64 string");
  auto b = base64Decode(v->get_ref<const std::string&>());
  // Wrapping both errors lets a caller test for ErrBadJson or for the decoder's own error.
  if (!b) return errorf("%w: field %q: %w", Error(ErrBadJson), key, b.error());
  return b;
}

Result<SecretBytes> jsonSecret(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return badField(key, "base64 string");
  // Borrows the encoded text by reference, so no extra copy of it is made on the way to the
  // decoder.
  auto b = base64DecodeSecret(v->get_ref<const std::string&>());
  if (!b) return errorf("%w: field %q: %w", Error(ErrBadJson), key, b.error());
  return b;
}

}  // namespace quorl::base
