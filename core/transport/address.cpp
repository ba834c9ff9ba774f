#include "core/transport/address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "core/base/encoding.h"

namespace quorl::transport {

using base::Error;
using base::errorf;
using base::Result;

namespace {

// ---- white space at the ends, as Unicode defines it ----

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths; the zero-width space U+200B just after
      // them is not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Removes white space from both ends by whole code points. It stops at the first bytes that do not
// decode, so malformed input is left for the later checks.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = base::decodeUtf8(s);
    if (!d || !isUnicodeSpace(d->value)) break;
    s.remove_prefix(d->length);
  }
  while (!s.empty()) {
    // To find the last code point, step back over continuation bytes, at most to four bytes from
    // the end. For U+3000, stored as E3 80 80, start moves from the last byte back to the E3.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto d = base::decodeUtf8(s.substr(start));
    // The decoded character must reach exactly to the end; otherwise stray continuation bytes
    // follow it and nothing may be cut.
    if (!d || start + d->length != s.size() || !isUnicodeSpace(d->value)) break;
    s.remove_suffix(d->length);
  }
  return s;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}
bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Changes ASCII letters only and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- a URL parser for the forms a server address can take ----

struct ParsedURL {
  std::string scheme;  // lower case
  bool opaque = false;
  bool userinfo = false;
  bool queryOrFragment = false;
  std::string host;  // as written, without brackets
  // Absent when there is no colon, empty when a colon is followed by nothing.
  std::optional<std::string> port;
  std::string path;  // as written
};

// Splits the text and checks its syntax, but does not judge it: userinfo, queries and opaque forms
// are only flagged, and the host may be empty. The caller decides what to refuse.
Result<ParsedURL> parseURL(const std::string& text) {
  auto fail = [&](std::string_view why) { return errorf("parse %q: %s", text, why); };
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and look like a control
    // character without this cast.
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return fail("invalid control character in URL");
  }

  ParsedURL u;
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || !isAlpha(text[0])) return fail("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return fail("missing protocol scheme");
    u.scheme += lower(c);
  }

  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The cut comes before the authority is split, so an '@', ':' or '/' after a '?' or '#' has no
  // effect on the host. A bare '?' with nothing after it sets the flag too.
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    u.queryOrFragment = true;
    rest = rest.substr(0, cut);
  }
  if (rest.substr(0, 2) != "//") {
    if (rest.empty() || rest.front() != '/') {
      // "wss:chathost" is opaque. "wss:/x" has a path but no host and is later refused for the
      // missing host.
      u.opaque = !rest.empty();
      return u;
    }
    u.path = std::string(rest);
  } else {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
    // The last '@' ends the userinfo, so the host is what follows it even if the part before
    // contains another '@'.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = true;
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      // For "[::1]:8443" the host becomes ::1, what follows the bracket is ":8443", and the port
      // is "8443".
      u.host = std::string(authority.substr(1, close - 1));
      if (!isIPv6(u.host) && !isIPv4(u.host)) return fail(base::sprintf("invalid IP address %q in brackets", u.host));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail(base::sprintf("unexpected %q after ']'", after));
        u.port = std::string(after.substr(1));
      }
    } else {
      // Only the last colon separates the port. In "a:b:80" the host part "a:b" then fails the
      // character check below, since a colon may not stand in an unbracketed host.
      size_t portColon = authority.rfind(':');
      if (portColon != std::string_view::npos) {
        u.port = std::string(authority.substr(portColon + 1));
        authority = authority.substr(0, portColon);
      }
      for (char c : authority) {
        if (static_cast<uint8_t>(c) >= 0x80) {
          return fail(base::sprintf("non-ASCII host name %q (write it in its xn-- form)", authority));
        }
        if (!isUnreserved(c) && !isSubDelim(c))
          return fail(base::sprintf("invalid character %q in host name", std::string(1, c)));
      }
      u.host = std::string(authority);
    }
  }

  for (size_t i = 0; i < u.path.size(); ++i) {
    if (u.path[i] != '%') continue;
    // The length test comes first, so a '%' among the last two characters is refused without
    // reading past the end.
    if (i + 2 >= u.path.size() || !isHex(u.path[i + 1]) || !isHex(u.path[i + 2])) {
      return fail(base::sprintf("invalid URL escape %q", u.path.substr(i, 3)));
    }
  }
  return u;
}

