/*
 * Tests the settings checks, the address helpers and DialContext, both direct and through a proxy.
 * Two kinds of proxy take part: a scripted one that records the client's bytes and answers as
 * told, and a real microsocks process. Successful dials are proved by sending bytes and reading
 * them back from an echo behind the connection. The in-process servers run on their own IoThread
 * while the test thread blocks in DialContext, so each server stops that thread before its other
 * members are destroyed.
 */
#include "core/netx/proxy.h"

#include "core/netx/await.h"
#include "core/netx/microsocks_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quorl::netx {
namespace {

using namespace std::chrono_literals;
using base::Context;
using boost::system::error_code;
using Bytes = std::vector<uint8_t>;


// An io_context on a thread of its own, for the servers of these tests.
class IoThread {
 public:
  // The work guard keeps run() from returning while nothing is pending. The thread is the last
  // member, so it starts only when the context and the guard exist.
  IoThread() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { stop(); }
  // Stops the thread; an owner calls it before its members that the thread uses go away.
  void stop() {
    // Stopping twice is harmless, as happens when an owner stops the thread and the destructor
    // follows: the joinable() check skips the second join.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Returns the bytes in the chunks they arrive in, up to 4096 at a time, until the peer closes or
// an error occurs. The coroutine owns the socket, so its end closes the connection.
asio::awaitable<void> echo(tcp::socket sock) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    error_code ec;
    size_t n = co_await sock.async_read_some(asio::buffer(buf), withError(ec));
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(buf.data(), n), withError(ec));
    if (ec) co_return;
  }
}

// Each connection gets its own coroutine, so an open one does not hold up the next accept. The
// acceptor is held by reference and must outlive the loop.
asio::awaitable<void> acceptEchoes(tcp::acceptor& acc) {
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc.async_accept(withError(ec));
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), echo(std::move(sock)), asio::detached);
  }
}

// Echoes every connection, on 127.0.0.1 and, where the host has it, on ::1 with the same port, so that a
// proxy resolving "localhost" to either reaches it.
class EchoServer {
 public:
  EchoServer() : v4_(io_.ioc()), v6_(io_.ioc()) {
    v4_.open(tcp::v4());
    // Port 0 lets the kernel choose; the IPv6 acceptor then asks for the same number.
    v4_.bind({asio::ip::make_address("127.0.0.1"), 0});
    v4_.listen();
    port_ = v4_.local_endpoint().port();
    error_code ec;
    // Each IPv6 step runs only if the previous one succeeded. On a host without ::1, or with that
    // port taken there, `ec` stays set and the server carries on with IPv4 alone.
    v6_.open(tcp::v6(), ec);
    if (!ec) v6_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6_.bind({asio::ip::make_address("::1"), port_}, ec);
    if (!ec) v6_.listen(asio::socket_base::max_listen_connections, ec);
    asio::co_spawn(io_.ioc(), acceptEchoes(v4_), asio::detached);
    if (!ec) asio::co_spawn(io_.ioc(), acceptEchoes(v6_), asio::detached);
  }
  // The acceptors are destroyed before io_, so the thread has to end first or it could still be
  // using them.
  ~EchoServer() { io_.stop(); }
  uint16_t port() const { return port_; }

 private:
  IoThread io_;
  tcp::acceptor v4_, v6_;
  uint16_t port_ = 0;
};

// A proxy that records what the client says and answers as told, then echoes the tunnelled bytes.
struct Transcript {
  Bytes greeting;  // version, method count, methods
  Bytes auth;      // the username/password sub-negotiation, when the method was chosen
  Bytes connect;   // the whole CONNECT request
};

// The defaults describe a willing proxy: no password asked, and reply code 0, which means success.
struct FakeSocksScript {
  bool askPassword = false;
  uint8_t connectReply = 0;
  bool silent = false;  // accepts and never answers
};

