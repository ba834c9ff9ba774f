// The connectivity test: whether the server and its call media (UDP and TCP) can be reached.

#include "core/api/core.h"
#include "core/api/result.h"

namespace quorl::api {

v1::Result Core::testConnectivity(const base::Context&, const std::string&) {
  return answer(v1::API_BAD_STATE, "connectivity test not available yet");
}

}  // namespace quorl::api