// The path in escaped form: what may stand in a path stays as written (escapes included), every other byte
// (non-ASCII bytes among them) becomes %XX. Escaping an escaped path changes nothing.
std::string escapePath(std::string_view path) {
  // Leaving '%' as it is relies on parseURL having checked every escape in the path. A byte such
  // as C3 becomes %C3.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%') {
      out += c;
    } else {
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The port's value when it is a decimal number from 1 to 65535 (leading zeros allowed).
std::optional<uint16_t> portValue(std::string_view p) {
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  size_t nz = p.find_first_not_of('0');
  // At most five digits may follow the leading zeros, so stoul sees no more than 99999 and cannot
  // overflow. "00443" gives 443, and a port of zeros only is refused.
  if (nz == std::string_view::npos || p.size() - nz > 5) return std::nullopt;
  unsigned long v = std::stoul(std::string(p.substr(nz)));
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<ServerAddress> parseServerAddress(std::string_view address) {
  const Error invalid(ErrInvalidServerAddress);
  std::string_view trimmed = trimSpace(address);
  if (trimmed.empty() || trimmed.find_first_of(" \t\r\n") != std::string_view::npos) {
    return errorf("%w: %q", invalid, address);
  }
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) {
    // A bare IPv6 address needs brackets, or its last group would be read as a port.
    // "chathost:8443" also has a colon but is no IPv6 address, so it stays as it is.
    if (text.find(':') != std::string::npos && isIPv6(text)) text = "[" + text + "]";
    text = "wss://" + text;
  }

  auto u = parseURL(text);
  if (!u) return errorf("%w: %v", invalid, u.error());
  // https is accepted as another way to write the same server; the canonical form is wss in both
  // cases.
  if (u->scheme != "wss" && u->scheme != "https") {
    return errorf("%w: scheme %q not allowed (TLS required)", invalid, u->scheme);
  }
  if (u->userinfo || u->queryOrFragment || u->opaque) {
    return errorf("%w: userinfo, query and fragment not allowed", invalid);
  }

  ServerAddress a;
  for (char c : u->host) a.host += lower(c);
  if (a.host.empty()) return errorf("%w: host required", invalid);
  // An empty port ("chathost:") names no port, as if the colon were not there.
  if (u->port && !u->port->empty()) {
    auto v = portValue(*u->port);
    if (!v) return errorf("%w: port %q", invalid, *u->port);
    // The number is compared, not the text. The default port stays empty, so that it does not show
    // up in the canonical form.
    if (*v != 443) a.port = *u->port;
  }
  a.path = escapePath(u->path);
  if (a.path.empty() || a.path == "/") a.path = "/ws";
  a.canonical = "wss://" + a.authority() + a.path;
  return a;
}

std::string ServerAddress::authority() const {
  // Only an IPv6 host contains a colon here. An IPv4 address that was written in brackets comes
  // out without them.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

uint16_t ServerAddress::portNumber() const { return port.empty() ? 443 : portValue(port).value_or(443); }

Result<std::string> NormalizeURL(std::string_view address) {
  auto a = parseServerAddress(address);
  if (!a) return a.error();
  return a->canonical;
}

std::string DisplayAddress(std::string_view canonical) {
  constexpr std::string_view kPrefix = "wss://";
  if (canonical.substr(0, kPrefix.size()) != kPrefix) return std::string(canonical);
  std::string_view rest = canonical.substr(kPrefix.size());
  if (rest.size() >= 3 && rest.ends_with("/ws") && rest.find('/') == rest.size() - 3) {
    rest.remove_suffix(3);
  }
  return std::string(rest);
}

}  // namespace quorl::transport
