#include "core/transport/address.h"

#include <gtest/gtest.h>

namespace quorl::transport {
namespace {

TEST(NormalizeURL, Accepted) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  Chathost  ", "wss://chathost/ws"},
      {"https://chathost:443/", "wss://chathost/ws"},
      {"HTTPS://ChatHost.Example/Path", "wss://chathost.example/Path"},
      {"wss://chathost", "wss://chathost/ws"},
      {"wss://chathost/", "wss://chathost/ws"},
      {"chathost:8443", "wss://chathost:8443/ws"},
      {"chathost/custom/", "wss://chathost/custom/"},
      {"chathost/app/ws", "wss://chathost/app/ws"},
      {"::1", "wss://[::1]/ws"},
      {"[::1]:8443", "wss://[::1]:8443/ws"},
      {"https://[::1]", "wss://[::1]/ws"},
      {"[FE80::1]", "wss://[fe80::1]/ws"},
      {"10.0.0.1", "wss://10.0.0.1/ws"},
      {"chathost:0443", "wss://chathost/ws"},         // read as 443, dropped
      {"chathost:08443", "wss://chathost:08443/ws"},  // kept as written
      {"chathost:1", "wss://chathost:1/ws"},
      {"chathost:65535", "wss://chathost:65535/ws"},
      // An empty port names no port, as RFC 3986 allows.
      {"chathost:", "wss://chathost/ws"},
      {"wss://chathost:/x", "wss://chathost/x"},
      // Paths are kept in escaped form: non-ASCII bytes as %XX, escapes as written.
      {"chathost/café", "wss://chathost/caf%C3%A9"},
      {"chathost/%E4%BD%A0/a%2fb", "wss://chathost/%E4%BD%A0/a%2fb"},
      {"chathost/a<b>", "wss://chathost/a%3Cb%3E"},
      // White space in the Unicode sense is trimmed too (ideographic space, no-break space).
      {"\xE3\x80\x80"
       "chathost\xC2\xA0",
       "wss://chathost/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeURL(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // The stored form must survive another normalisation unchanged.
    auto again = NormalizeURL(*got);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *got);
  }
}

TEST(NormalizeURL, Refused) {
  struct Case {
    std::string in, want;
  };
  const std::string p = "transport: invalid server address: ";
  const std::string userinfo = p + "userinfo, query and fragment not allowed";
  const std::vector<Case> cases = {
      {"", p + "\"\""},
      {"   ", p + "\"   \""},
      {"chat host", p + "\"chat host\""},
      {" chat\thost ", p + "\" chat\\thost \""},  // the argument as passed, untrimmed
      {"chathost\r\n/x", p + "\"chathost\\r\\n/x\""},
      {"ws://chathost", p + "scheme \"ws\" not allowed (TLS required)"},
      {"http://chathost", p + "scheme \"http\" not allowed (TLS required)"},
      {"HTTP://chathost", p + "scheme \"http\" not allowed (TLS required)"},
      {"ftp://chathost", p + "scheme \"ftp\" not allowed (TLS required)"},
      {"wss://user@chathost", userinfo},
      {"wss://user:pw@chathost/ws", userinfo},
      {"chathost?", userinfo},
      {"chathost/ws?x=1", userinfo},
      {"chathost#", userinfo},
      {"chathost/ws#top", userinfo},
      {"wss:chathost://x", userinfo},  // opaque: no "//" after the scheme
      {"wss://:8443", p + "host required"},
      {"wss:///path", p + "host required"},
      {"chathost:0", p + "port \"0\""},
      {"chathost:65536", p + "port \"65536\""},
      {"chathost:x", p + "port \"x\""},
      {"chathost:-1", p + "port \"-1\""},
      {"[::1]:0", p + "port \"0\""},
      {"://chathost", p + "parse \"://chathost\": missing protocol scheme"},
      {"chathost/%zz", p + "parse \"wss://chathost/%zz\": invalid URL escape \"%zz\""},
      {"chathost/50%", p + "parse \"wss://chathost/50%\": invalid URL escape \"%\""},
      {"wss://[::1/ws", p + "parse \"wss://[::1/ws\": missing ']' in host"},
      {"wss://[chathost]/ws", p + "parse \"wss://[chathost]/ws\": invalid IP address \"chathost\" in brackets"},
      {"wss://chat%41host/ws", p + "parse \"wss://chat%41host/ws\": invalid character \"%\" in host name"},
      {"b\xC3\xBC"
       "cher.example",
       p + "parse \"wss://b\xC3\xBC"
           "cher.example\": non-ASCII host name \"b\xC3\xBC"
           "cher.example\" (write it in its xn-- form)"},
      {"chathost/\x01", p + "parse \"wss://chathost/\\x01\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeURL(c.in);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().is(ErrInvalidServerAddress));
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DisplayAddress, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"wss://chathost/ws", "chathost"},
      {"wss://chathost:8443/ws", "chathost:8443"},
      {"wss://[::1]/ws", "[::1]"},
      {"wss://chathost/app/ws", "chathost/app/ws"},
      {"wss://h/x/ws", "h/x/ws"},
      {"wss://chathost/custom/", "chathost/custom/"},
      {"wss://chathost/wss", "chathost/wss"},
      {"chathost", "chathost"},
      {"https://chathost/ws", "https://chathost/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayAddress(c.in), c.want) << c.in;
}

TEST(ServerAddress, PartsForTheDial) {
  auto a = parseServerAddress("wss://[::1]:08443/app");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->portNumber(), 8443);
  EXPECT_EQ(a->authority(), "[::1]:08443");
  EXPECT_EQ(a->path, "/app");
  a = parseServerAddress("chathost");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->portNumber(), 443);
  EXPECT_EQ(a->authority(), "chathost");
}

TEST(Errors, ConnectionClosedIsANetworkError) {
  const auto& err = connectionClosed();
  EXPECT_EQ(err.text(), "transport: network error: connection closed");
  EXPECT_TRUE(err.is(ErrNetwork));
  EXPECT_TRUE(err.is(ErrConnectionClosed));
}

}  // namespace
}  // namespace quorl::transport
