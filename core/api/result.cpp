#include "core/api/result.h"

#include <optional>

#include "core/engine/errors.h"
#include "core/identity/identity.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"
#include "core/transport/auth.h"
#include "core/transport/errors.h"

namespace quorl::api {

using base::Error;

namespace {

// The rules of toResult in the order they are tried: the wrong-passphrase error wraps "invalid argument" and
// must come first; a server's refusal is tested before the network error, so it never reads as a network
// failure.
struct Rule {
  const base::Sentinel* sentinel;
  v1::ApiError code;
  std::string_view fixedText;  // empty: the error's own text
};

const Rule kBefore[] = {
    {&vault::ErrSecureStorageUnavailable, v1::API_INTERNAL, kSecureStorageUnavailable},
    {&transport::ErrServerIdentityChanged, v1::API_SERVER_IDENTITY_CHANGED, {}},
    {&transport::ErrClockSkew, v1::API_SERVER, kClockSkew},
    {&transport::ErrInvalidServerAddress, v1::API_INVALID_ARGUMENT, {}},
    {&engine::ErrWrongPassphrase, v1::API_WRONG_PASSPHRASE, {}},
    {&base::ErrInvalidArgument, v1::API_INVALID_ARGUMENT, {}},
    {&identity::ErrInvalidUsername, v1::API_INVALID_ARGUMENT, {}},
    {&identity::ErrInvalidPassphrase, v1::API_INVALID_ARGUMENT, {}},
    {&vault::ErrPasswordTooShort, v1::API_INVALID_ARGUMENT, {}},
    {&base::ErrBadState, v1::API_BAD_STATE, {}},
    {&base::ErrForbidden, v1::API_FORBIDDEN, {}},
    {&store::ErrPinnedIdentityMismatch, v1::API_IDENTITY_MISMATCH, {}},
    {&store::ErrLocalDataMissing, v1::API_BAD_STATE, kLocalDataMissing},
    {&store::ErrNotFound, v1::API_NOT_FOUND, {}},
};

const Rule kAfter[] = {
    {&transport::ErrNetwork, v1::API_NETWORK, {}},
    {&base::ErrDeadlineExceeded, v1::API_NETWORK, {}},
};

// A server's refusal, by its wire code.
std::optional<v1::ApiError> serverCode(const Error& err) {
  if (!err.is(transport::ErrServer)) return std::nullopt;
  auto code = transport::serverCode(err);
  if (!code) return v1::API_SERVER;
  switch (*code) {
    case wire::v1::ERR_USERNAME_TAKEN:
      return v1::API_USERNAME_TAKEN;
    case wire::v1::ERR_DEVICE_REVOKED:
    case wire::v1::ERR_NOT_GROUP_MEMBER:
    case wire::v1::ERR_NOT_GROUP_CREATOR:
      return v1::API_FORBIDDEN;
    case wire::v1::ERR_RATE_LIMITED:
      return v1::API_RATE_LIMITED;
    case wire::v1::ERR_NOT_FOUND:
      return v1::API_NOT_FOUND;
    default:
      return v1::API_SERVER;
  }
}

v1::Result fromRule(const Rule& r, const Error& err) {
  return answer(r.code, r.fixedText.empty() ? err.text() : std::string(r.fixedText));
}

}  // namespace

v1::Result answer(v1::ApiError code, std::string text) {
  v1::Result res;
  res.set_error(code);
  res.set_error_message(std::move(text));
  return res;
}

v1::Result toResult(const Error& err) {
  if (!err) return {};
  for (const Rule& r : kBefore) {
    if (err.is(*r.sentinel)) return fromRule(r, err);
  }
  if (auto code = serverCode(err)) return answer(*code, err.text());
  for (const Rule& r : kAfter) {
    if (err.is(*r.sentinel)) return fromRule(r, err);
  }
  return answer(v1::API_INTERNAL, err.text());
}

v1::Result unsupported(const v1::Command& cmd) {
  std::string name = "<nil>";
  if (cmd.body_case() != v1::Command::BODY_NOT_SET) {
    const auto* field = cmd.GetDescriptor()->FindFieldByNumber(static_cast<int>(cmd.body_case()));
    if (field && field->message_type()) name = field->message_type()->full_name();
  }
  return answer(v1::API_INVALID_ARGUMENT, "unsupported command " + name);
}

}  // namespace quorl::api
