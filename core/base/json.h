#pragma once
// JSON with the key order kept as written (records have a fixed key order), behind error values.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/encoding.h"
#include "core/base/error.h"

namespace quorl::base {

using Json = nlohmann::ordered_json;

inline constexpr Sentinel ErrBadJson{"bad json"};

// Parses one JSON document; invalid syntax or UTF-8 is an ErrBadJson error.
Result<Json> parseJson(std::string_view text);
// Compact form; invalid UTF-8 in a string is an ErrBadJson error.
Result<std::string> dumpJson(const Json& j);

// Typed field reads. A missing field or a value of another type is an ErrBadJson error naming the key.
Result<std::string> jsonString(const Json& obj, std::string_view key);
Result<int64_t> jsonInt(const Json& obj, std::string_view key);
Result<bool> jsonBool(const Json& obj, std::string_view key);
// A Base64 string.
Result<Bytes> jsonBytes(const Json& obj, std::string_view key);
Result<SecretBytes> jsonSecret(const Json& obj, std::string_view key);

}  // namespace quorl::base
