#pragma once
// Test helpers of the facade's tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/tempdir.h"

namespace quorl::api::testing {

class TempDir : public base::TempDir {
 public:
  TempDir() : base::TempDir("quorl-api") {}
};

}  // namespace quorl::api::testing
