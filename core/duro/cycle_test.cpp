// The whole life of an account through the exported functions, against the stand-in server running as a
// program of its own on loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/api/testing.h"
#include "core/base/json.h"
#include "core/duro/testlib.h"

extern char** environ;

namespace {

using namespace quorl::duro::testing;

// quorl-testserver on a free loopback port, stopped when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& dataDir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string dir = dataDir.string();
    const char* argv[] = {QUORL_TESTSERVER, "--listen", "127.0.0.1:0", "--data", dir.c_str(), nullptr};
    if (posix_spawn(&pid_, QUORL_TESTSERVER, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line = readLine(out[0]);
    ::close(out[0]);
    auto j = quorl::base::parseJson(line);
    if (!j) return;
    address = j->value("address", "");
    url = j->value("url", "");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string address;
  std::string url;

 private:
  // One line, waiting at most 30 s for it.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  pid_t pid_ = -1;
};

// One device: its own data directory and handle, with the events it receives.
struct Device {
  Device() : handle(testingLib().openWith(testConfig(dir.path()))) {
    testingLib().set_event_cb(handle, &Events::cb, &events);
  }
  ~Device() { testingLib().close(handle); }

  v1::Result call(const std::function<void(v1::Command&)>& fill) { return testingLib().command(handle, fill); }
  v1::Result unlock(const std::string& pw) {
    return call([&](v1::Command& c) { c.mutable_unlock()->set_password(pw); });
  }
  v1::Result onboard(bool registering, const std::string& name, const std::string& phrase, const std::string& pw) {
    return call([&](v1::Command& c) { quorl::api::testing::fillOnboard(c, registering, name, phrase, pw); });
  }
  bool waitState(v1::AppState s) {
    return events.waitFor([s](const v1::Event& ev) { return ev.has_lock_state() && ev.lock_state().state() == s; });
  }
  bool waitConnected() {
    return events.waitFor([](const v1::Event& ev) { return ev.has_connection() && ev.connection().connected(); });
  }

  TempDir dir;
  Events events;
  int64_t handle;
};

TEST(ExportsCycleTest, ProbeRegisterTalkLockWipeAndLogInAgain) {
  TempDir serverDir;
  ServerProcess server(serverDir.path());
  ASSERT_FALSE(server.address.empty()) << "the stand-in server did not start";
  Device alice, bob;
  ASSERT_GT(alice.handle, 0);
  ASSERT_GT(bob.handle, 0);

  // Probe and confirm what the probe found.
  for (Device* d : {&alice, &bob}) {
    auto p = d->call([&](v1::Command& c) { c.mutable_probe_server()->set_address(server.address); });
    ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
    EXPECT_EQ(p.server_probe().url(), server.url);
    EXPECT_EQ(p.server_probe().address(), server.address);
    EXPECT_EQ(p.server_probe().cert_sha256().size(), 64u);
    EXPECT_FALSE(p.server_probe().server_id().empty());
    EXPECT_FALSE(p.server_probe().ca_trusted());
    auto confirmed = d->call([&](v1::Command& c) {
      c.mutable_confirm_server()->set_url(p.server_probe().url());
      c.mutable_confirm_server()->set_server_id(p.server_probe().server_id());
      c.mutable_confirm_server()->set_cert_sha256(p.server_probe().cert_sha256());
    });
    ASSERT_EQ(confirmed.error(), v1::API_OK) << confirmed.error_message();
  }

  auto check = [](Device& d, const std::string& name) {
    return d.call([&](v1::Command& c) { c.mutable_check_username()->set_username(name); }).error();
  };
  EXPECT_EQ(check(alice, "alice"), v1::API_OK);
  EXPECT_EQ(check(alice, "x"), v1::API_INVALID_ARGUMENT);

  const std::string phrase =
      alice.call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  auto reg = alice.onboard(true, "alice", phrase, "alice-pass-1");
  ASSERT_EQ(reg.error(), v1::API_OK) << reg.error_message();
  ASSERT_TRUE(alice.waitState(v1::STATE_UNLOCKED));
  ASSERT_TRUE(alice.waitConnected());
  EXPECT_EQ(check(bob, "alice"), v1::API_USERNAME_TAKEN);
  std::string bobPhrase = bob.call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  ASSERT_EQ(bob.onboard(true, "bob", bobPhrase, "bob-pass-11").error(), v1::API_OK);
  ASSERT_TRUE(bob.waitConnected());

  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_start_direct()->set_username("bob"); }).error(), v1::API_OK);
  auto sent = alice.call([](v1::Command& c) {
    c.mutable_send_text()->set_conv_id("bob");
    c.mutable_send_text()->set_text("hello over the wire");
  });
  ASSERT_EQ(sent.error(), v1::API_OK) << sent.error_message();
  EXPECT_TRUE(bob.events.waitFor([](const v1::Event& ev) {
    return ev.has_message_added() && ev.message_added().message().text() == "hello over the wire";
  }));

  // Lock; two wrong passwords and the right one; lock again.
  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);
  EXPECT_EQ(alice.unlock("wrong-password").unlock().remaining_attempts(), 2u);
  EXPECT_EQ(alice.unlock("wrong-password").unlock().remaining_attempts(), 1u);
  ASSERT_EQ(alice.unlock("alice-pass-1").error(), v1::API_OK);
  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);

  // Three wrong passwords wipe; the server settings stay, so the account can log in again.
  EXPECT_EQ(alice.unlock("wrong-password").error(), v1::API_WRONG_PASSWORD);
  EXPECT_EQ(alice.unlock("wrong-password").error(), v1::API_WRONG_PASSWORD);
  EXPECT_EQ(alice.unlock("wrong-password").error(), v1::API_WIPED);
  ASSERT_TRUE(alice.waitState(v1::STATE_WIPED));
  EXPECT_FALSE(fs::exists(alice.dir.path() / "vault.json"));
  EXPECT_FALSE(fs::exists(alice.dir.path() / "db.sqlite"));
  EXPECT_TRUE(fs::exists(alice.dir.path() / "server.json"));
  auto status = alice.call([](v1::Command& c) { c.mutable_status(); }).status();
  EXPECT_EQ(status.state(), v1::STATE_WIPED);
  EXPECT_EQ(status.username(), "alice");

  auto login = alice.onboard(false, "alice", phrase, "alice-pass-2");
  ASSERT_EQ(login.error(), v1::API_OK) << login.error_message();
  ASSERT_TRUE(alice.waitState(v1::STATE_UNLOCKED));
  ASSERT_TRUE(alice.waitConnected());
}

}  // namespace