// Serves a single connection and then stops accepting, so each dial needs a new object.
class FakeSocks {
 public:
  explicit FakeSocks(FakeSocksScript script, const char* bindAddr = "127.0.0.1") : acc_(io_.ioc()), script_(script) {
    acc_.open(asio::ip::make_address(bindAddr).is_v6() ? tcp::v6() : tcp::v4());
    acc_.bind({asio::ip::make_address(bindAddr), 0});
    acc_.listen();
    // io_ already runs its thread while the later members are being built; serve() starts only
    // here, when all the members it uses exist.
    asio::co_spawn(io_.ioc(), serve(), asio::detached);
  }
  ~FakeSocks() { io_.stop(); }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // The transcript once the negotiation is over.
  Transcript transcript() {
    // Call this once per object: a promise gives out its future a single time. The wait also
    // orders the threads, since serve() writes t_ before it sets the promise. If the client hangs
    // up midway the promise is never set, and the expectation fails after 10 s.
    EXPECT_EQ(done_.get_future().wait_for(10s), std::future_status::ready);
    return t_;
  }

 private:
  asio::awaitable<void> serve() {
    error_code ec;
    tcp::socket sock = co_await acc_.async_accept(withError(ec));
    if (ec) co_return;
    if (script_.silent) {
      // Reads and discards until the client closes, so the promise being set proves that the
      // client let go of the connection.
      std::array<uint8_t, 64> sink{};
      while (!ec) co_await sock.async_read_some(asio::buffer(sink), withError(ec));
      done_.set_value();
      co_return;
    }
    // Appends exactly n bytes to `into`, even after a failed read, where the missing ones are
    // zeros; the returned bool tells the two apart.
    auto readN = [&](Bytes& into, size_t n) -> asio::awaitable<bool> {
      Bytes b(n);
      co_await asio::async_read(sock, asio::buffer(b), withError(ec));
      into.insert(into.end(), b.begin(), b.end());
      co_return !ec;
    };
    // The second byte is the number of methods that follow: {5, 2, 0, 2} is read as 5, 2 and then
    // two more bytes.
    if (!co_await readN(t_.greeting, 2) || !co_await readN(t_.greeting, t_.greeting[1])) co_return;
    // The search skips the two header bytes, or a method count of 2 would pass for the offer of
    // method 2.
    bool offered = std::find(t_.greeting.begin() + 2, t_.greeting.end(), 2) != t_.greeting.end();
    // Method 2 is the user name and password, 0 is no authentication, and 0xff tells the client
    // that none of its offers will do.
    uint8_t method = script_.askPassword ? (offered ? 2 : 0xff) : 0;
    std::array<uint8_t, 2> choice{5, method};
    co_await asio::async_write(sock, asio::buffer(choice), withError(ec));
    if (method == 0xff) {
      done_.set_value();
      co_return;
    }
    if (method == 2) {
      // For {1, 2, 'a', 'l', 2, 'p', 'w'} the first read gets 1 and the name length 2. The next
      // takes 3 bytes, the name and the password length, and the last byte so far then says that 2
      // password bytes follow.
      if (!co_await readN(t_.auth, 2) || !co_await readN(t_.auth, t_.auth[1] + 1)) co_return;
      if (!co_await readN(t_.auth, t_.auth.back())) co_return;
      // Status 0 accepts whatever was sent; the credentials are only recorded.
      std::array<uint8_t, 2> ok{1, 0};
      co_await asio::async_write(sock, asio::buffer(ok), withError(ec));
    }
    if (!co_await readN(t_.connect, 4)) co_return;
    // The fourth byte is the address type: 1 is IPv4 with 4 bytes, 4 is IPv6 with 16, and 3 is a
    // name preceded by its length byte.
    size_t addrLen = t_.connect[3] == 1 ? 4 : t_.connect[3] == 4 ? 16 : 0;
    if (t_.connect[3] == 3) {
      if (!co_await readN(t_.connect, 1)) co_return;
      addrLen = t_.connect.back();
    }
    // The 2 extra bytes are the port. For "h.example" the length byte is 9, so 11 bytes are read
    // here and the request totals 16.
    if (!co_await readN(t_.connect, addrLen + 2)) co_return;
    // Bound address as a domain name, to exercise that form of the reply too.
    Bytes reply{5, script_.connectReply, 0, 3, 4, 'b', 'n', 'd', 'x', 0x12, 0x34};
    co_await asio::async_write(sock, asio::buffer(reply), withError(ec));
    // Set before the echo, which lasts until the client closes; otherwise transcript() would wait
    // on a tunnel that the test still holds open.
    done_.set_value();
    if (script_.connectReply == 0) co_await echo(std::move(sock));
  }

