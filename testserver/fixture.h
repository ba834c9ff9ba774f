#pragma once
// A GoogleTest fixture that runs one stand-in server on loopback in a fresh data directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/tempdir.h"
#include "core/base/testing/fake_clock.h"
#include "testserver/server.h"
#include "testserver/testkit.h"

namespace quorl::testserver {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void TearDown() override { srv.reset(); }

  // Options for the next start; tests may change them first.
  Options options() {
    Options o;
    o.dataDir = dir;
    o.threads = 2;
    // Quiet unless asked: QUORL_TEST_LOG=1 shows the server's log.
    if (!getenv("QUORL_TEST_LOG")) o.log = base::Logger([](std::string_view) {}, base::Level::Error);
    o.clock = clock;
    return o;
  }

  void start() { start(options()); }
  void start(Options o) {
    srv.reset();
    auto s = Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }

  // A registered account with `n` devices (the first registers, the others are added).
  std::unique_ptr<TestAccount> account(const std::string& name, int n = 1, int opks = 30) {
    auto a = std::make_unique<TestAccount>(name);
    for (int i = 0; i < n; ++i) {
      TestDevice& d = a->addDevice();
      auto err = i == 0 ? registerAccount(*srv, *a, d, opks) : addDevice(*srv, *a, d, opks);
      EXPECT_FALSE(err) << err.text();
    }
    return a;
  }

  std::unique_ptr<WireClient> session(const TestAccount& a, const TestDevice& d) {
    auto c = openSession(*srv, a, d);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<WireClient> connect() {
    auto c = WireClient::connect(*srv);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // Waits (up to 5 s) until the server holds exactly `n` connections.
  bool waitConnections(size_t n) {
    return srv->awaitState([&] { return srv->connections().size() == n; },
                           base::testing::patient(std::chrono::seconds(5)));
  }

  base::TempDir scratch{"quorl-testserver", std::filesystem::temp_directory_path()};
  const std::filesystem::path dir = scratch.path();
  std::unique_ptr<Server> srv;
  std::shared_ptr<base::testing::FakeClock> clock;  // the server's time when set
};

}  // namespace quorl::testserver
