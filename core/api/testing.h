#pragma once
// Test helpers of the facade's tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/v1/api.pb.h"
#include "core/base/tempdir.h"

namespace quorl::api::testing {

using base::TempDir;

// A registration or a login: the two carry the same three fields.
inline void fillOnboard(v1::Command& c, bool registering, const std::string& name, const std::string& phrase,
                        const std::string& pw) {
  auto fill = [&](auto* r) {
    r->set_username(name);
    r->set_passphrase(phrase);
    r->set_unlock_password(pw);
  };
  if (registering) {
    fill(c.mutable_register_());
  } else {
    fill(c.mutable_login());
  }
}

}  // namespace quorl::api::testing
