#pragma once
// Server addresses: the canonical form that is stored and dialled, and the short form shown to people.

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/transport/errors.h"

namespace quorl::transport {

// "wss://" + lower-case host (an IPv6 literal in brackets) + ":port" unless 443 + escaped path ("/ws" when the
// given path is empty or "/"). Every refusal wraps ErrInvalidServerAddress. A canonical address comes back
// unchanged.
base::Result<std::string> NormalizeURL(std::string_view address);

// The address without "wss://" and, when the rest of the path is exactly "/ws", without that path as well.
// A text that does not begin with "wss://" comes back unchanged.
std::string DisplayAddress(std::string_view canonical);

// The parts of a server address that a dial needs.
struct ServerAddress {
  std::string canonical;
  std::string host;  // lower case, without brackets
  std::string port;  // as written (leading zeros kept); empty when the address names none (443)
  std::string path;  // escaped
  // "host[:port]" as in the address, for the HTTP Host header.
  std::string authority() const;
  uint16_t portNumber() const;
};
base::Result<ServerAddress> parseServerAddress(std::string_view address);

}  // namespace quorl::transport
