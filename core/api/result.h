#pragma once
// The one mapping from the library's error values to the result codes the program reacts to, and the fixed
// answers of the core interface that bypass it.

#include <string>
#include <string_view>

#include "api/v1/api.pb.h"
#include "core/base/error.h"

namespace quorl::api {

// An empty Result for no error; otherwise the code of the first matching rule and, as a rule, the error's
// complete text. The Result has no body.
[[nodiscard]] v1::Result toResult(const base::Error& err);

// A failed Result with a fixed code and text.
[[nodiscard]] v1::Result answer(v1::ApiError code, std::string text);

// Fixed texts of the core interface.
inline constexpr std::string_view kCoreClosed = "core closed";
inline constexpr std::string_view kAppLocked = "app is locked";
inline constexpr std::string_view kSecureStorageUnavailable = "secure storage unavailable";
// The account's database is gone from this device (the file deleted, or no account in it).
inline constexpr std::string_view kLocalDataMissing =
    "local data missing on this device; permanently sign out and log in again";
// The server refuses every log-in because this computer's clock is wrong.
inline constexpr std::string_view kClockSkew =
    "This computer's clock differs from the server's by more than a few minutes, so the server refuses the "
    "connection. Set the right date, time and time zone; the app then connects by itself.";

// "unsupported command %T": the name of the case's type, "<nil>" for a command without a case.
[[nodiscard]] v1::Result unsupported(const v1::Command& cmd);

}  // namespace quorl::api
