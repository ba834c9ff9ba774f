#include "core/api/result.h"

#include <gtest/gtest.h>

#include "core/engine/errors.h"
#include "core/identity/identity.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"
#include "core/transport/auth.h"
#include "core/transport/errors.h"

namespace quorl::api {
namespace {

using base::Error;
using base::errorf;

Error serverError(wire::v1::ErrorCode code, std::string msg) {
  return transport::ServerError{code, std::move(msg), {}}.error();
}

struct Case {
  const char* name;
  Error err;
  v1::ApiError code;
  std::string text;  // the expected error_message
};

TEST(ToResultTest, MapsEveryFailureToItsCodeAndText) {
  const Error network(transport::ErrNetwork);
  const Error offline = engine::offline();
  const Error invalid(base::ErrInvalidArgument);
  const Case cases[] = {
      {"secure storage: fixed text",
       errorf("%w: %w", Error(vault::ErrSecureStorageUnavailable), Error::msg("keyring locked")), v1::API_INTERNAL,
       "secure storage unavailable"},
      {"pin mismatch", errorf("dial: %w", Error(transport::ErrServerIdentityChanged)), v1::API_SERVER_IDENTITY_CHANGED,
       "dial: transport: server identity changed"},
      {"bad address", errorf("%w: host required", Error(transport::ErrInvalidServerAddress)), v1::API_INVALID_ARGUMENT,
       "transport: invalid server address: host required"},
      {"wrong passphrase before invalid argument",
       errorf("%w: passphrase does not match this account", engine::wrongPassphrase()), v1::API_WRONG_PASSPHRASE,
       "invalid argument: wrong passphrase: passphrase does not match this account"},
      {"invalid argument", errorf("%w: text must be 1..16KiB of UTF-8", invalid), v1::API_INVALID_ARGUMENT,
       "invalid argument: text must be 1..16KiB of UTF-8"},
      {"invalid username", Error(identity::ErrInvalidUsername), v1::API_INVALID_ARGUMENT, "identity: invalid username"},
      {"invalid passphrase", Error(identity::ErrInvalidPassphrase), v1::API_INVALID_ARGUMENT,
       "identity: invalid passphrase"},
      {"password too short", Error(vault::ErrPasswordTooShort), v1::API_INVALID_ARGUMENT, "vault: password too short"},
      {"bad state", errorf("%w: call in progress", Error(base::ErrBadState)), v1::API_BAD_STATE,
       "bad state: call in progress"},
      {"forbidden", Error(base::ErrForbidden), v1::API_FORBIDDEN, "forbidden"},
      {"pinned identity", Error(store::ErrPinnedIdentityMismatch), v1::API_IDENTITY_MISMATCH,
       "store: pinned identity mismatch"},
      {"not found", Error(store::ErrNotFound), v1::API_NOT_FOUND, "store: not found"},
      {"local data missing before not found",
       errorf("%w: %w", Error(store::ErrLocalDataMissing), Error(store::ErrNotFound)), v1::API_BAD_STATE,
       std::string(kLocalDataMissing)},
      {"wrong clock: fixed text",
       errorf("%w: %w", Error(transport::ErrClockSkew), serverError(wire::v1::ERR_UNAUTHENTICATED, "too far")),
       v1::API_SERVER, std::string(kClockSkew)},
      {"username taken", serverError(wire::v1::ERR_USERNAME_TAKEN, "taken"), v1::API_USERNAME_TAKEN,
       "server: ERR_USERNAME_TAKEN: taken"},
      {"device revoked", serverError(wire::v1::ERR_DEVICE_REVOKED, ""), v1::API_FORBIDDEN,
       "server: ERR_DEVICE_REVOKED: "},
      {"not a member", serverError(wire::v1::ERR_NOT_GROUP_MEMBER, "x"), v1::API_FORBIDDEN,
       "server: ERR_NOT_GROUP_MEMBER: x"},
      {"not the creator", serverError(wire::v1::ERR_NOT_GROUP_CREATOR, "x"), v1::API_FORBIDDEN,
       "server: ERR_NOT_GROUP_CREATOR: x"},
      {"rate limited", serverError(wire::v1::ERR_RATE_LIMITED, "slow down"), v1::API_RATE_LIMITED,
       "server: ERR_RATE_LIMITED: slow down"},
      {"server not found", serverError(wire::v1::ERR_NOT_FOUND, "gone"), v1::API_NOT_FOUND,
       "server: ERR_NOT_FOUND: gone"},
      {"bad request", serverError(wire::v1::ERR_BAD_REQUEST, "no"), v1::API_SERVER, "server: ERR_BAD_REQUEST: no"},
      {"server internal", serverError(wire::v1::ERR_INTERNAL, "oops"), v1::API_SERVER, "server: ERR_INTERNAL: oops"},
      {"code the schema does not know", serverError(static_cast<wire::v1::ErrorCode>(99), "new"), v1::API_SERVER,
       "server: 99: new"},
      {"server refusal beside a network error", errorf("%w: %w", serverError(wire::v1::ERR_INTERNAL, "a"), network),
       v1::API_SERVER, "server: ERR_INTERNAL: a: transport: network error"},
      {"offline", offline, v1::API_NETWORK, "transport: network error: offline"},
      {"engine stopped", engine::engineStopped(), v1::API_NETWORK, "transport: network error: engine stopped"},
      {"connection closed", transport::connectionClosed(), v1::API_NETWORK,
       "transport: network error: connection closed"},
      {"bare deadline", Error(base::ErrDeadlineExceeded), v1::API_NETWORK, "context deadline exceeded"},
      {"vault wrong password elsewhere", Error(vault::ErrWrongPassword), v1::API_INTERNAL, "vault: wrong password"},
      {"vault wiped elsewhere", Error(vault::ErrWiped), v1::API_INTERNAL, "vault: wiped"},
      {"vault not created elsewhere", Error(vault::ErrNotCreated), v1::API_INTERNAL, "vault: not created"},
      {"anything else", Error::msg("disk on fire"), v1::API_INTERNAL, "disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Result r = toResult(c.err);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(r.error_message(), c.text);
    EXPECT_EQ(r.body_case(), v1::Result::BODY_NOT_SET);
  }
}

TEST(ToResultTest, NoErrorIsAnEmptyResult) {
  v1::Result r = toResult(Error());
  EXPECT_EQ(r.ByteSizeLong(), 0u);
}

TEST(ToResultTest, UnsupportedNamesTheCaseType) {
  v1::Command none;
  EXPECT_EQ(unsupported(none).error_message(), "unsupported command <nil>");
  v1::Command call;
  call.mutable_start_call()->set_conv_id("bob");
  v1::Result r = unsupported(call);
  EXPECT_EQ(r.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(r.error_message(), "unsupported command quorl.api.v1.StartCall");
}

}  // namespace
}  // namespace quorl::api