  IoThread io_;
  tcp::acceptor acc_;
  FakeSocksScript script_;
  Transcript t_;
  std::promise<void> done_;
};

// Sends a few bytes over a dialled connection and expects them back from the echo behind it.
void expectEcho(tcp::socket& sock) {
  const std::string msg = "tunnelled bytes \x00\xff unchanged";
  error_code ec;
  asio::write(sock, asio::buffer(msg), ec);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(ec) << ec.message();
  std::string back(msg.size(), '\0');
  asio::read(sock, asio::buffer(back), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(back, msg);
}

uint16_t unusedPort() { return testing::Microsocks::unusedPort(); }

// Opening an IPv6 socket can work on a host that has no ::1, so the bind is what decides.
bool haveIPv6Loopback() {
  asio::io_context ioc;
  tcp::acceptor acc(ioc);
  error_code ec;
  acc.open(tcp::v6(), ec);
  if (!ec) acc.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

using testing::enabledProxy;

// Lengths are tried on both sides of the limit: 255 bytes pass and 256 fail, for the host, the
// user name and the password.
TEST(ProxyValidate, Table) {
  const std::string h255(255, 'h'), h256(256, 'h'), s255(255, 'u'), s256(256, 'u');
  struct Case {
    const char* name;
    Proxy p;
    const char* suffix;  // nullptr: valid
  };
  // Each of these values would be refused in an enabled record; switched off, the record must
  // pass.
  Proxy disabledJunk;
  disabledJunk.Host = "";
  disabledJunk.Port = 0;
  disabledJunk.Password = "x";
  const std::vector<Case> cases = {
      {"absent", Proxy{}, nullptr},
      {"disabled with empty host and port 0", disabledJunk, nullptr},
      {"empty host", enabledProxy("", 1080), "host required"},
      {"host of 256 bytes", enabledProxy(h256, 1080), "host required"},
      {"host of 255 bytes, port 1", enabledProxy(h255, 1), nullptr},
      {"port 0", enabledProxy("proxy", 0), "port must be 1-65535"},
      {"empty host and port 0 report the host", enabledProxy("", 0), "host required"},
      {"user name of 256 bytes", enabledProxy("proxy", 1080, s256, "p"), "username/password too long"},
      {"password of 256 bytes", enabledProxy("proxy", 1080, "u", s256), "username/password too long"},
      {"255 bytes each", enabledProxy("proxy", 1080, s255, s255), nullptr},
      {"password without user name", enabledProxy("proxy", 1080, "", "secret"), "password without username"},
      {"user name with empty password", enabledProxy("proxy", 1080, "u", ""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.p.Validate();
    if (!c.suffix) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_TRUE(err.is(ErrInvalidProxy));
    // The full text is compared, so both the sentinel's prefix and the reason are fixed by this
    // test.
    EXPECT_EQ(err.text(), std::string("netx: invalid proxy: ") + c.suffix);
  }
}

TEST(ProxyAddr, BracketsIPv6) {
  EXPECT_EQ(enabledProxy("::1", 1080).addr(), "[::1]:1080");
  EXPECT_EQ(enabledProxy("proxy.example", 9050).addr(), "proxy.example:9050");
  EXPECT_EQ(enabledProxy("10.0.0.1", 1).addr(), "10.0.0.1:1");
}

// Both sides count: the new object must receive the password before the source is wiped, and the
// source must end up empty.
TEST(ProxyPassword, OverwrittenWhenMovedFrom) {
  Proxy a = enabledProxy("proxy", 1080, "u", "pw");
  Proxy b = std::move(a);
  EXPECT_EQ(b.Password, "pw");
  EXPECT_TRUE(a.Password.empty());  // NOLINT(bugprone-use-after-move): moved-from state is what is tested
}

TEST(SplitHostPort, Forms) {
  auto hp = splitHostPort("[::1]:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "443");
  hp = splitHostPort("chathost:8443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "chathost");
  EXPECT_EQ(hp->port, "8443");
  // In order: no port, IPv6 without brackets, no colon after the bracket, an unclosed bracket, an
  // empty port, a port above 65535, and a port that is not a number.
  for (const char* bad : {"chathost", "::1:443", "[::1]443", "[::1", "h:", "h:70000", "h:x"}) {
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  }
}

class DialTest : public ::testing::Test {
 protected:
  // Never run: it only supplies the executor for the returned sockets, and the blocking reads and
  // writes in expectEcho() need no running loop.
  asio::io_context ioc_;
  // One deadline for the whole test, counted from the fixture's construction, so a hanging dial
  // fails instead of blocking the run.
  Context ctx_ = Context::background().withTimeout(10s);
};

TEST_F(DialTest, DirectWhenDisabledOrAbsent) {
  EchoServer target;
  // These settings name a port where nothing listens, so a dial that wrongly used them would fail.
  Proxy disabled = enabledProxy("127.0.0.1", unusedPort());
  disabled.Enabled = false;
  for (const Proxy& p : {Proxy{}, disabled}) {
    auto sock = p.DialContext(ctx_, ioc_.get_executor(), "tcp", "127.0.0.1:" + std::to_string(target.port()));
    ASSERT_TRUE(sock) << sock.error().text();
    expectEcho(*sock);
  }
}

TEST_F(DialTest, DirectRefusedKeepsTheDialersError) {
  const std::string addr = "127.0.0.1:" + std::to_string(unusedPort());
  auto sock = Proxy{}.DialContext(ctx_, ioc_.get_executor(), "tcp", addr);
  ASSERT_FALSE(sock);
  // rfind() from position 0 tests for a prefix; the rest is the system's own wording and is left
  // open.
  EXPECT_EQ(sock.error().text().rfind("dial tcp " + addr + ": connect: ", 0), 0u) << sock.error().text();
}

// What the client puts on the wire: the greeting, the sub-negotiation and the CONNECT request.
TEST_F(DialTest, WireBytes) {
  struct Case {
    const char* name;
    std::string user, pass, target;
    bool askPassword;
    Bytes greeting, auth, connect;
  };
  // Ports are sent high byte first: 443 is 1, 0xbb and 8443 is 0x20, 0xfb. Names go out with a
  // length byte, 16 for "chathost.example", and IP literals as raw bytes of type 1 or 4.
  const std::vector<Case> cases = {
      {"no user: method 0 only, domain name", "", "", "chathost.example:443", false, {5, 1, 0}, {}, {5,   1,   0,   3,
                                                                                                     16,  'c', 'h', 'a',
                                                                                                     't', 'h', 'o', 's',
                                                                                                     't', '.', 'e', 'x',
                                                                                                     'a', 'm', 'p', 'l',
                                                                                                     'e', 1,   0xbb}},
      {"user: methods 0 and 2, proxy picks 2",
       "al",
       "pw",
       "10.1.2.3:8443",
       true,
       {5, 2, 0, 2},
       {1, 2, 'a', 'l', 2, 'p', 'w'},
       {5, 1, 0, 1, 10, 1, 2, 3, 0x20, 0xfb}},
      {"user with empty password", "al", "", "[::1]:1", true, {5, 2, 0, 2}, {1, 2, 'a', 'l', 0}, {5, 1, 0, 4, 0, 0,
                                                                                                  0, 0, 0, 0, 0, 0,
                                                                                                  0, 0, 0, 0, 0, 0,
                                                                                                  0, 1, 0, 1}},
      {"user: proxy picks no authentication",
       "al",
       "pw",
       "h.example:1",
       false,
       {5, 2, 0, 2},
       {},
       {5, 1, 0, 3, 9, 'h', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks proxy({.askPassword = c.askPassword});
    auto sock =
        enabledProxy("127.0.0.1", proxy.port(), c.user, c.pass).DialContext(ctx_, ioc_.get_executor(), "tcp", c.target);
    ASSERT_TRUE(sock) << sock.error().text();
    Transcript t = proxy.transcript();
    EXPECT_EQ(t.greeting, c.greeting);
    EXPECT_EQ(t.auth, c.auth);
    EXPECT_EQ(t.connect, c.connect);
    // Also proves that the client read the proxy's reply to its last byte: a leftover, such as the
    // bound port, would arrive ahead of the echo.
    expectEcho(*sock);
  }
}

TEST_F(DialTest, ProxyFailuresNameTheProxyNeverThePassword) {
  const std::string secret = "correct-horse-battery";
  struct Case {
    const char* name;
    FakeSocksScript script;
    std::string user;
    const char* cause;
  };
  // Without a user name the client offers only method 0, which a proxy that asks for a password
  // turns down. Reply 5 has a known text; 0x42 has none and is reported in decimal, as 66.
  const std::vector<Case> cases = {
      {"no acceptable method", {.askPassword = true}, "", "no acceptable authentication methods"},
      {"connect refused by the proxy", {.connectReply = 5}, "al", "connect chathost:443: connection refused"},
      {"unknown reply code", {.connectReply = 0x42}, "al", "connect chathost:443: unknown reply code 66"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks proxy(c.script);
    // The password is left out when there is no user name, because Validate() would refuse that
    // pair before any dial.
    auto p = enabledProxy("127.0.0.1", proxy.port(), c.user, c.user.empty() ? "" : secret);
    auto sock = p.DialContext(ctx_, ioc_.get_executor(), "tcp", "chathost:443");
    ASSERT_FALSE(sock);
    // An exact match leaves no room for the password anywhere in the text.
    EXPECT_EQ(sock.error().text(), "netx: via socks5 " + p.addr() + ": " + c.cause);
    proxy.transcript();
  }
}

TEST_F(DialTest, RefusedProxy) {
  auto p = enabledProxy("127.0.0.1", unusedPort(), "al", "hunter2-secret");
  auto sock = p.DialContext(ctx_, ioc_.get_executor(), "tcp", "chathost:443");
  ASSERT_FALSE(sock);
  const std::string& text = sock.error().text();
  // The cause after the prefix comes from the failed connect and is not compared; the check below
  // looks for the password separately.
  EXPECT_EQ(text.rfind("netx: via socks5 " + p.addr() + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(DialTest, InvalidSettingsAreRefusedBeforeDialling) {
  auto p = enabledProxy("127.0.0.1", 1080, "", "secret");
  auto sock = p.DialContext(ctx_, ioc_.get_executor(), "tcp", "chathost:443");
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().is(ErrInvalidProxy));
  // The text says "socks5", not "via socks5": the settings were refused before a connection to the
  // proxy was tried.
  EXPECT_EQ(sock.error().text(), "netx: socks5 127.0.0.1:1080: netx: invalid proxy: password without username");
}

TEST_F(DialTest, ContextBoundsTheNegotiation) {
  FakeSocks proxy({.silent = true});
  auto ctx = Context::background().withTimeout(200ms);
  auto p = enabledProxy("127.0.0.1", proxy.port());
  auto sock = p.DialContext(ctx, ioc_.get_executor(), "tcp", "chathost:443");
  ASSERT_FALSE(sock);
  // The context's error has to win over the one that the closed socket gives to the interrupted
  // handshake.
  EXPECT_TRUE(sock.error().is(base::ErrDeadlineExceeded)) << sock.error().text();
  EXPECT_EQ(sock.error().text(), "netx: via socks5 " + p.addr() + ": context deadline exceeded");
  // Returns without a failure only once the silent proxy has seen the connection close, so a
  // socket left open would be noticed here.
  proxy.transcript();
}

TEST_F(DialTest, CancelledContextEndsTheDial) {
  FakeSocks proxy({.silent = true});
  auto ctx = Context::background().withCancel();
  // The cancel may land before the dial starts or at any stage of it. The outcome is the same,
  // because the context is checked at the start and after each wait.
  std::thread canceller([&] {
    proxy.port();
    ctx.cancel();
  });
  auto sock = enabledProxy("127.0.0.1", proxy.port()).DialContext(ctx, ioc_.get_executor(), "tcp", "chathost:443");
  // Joined before the assertions: a failing ASSERT returns early, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().is(base::ErrCanceled)) << sock.error().text();
}

TEST_F(DialTest, IPv6ProxyAddress) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  FakeSocks proxy({}, "::1");
  auto sock = enabledProxy("::1", proxy.port()).DialContext(ctx_, ioc_.get_executor(), "tcp", "chathost:443");
  ASSERT_TRUE(sock) << sock.error().text();
  // The peer of the socket is the proxy, not the target, so this shows that the hop to the proxy
  // went over IPv6.
  EXPECT_TRUE(sock->remote_endpoint().address().is_v6());
  EXPECT_EQ(proxy.transcript().greeting, (Bytes{5, 1, 0}));
}

TEST_F(DialTest, MicrosocksWithoutAuthentication) {
  EchoServer target;
  testing::Microsocks proxy;
  // A missing binary fails the test rather than skipping it.
  ASSERT_TRUE(proxy.ok()) << proxy.why();
  // A host name, so that the proxy resolves it.
  auto sock = enabledProxy("127.0.0.1", proxy.port())
                  .DialContext(ctx_, ioc_.get_executor(), "tcp", "localhost:" + std::to_string(target.port()));
  ASSERT_TRUE(sock) << sock.error().text();
  expectEcho(*sock);
}

TEST_F(DialTest, MicrosocksWithAuthentication) {
  EchoServer target;
  const std::string password = "s3cret-pass-phrase";
  // The same proxy process serves the three dials below: the right password, a wrong one and none.
  testing::Microsocks proxy({"-u", "alice", "-P", password});
  ASSERT_TRUE(proxy.ok()) << proxy.why();
  const std::string addr = "localhost:" + std::to_string(target.port());

  auto sock =
      enabledProxy("127.0.0.1", proxy.port(), "alice", password).DialContext(ctx_, ioc_.get_executor(), "tcp", addr);
  ASSERT_TRUE(sock) << sock.error().text();
  expectEcho(*sock);

  // The wrong password contains the right one, so the search for `password` further down finds a
  // leak of either.
  auto wrong = enabledProxy("127.0.0.1", proxy.port(), "alice", "not-" + password);
  auto refused = wrong.DialContext(ctx_, ioc_.get_executor(), "tcp", addr);
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().text();
  EXPECT_EQ(text.rfind("netx: via socks5 " + wrong.addr() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("authentication failed"), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;

  // Without a user name only method 0 is offered, and a proxy started with credentials turns it
  // down before any password is sent.
  auto anonymous = enabledProxy("127.0.0.1", proxy.port()).DialContext(ctx_, ioc_.get_executor(), "tcp", addr);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().text().find("no acceptable authentication methods"), std::string::npos)
      << anonymous.error().text();
}

}  // namespace
}  // namespace quorl::netx
