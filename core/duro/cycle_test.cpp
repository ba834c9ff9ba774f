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
#include "core/base/secret.h"
#include "core/base/testing/memory_scan.h"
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

// Probes the server and confirms what the probe found.
void chooseServer(Device& d, const ServerProcess& server) {
  auto p = d.call([&](v1::Command& c) { c.mutable_probe_server()->set_address(server.address); });
  ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
  EXPECT_EQ(p.server_probe().url(), server.url);
  EXPECT_EQ(p.server_probe().address(), server.address);
  EXPECT_EQ(p.server_probe().cert_sha256().size(), 64u);
  EXPECT_FALSE(p.server_probe().server_id().empty());
  EXPECT_FALSE(p.server_probe().ca_trusted());
  auto confirmed = d.call([&](v1::Command& c) {
    c.mutable_confirm_server()->set_url(p.server_probe().url());
    c.mutable_confirm_server()->set_server_id(p.server_probe().server_id());
    c.mutable_confirm_server()->set_cert_sha256(p.server_probe().cert_sha256());
  });
  ASSERT_EQ(confirmed.error(), v1::API_OK) << confirmed.error_message();
}

TEST(ExportsCycleTest, ProbeRegisterTalkLockWipeAndLogInAgain) {
  TempDir serverDir;
  ServerProcess server(serverDir.path());
  ASSERT_FALSE(server.address.empty()) << "the stand-in server did not start";
  Device alice, bob;
  ASSERT_GT(alice.handle, 0);
  ASSERT_GT(bob.handle, 0);

  for (Device* d : {&alice, &bob}) ASSERT_NO_FATAL_FAILURE(chooseServer(*d, server));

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

// A command whose bytes and answer may carry a file, as the program sends it: every copy the test itself
// makes (the command, its bytes, the library's answer buffer) is wiped, so that a scan of the process's memory
// finds only what the library left. `fill` puts the file straight into the command; `look` sees the decoded
// answer before its file is wiped.
v1::ApiError callWiped(Device& d, const std::function<void(v1::Command&)>& fill,
                       const std::function<void(const v1::Result&)>& look = {}) {
  Lib& lib = testingLib();
  v1::Command cmd;
  fill(cmd);
  std::string bytes(cmd.ByteSizeLong(), '\0');
  EXPECT_TRUE(cmd.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())));
  quorl::base::secureZero(*cmd.mutable_send_attachment()->mutable_data());
  uint8_t* out = nullptr;
  int32_t len = 0;
  const int32_t rc = lib.call(d.handle, reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), &out, &len);
  quorl::base::secureZero(bytes);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return v1::API_INTERNAL;
  v1::Result res;
  EXPECT_TRUE(res.ParseFromArray(out, len));
  quorl::base::secureZero(out, static_cast<size_t>(len));
  lib.free(out);
  if (look) look(res);
  quorl::base::secureZero(*res.mutable_attachment()->mutable_data());
  return res.error();
}

// Once the account is locked, a file it received and the person opened is gone from the process: the copies
// made to hand it over through the exported functions included, in freed memory too.
TEST(ExportsCycleTest, AReceivedFileOpenedThroughTheExportsIsGoneOnceLocked) {
  using quorl::base::testing::Needle;
  using quorl::base::testing::occurrencesInMemory;
  constexpr uint64_t kSeed = 43;
  constexpr size_t kSize = 20000;
  const Needle file = Needle::bytes(kSeed, 0, kSize);
  const Needle slice = Needle::bytes(kSeed, 9000, 64);

  TempDir serverDir;
  ServerProcess server(serverDir.path());
  ASSERT_FALSE(server.address.empty()) << "the stand-in server did not start";
  Device alice, bob;
  for (Device* d : {&alice, &bob}) {
    ASSERT_GT(d->handle, 0);
    ASSERT_NO_FATAL_FAILURE(chooseServer(*d, server));
  }
  const std::string phrase =
      alice.call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  ASSERT_EQ(alice.onboard(true, "alice", phrase, "alice-pass-1").error(), v1::API_OK);
  const std::string bobPhrase =
      bob.call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  ASSERT_EQ(bob.onboard(true, "bob", bobPhrase, "bob-pass-11").error(), v1::API_OK);
  ASSERT_TRUE(alice.waitConnected());
  ASSERT_TRUE(bob.waitConnected());
  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_start_direct()->set_username("bob"); }).error(), v1::API_OK);

  ASSERT_EQ(callWiped(alice,
                      [&](v1::Command& c) {
                        auto* a = c.mutable_send_attachment();
                        a->set_conv_id("bob");
                        a->set_kind(v1::MSG_FILE);
                        a->set_file_name("report.bin");
                        a->mutable_data()->resize(file.size());
                        file.fill(a->mutable_data()->data());
                      }),
            v1::API_OK);
  std::string msgId;
  ASSERT_TRUE(bob.events.waitFor([&](const v1::Event& ev) {
    if (!ev.has_message_added() || ev.message_added().message().kind() != v1::MSG_FILE) return false;
    msgId = ev.message_added().message().msg_id();
    return true;
  }));
  ASSERT_EQ(bob.call([&](v1::Command& c) { c.mutable_download_attachment()->set_msg_id(msgId); }).error(), v1::API_OK);
  ASSERT_TRUE(bob.events.waitFor([&](const v1::Event& ev) {
    return ev.has_message_updated() && ev.message_updated().message().msg_id() == msgId &&
           ev.message_updated().message().attachment().downloaded();
  }));
  ASSERT_EQ(callWiped(
                bob, [&](v1::Command& c) { c.mutable_get_attachment()->set_msg_id(msgId); },
                [&](const v1::Result& r) {
                  EXPECT_TRUE(file.equals(r.attachment().data().data(), r.attachment().data().size()));
                  EXPECT_GE(occurrencesInMemory(slice), 1u) << "the scan does not see the file handed over";
                }),
            v1::API_OK);

  for (Device* d : {&alice, &bob}) {
    ASSERT_EQ(d->call([](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);
    ASSERT_TRUE(d->waitState(v1::STATE_LOCKED));
  }
  EXPECT_EQ(occurrencesInMemory(slice), 0u);
}

}  // namespace
