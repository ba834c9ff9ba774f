// A server that accepts TCP connections and never answers: the commands that ask it come back within their
// limits with a network error, and closing the handle while one waits returns at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/api.pb.h"
#include "core/base/sync.h"
#include "core/base/tempdir.h"
#include "core/platform/secret/fake.h"
#include "core/zorizuvova/handle.h"

namespace quorl::zorizuvova {
namespace {

namespace v1 = quorl::api::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts every connection on loopback and keeps it open without writing a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        {
          std::lock_guard lk(mu_);
          conns_.push_back(c);
        }
        accepted_.notify();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One notification per accepted connection, collapsed while nobody takes them.
  base::Signal& accepted() { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  base::Signal accepted_;
};

v1::Result call(Handle& h, const std::function<void(v1::Command&)>& fill) {
  v1::Command cmd;
  fill(cmd);
  std::string bytes = cmd.SerializeAsString();
  auto res = h.Call(base::bytesOf(bytes));
  v1::Result out;
  if (!res) {
    out.set_error(v1::API_INTERNAL);
    out.set_error_message(res.error().text());
    return out;
  }
  EXPECT_TRUE(out.ParseFromArray(res->data(), static_cast<int>(res->size())));
  return out;
}

class SilentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v1::OpenConfig cfg;
    cfg.set_data_dir(dir.path().string());
    std::string bytes = cfg.SerializeAsString();
    auto opened = open(
        base::bytesOf(bytes),
        [](const std::string&) -> base::Result<secret::OpenedStore> {
          return secret::OpenedStore{std::make_shared<secret::FakeSecretStore>(), false};
        },
        base::Logger([](std::string_view) {}, base::Level::Error));
    ASSERT_TRUE(opened) << opened.error().text();
    handle = std::move(*opened);
    // The silent server as the chosen one: a username check goes to it.
    auto confirmed = call(*handle, [&](v1::Command& c) {
      c.mutable_confirm_server()->set_url("wss://" + server.address() + "/ws");
      c.mutable_confirm_server()->set_server_id("silent");
      c.mutable_confirm_server()->set_cert_sha256(std::string(64, 'a'));
    });
    ASSERT_EQ(confirmed.error(), v1::API_OK) << confirmed.error_message();
  }
  void TearDown() override {
    if (handle) handle->Close();
  }

  void checkUsername(v1::Command& c) { c.mutable_check_username()->set_username("bob"); }

  SilentServer server;
  base::TempDir dir{"quorl-silent"};
  std::unique_ptr<Handle> handle;
};

TEST_F(SilentServerTest, CommandsComeBackWithinTheirLimits) {
  struct Case {
    const char* name;
    std::chrono::seconds limit;
    std::function<void(v1::Command&)> fill;
  } cases[] = {
      {"check_username", 10s, [&](v1::Command& c) { checkUsername(c); }},
      {"probe_server", 20s, [&](v1::Command& c) { c.mutable_probe_server()->set_address(server.address()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return call(*handle, c.fill); });
    // Far beyond the limit on a loaded machine; a lost deadline would wait for ever.
    if (answer.wait_for(c.limit + 30s) != std::future_status::ready) {
      handle->Close();  // ends the command, so that the test fails instead of hanging
      FAIL() << "still waiting after its limit";
    }
    auto elapsed = Clock::now() - start;
    v1::Result res = answer.get();
    EXPECT_EQ(res.error(), v1::API_NETWORK) << res.error_message();
    EXPECT_GE(elapsed, c.limit);  // ended by its deadline, not by anything else
  }
}

TEST_F(SilentServerTest, CloseReturnsAtOnceWhileACommandWaits) {
  server.accepted().take();
  auto answer =
      std::async(std::launch::async, [&] { return call(*handle, [&](v1::Command& c) { checkUsername(c); }); });
  ASSERT_EQ(base::waitAny({&server.accepted()}, Clock::now() + 60s), 0u) << "the check never connected";

  auto start = Clock::now();
  handle->Close();
  EXPECT_LT(Clock::now() - start, 5s) << "close waited for the command";
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_NE(answer.get().error(), v1::API_OK);
}

}  // namespace
}  // namespace quorl::zorizuvova
