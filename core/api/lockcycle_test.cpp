// The whole life of an account against the stand-in server: choose the server, check a name, register, talk
// to a second account, lock and unlock, wipe after three wrong passwords, and log in again.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/api/core.h"
#include "core/api/result.h"
#include "core/api/testing.h"
#include "core/base/encoding.h"
#include "core/base/testing/memory_scan.h"
#include "core/platform/secret/fake.h"
#include "core/store/vault/vault.h"
#include "proto/fields.h"
#include "testserver/fixture.h"

namespace quorl::api {
namespace {

using namespace std::chrono_literals;
namespace ts = quorl::testserver;

// Every answer, event and log line of the devices of a test, and every password and passphrase their
// commands carried: at the end none of those secrets may show in the rest, as it is, in hex or in Base64.
class SecretWatch {
 public:
  void command(const v1::Command& cmd) {
    static const std::set<std::string> secretFields = {"password",     "passphrase",   "unlock_password",
                                                       "old_password", "new_password", "user_entropy"};
    const auto* body = cmd.GetDescriptor()->FindOneofByName("body");
    const auto* field = cmd.GetReflection()->GetOneofFieldDescriptor(cmd, body);
    if (!field) return;
    const auto& msg = cmd.GetReflection()->GetMessage(cmd, field);
    for (int i = 0; i < msg.GetDescriptor()->field_count(); i++) {
      const auto* f = msg.GetDescriptor()->field(i);
      if (!secretFields.count(f->name())) continue;
      std::string value = msg.GetReflection()->GetString(msg, f);
      // Shorter values are refused before use, and as words ("short") they occur in ordinary texts.
      std::lock_guard lk(mu_);
      if (value.size() >= 8) secrets_.insert(value);
    }
  }
  // The answer to generate_passphrase carries the new passphrase by design.
  void result(const v1::Result& r) {
    if (!r.has_passphrase()) text(r.SerializeAsString() + r.error_message());
  }
  void text(std::string_view s) {
    std::lock_guard lk(mu_);
    seen_.append(s).append("\n");
  }
  void check() {
    std::lock_guard lk(mu_);
    EXPECT_FALSE(secrets_.empty());
    for (const auto& secret : secrets_) {
      auto bytes = base::bytesOf(secret);
      for (const std::string& form : {secret, base::hexEncode(bytes), base::base64Encode(bytes)}) {
        EXPECT_EQ(seen_.find(form), std::string::npos) << "a secret shows: " << form;
      }
    }
  }

 private:
  std::mutex mu_;
  std::set<std::string> secrets_;
  std::string seen_;
};

// One device: a data directory, its secret store and its open Core, with the events it delivered.
class Device {
 public:
  Device(ts::Server& srv, SecretWatch& watch) : srv_(srv), watch_(watch) { open(); }
  // A device whose test keeps no plaintext of its own, for tests that look for texts in memory: every event and
  // answer is wiped before it is kept, and a message added is kept as the index of the needle its text equals
  // (message_added.message.msg_id = "needle <i>").
  Device(ts::Server& srv, SecretWatch& watch, std::vector<const base::testing::Needle*> needles)
      : srv_(srv), watch_(watch), needles_(std::move(needles)) {
    open();
  }
  ~Device() { close(); }

  void open() {
    Config cfg;
    cfg.DataDir = dir.path().string();
    cfg.Profile = "test";
    cfg.SecretStore = secrets;
    cfg.Logger = base::Logger(
        [this](std::string_view line) {
          watch_.text(line);
          std::lock_guard lk(mu_);
          logs_.emplace_back(line);
        },
        base::Level::Debug);
    auto c = Core::Open(std::move(cfg));
    ASSERT_TRUE(c) << c.error().text();
    core = std::move(*c);
    core->SetEventHandler([this](const v1::Event& ev) {
      if (!needles_.empty()) {
        keepWiped(ev);
        return;
      }
      watch_.text(ev.SerializeAsString());
      std::lock_guard lk(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    });
  }
  void close() {
    if (core) core->Close();
    core.reset();
  }

  v1::Result call(const std::function<void(v1::Command&)>& fill) {
    v1::Command cmd;
    fill(cmd);
    watch_.command(cmd);
    v1::Result res = core->Call(base::Context::background(), cmd);
    if (!needles_.empty()) {
      protofields::wipeMessage(cmd);
      if (res.has_message() || res.has_messages()) protofields::wipeMessage(res);  // the texts; the rest is needed
      return res;
    }
    watch_.result(res);
    return res;
  }
  // Sends the needle's text to a direct conversation, the command wiped once sent.
  v1::ApiError sendNeedle(const std::string& conv, const base::testing::Needle& text) {
    return call([&](v1::Command& c) {
             c.mutable_send_text()->set_conv_id(conv);
             std::string* body = c.mutable_send_text()->mutable_text();
             body->resize(text.size());
             text.fill(body->data());
           })
        .error();
  }
  bool waitNeedle(size_t i) {
    const std::string id = "needle " + std::to_string(i);
    return waitFor([&](const v1::Event& ev) { return ev.has_message_added() && ev.message_added().message().msg_id() == id; });
  }
  v1::AppState state() {
    return call([](v1::Command& c) { c.mutable_status(); }).status().state();
  }
  v1::Result unlock(const std::string& pw) {
    return call([&](v1::Command& c) { c.mutable_unlock()->set_password(pw); });
  }
  v1::Result lock() {
    return call([](v1::Command& c) { c.mutable_lock(); });
  }
  void chooseServer() {
    auto p = call([&](v1::Command& c) { c.mutable_probe_server()->set_address(srv_.address()); });
    ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
    auto confirmed = call([&](v1::Command& c) {
      c.mutable_confirm_server()->set_url(p.server_probe().url());
      c.mutable_confirm_server()->set_server_id(p.server_probe().server_id());
      c.mutable_confirm_server()->set_cert_sha256(p.server_probe().cert_sha256());
    });
    ASSERT_EQ(confirmed.error(), v1::API_OK) << confirmed.error_message();
  }
  v1::Result onboard(bool registering, const std::string& name, const std::string& phrase, const std::string& pw) {
    return call([&](v1::Command& c) { testing::fillOnboard(c, registering, name, phrase, pw); });
  }
  std::string newPassphrase() {
    return call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  }

  // Waits (bounded) for an event that `match` accepts among those not yet taken, and takes it and those
  // before it.
  bool waitFor(const std::function<bool(const v1::Event&)>& match, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (size_t i = taken_; i < events_.size(); i++) {
        if (match(events_[i])) {
          taken_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  bool waitLockState(v1::AppState s) {
    return waitFor([s](const v1::Event& ev) { return ev.has_lock_state() && ev.lock_state().state() == s; });
  }
  bool waitConnected() {
    return waitFor([](const v1::Event& ev) { return ev.has_connection() && ev.connection().connected(); });
  }
  bool waitError(v1::ApiError code, const std::string& prefix) {
    return waitFor([&](const v1::Event& ev) {
      return ev.has_error() && ev.error().code() == code && ev.error().message().rfind(prefix, 0) == 0;
    });
  }
  // Wipes the local data with three wrong unlock passwords.
  void wipe() {
    for (int i = 0; i < 3; i++) (void)unlock("wrong-" + std::to_string(i) + "-password");
    ASSERT_EQ(state(), v1::STATE_WIPED);
  }
  // Every event delivered so far.
  std::vector<v1::Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Every line logged so far.
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  testing::TempDir dir;
  std::shared_ptr<secret::FakeSecretStore> secrets = std::make_shared<secret::FakeSecretStore>();
  std::unique_ptr<Core> core;

 private:
  ts::Server& srv_;
  SecretWatch& watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::Event> events_;
  std::vector<std::string> logs_;
  size_t taken_ = 0;
  std::vector<const base::testing::Needle*> needles_;

  void keepWiped(const v1::Event& ev) {
    v1::Event kept = ev;
    std::optional<size_t> needle;
    if (kept.has_message_added()) {
      const std::string& text = kept.message_added().message().text();
      for (size_t i = 0; i < needles_.size(); i++) {
        if (needles_[i]->equals(text.data(), text.size())) needle = i;
      }
    }
    protofields::wipeMessage(kept);
    if (needle) kept.mutable_message_added()->mutable_message()->set_msg_id("needle " + std::to_string(*needle));
    std::lock_guard lk(mu_);
    events_.push_back(std::move(kept));
    cv_.notify_all();
  }
};

class LockCycleTest : public ts::ServerFixture {
 protected:
  void TearDown() override {
    watch.check();
    ts::ServerFixture::TearDown();
  }
  SecretWatch watch;
};

TEST_F(LockCycleTest, AnAccountFromRegistrationToWipeAndBack) {
  Device alice(*srv, watch), bob(*srv, watch);
  alice.chooseServer();
  bob.chooseServer();

  // The name is free until someone takes it.
  auto check = [](Device& d, const std::string& name) {
    return d.call([&](v1::Command& c) { c.mutable_check_username()->set_username(name); });
  };
  EXPECT_EQ(check(alice, "alice").error(), v1::API_OK);
  EXPECT_EQ(check(alice, "a!").error(), v1::API_INVALID_ARGUMENT);

  const std::string phrase = alice.newPassphrase();
  auto reg = alice.onboard(true, "Alice", phrase, "alice-pass-1");
  ASSERT_EQ(reg.error(), v1::API_OK) << reg.error_message();
  ASSERT_TRUE(alice.waitLockState(v1::STATE_UNLOCKED));
  ASSERT_TRUE(alice.waitConnected());
  EXPECT_EQ(alice.state(), v1::STATE_UNLOCKED);
  EXPECT_EQ(check(bob, "alice").error(), v1::API_USERNAME_TAKEN);
  EXPECT_EQ(check(alice, "carol").error(), v1::API_BAD_STATE);  // only while onboarding
  EXPECT_EQ(alice.onboard(true, "alice2", phrase, "alice-pass-1").error_message(), "this device is already set up");

  ASSERT_EQ(bob.onboard(true, "bob", bob.newPassphrase(), "bob-pass-11").error(), v1::API_OK);
  ASSERT_TRUE(bob.waitConnected());

  // A text from alice reaches bob.
  auto conv = alice.call([](v1::Command& c) { c.mutable_start_direct()->set_username("bob"); });
  ASSERT_EQ(conv.error(), v1::API_OK) << conv.error_message();
  EXPECT_EQ(conv.conversation().conv_id(), "bob");
  auto sent = alice.call([](v1::Command& c) {
    c.mutable_send_text()->set_conv_id("bob");
    c.mutable_send_text()->set_text("hello bob");
  });
  ASSERT_EQ(sent.error(), v1::API_OK) << sent.error_message();
  EXPECT_EQ(sent.message().text(), "hello bob");
  EXPECT_TRUE(bob.waitFor([](const v1::Event& ev) {
    return ev.has_message_added() && ev.message_added().message().text() == "hello bob";
  }));
  auto listed = bob.call([](v1::Command& c) { c.mutable_list_messages()->set_conv_id("alice"); });
  ASSERT_EQ(listed.messages().items_size(), 1);
  EXPECT_EQ(listed.messages().items(0).sender(), "alice");

  // Lock, two wrong passwords, the right one.
  ASSERT_EQ(alice.lock().error(), v1::API_OK);
  ASSERT_TRUE(alice.waitLockState(v1::STATE_LOCKED));
  EXPECT_EQ(alice.call([](v1::Command& c) { c.mutable_list_conversations(); }).error(), v1::API_LOCKED);
  for (uint32_t left : {2u, 1u}) {
    auto wrong = alice.unlock("not-the-password");
    EXPECT_EQ(wrong.error(), v1::API_WRONG_PASSWORD);
    EXPECT_EQ(wrong.unlock().remaining_attempts(), left);
  }
  auto right = alice.unlock("alice-pass-1");
  ASSERT_EQ(right.error(), v1::API_OK) << right.error_message();
  EXPECT_EQ(right.unlock().remaining_attempts(), 3u);
  ASSERT_TRUE(alice.waitLockState(v1::STATE_UNLOCKED));
  ASSERT_TRUE(alice.waitConnected());

  // The unlock password changes while unlocked; a wrong old one counts but keeps the account unlocked.
  auto change = [&](const std::string& oldPw, const std::string& newPw) {
    return alice.call([&](v1::Command& c) {
      c.mutable_change_unlock_password()->set_old_password(oldPw);
      c.mutable_change_unlock_password()->set_new_password(newPw);
    });
  };
  auto wrongOld = change("not-the-password", "alice-pass-2");
  EXPECT_EQ(wrongOld.error(), v1::API_WRONG_PASSWORD);
  EXPECT_EQ(wrongOld.unlock().remaining_attempts(), 2u);
  EXPECT_EQ(change("alice-pass-1", "short").error(), v1::API_INVALID_ARGUMENT);
  ASSERT_EQ(change("alice-pass-1", "alice-pass-2").error(), v1::API_OK);
  EXPECT_EQ(alice.state(), v1::STATE_UNLOCKED);
  auto reset = alice.call([](v1::Command& c) { c.mutable_reset_account(); });
  EXPECT_EQ(reset.error(), v1::API_BAD_STATE);
  EXPECT_EQ(reset.error_message(), "lock the app before resetting the account");
  ASSERT_EQ(alice.lock().error(), v1::API_OK);
  EXPECT_EQ(alice.unlock("alice-pass-1").error(), v1::API_WRONG_PASSWORD);
  ASSERT_EQ(alice.unlock("alice-pass-2").error(), v1::API_OK);
  ASSERT_EQ(alice.lock().error(), v1::API_OK);

  // Three wrong passwords wipe: the key-bearing files and the vault's secrets go, the rest stays.
  vault::Vault v(alice.dir.path(), alice.secrets, vault::kParamsTest);
  const std::string oldDevice = v.ReadResidual()->DeviceID;
  EXPECT_EQ(alice.unlock("wrong-1-wrong").error(), v1::API_WRONG_PASSWORD);
  EXPECT_EQ(alice.unlock("wrong-2-wrong").error(), v1::API_WRONG_PASSWORD);
  auto wiped = alice.unlock("wrong-3-wrong");
  EXPECT_EQ(wiped.error(), v1::API_WIPED);
  EXPECT_TRUE(wiped.unlock().wiped());
  EXPECT_TRUE(alice.waitFor([](const v1::Event& ev) { return ev.has_wiped(); }));
  EXPECT_TRUE(alice.waitLockState(v1::STATE_WIPED));
  auto st = alice.call([](v1::Command& c) { c.mutable_status(); }).status();
  EXPECT_EQ(st.state(), v1::STATE_WIPED);
  EXPECT_EQ(st.username(), "alice");
  EXPECT_TRUE(st.server_configured());
  namespace fs = std::filesystem;
  for (const char* gone :
       {"vault.json", "unlock_state.json", "db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}) {
    EXPECT_FALSE(fs::exists(alice.dir.path() / gone)) << gone;
  }
  for (const char* kept : {"residual.json", "server.json", "lock"}) {
    EXPECT_TRUE(fs::exists(alice.dir.path() / kept)) << kept;
  }
  auto residual = v.ReadResidual();
  ASSERT_TRUE(residual);
  EXPECT_EQ(residual->Username, "alice");
  EXPECT_EQ(residual->DeviceID, oldDevice);
  EXPECT_TRUE(residual->Wiped);
  EXPECT_FALSE(alice.secrets->Has("hw_secret"));
  EXPECT_FALSE(alice.secrets->Has("failed_count"));

  // Logging in again on the same server makes a new device of the same account and revokes the old one.
  auto login = alice.onboard(false, "alice", phrase, "alice-pass-3");
  ASSERT_EQ(login.error(), v1::API_OK) << login.error_message();
  ASSERT_TRUE(alice.waitLockState(v1::STATE_UNLOCKED));
  ASSERT_TRUE(alice.waitConnected());
  const std::string newDevice = v.ReadResidual()->DeviceID;
  EXPECT_NE(newDevice, oldDevice);
  auto onServer = srv->account("alice");
  ASSERT_TRUE(onServer);
  EXPECT_EQ(onServer->currentIds(), std::vector<std::string>{newDevice});
  EXPECT_TRUE(onServer->devices.at(oldDevice).revoked);

  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_start_direct()->set_username("bob"); }).error(), v1::API_OK);
  ASSERT_EQ(alice
                .call([](v1::Command& c) {
                  c.mutable_send_text()->set_conv_id("bob");
                  c.mutable_send_text()->set_text("back again");
                })
                .error(),
            v1::API_OK);
  EXPECT_TRUE(bob.waitFor([](const v1::Event& ev) {
    return ev.has_message_added() && ev.message_added().message().text() == "back again";
  }));
}

// Once an account is locked, nothing it decrypted stays readable in the process: neither the text it sent
// nor the one it received, in freed memory included.
TEST_F(LockCycleTest, NoTextStaysInMemoryAfterLock) {
  using base::testing::Needle;
  using base::testing::occurrencesInMemory;
  const Needle toBob = Needle::letters(21, 64), toAlice = Needle::letters(22, 64);
  Device alice(*srv, watch, {&toBob, &toAlice}), bob(*srv, watch, {&toBob, &toAlice});
  alice.chooseServer();
  bob.chooseServer();
  ASSERT_EQ(alice.onboard(true, "alice", alice.newPassphrase(), "alice-pass-1").error(), v1::API_OK);
  ASSERT_EQ(bob.onboard(true, "bob", bob.newPassphrase(), "bob-pass-11").error(), v1::API_OK);
  ASSERT_TRUE(alice.waitConnected());
  ASSERT_TRUE(bob.waitConnected());
  ASSERT_EQ(alice.call([](v1::Command& c) { c.mutable_start_direct()->set_username("bob"); }).error(), v1::API_OK);

  ASSERT_EQ(alice.sendNeedle("bob", toBob), v1::API_OK);
  ASSERT_TRUE(bob.waitNeedle(0));
  ASSERT_EQ(bob.sendNeedle("alice", toAlice), v1::API_OK);
  ASSERT_TRUE(alice.waitNeedle(1));
  for (Device* d : {&alice, &bob}) {
    auto listed = d->call([&](v1::Command& c) { c.mutable_list_messages()->set_conv_id(d == &alice ? "bob" : "alice"); });
    EXPECT_EQ(listed.messages().items_size(), 2);
  }
  EXPECT_GE(occurrencesInMemory(toBob), 1u) << "the scan does not see the unlocked accounts' texts";

  for (Device* d : {&alice, &bob}) {
    ASSERT_EQ(d->lock().error(), v1::API_OK);
    ASSERT_TRUE(d->waitLockState(v1::STATE_LOCKED));
  }
  EXPECT_EQ(occurrencesInMemory(toBob), 0u);
  EXPECT_EQ(occurrencesInMemory(toAlice), 0u);
}

TEST_F(LockCycleTest, ASecondDeviceLogsInWhileTheFirstIsOnline) {
  Device first(*srv, watch), second(*srv, watch), stranger(*srv, watch);
  for (Device* d : {&first, &second, &stranger}) d->chooseServer();
  const std::string phrase = first.newPassphrase();
  ASSERT_EQ(first.onboard(true, "dana", phrase, "dana-pass-1").error(), v1::API_OK);
  ASSERT_TRUE(first.waitConnected());

  // A passphrase of another account is refused as such, and the attempt leaves nothing behind.
  auto wrong = stranger.onboard(false, "dana", stranger.newPassphrase(), "other-pass-1");
  EXPECT_EQ(wrong.error(), v1::API_WRONG_PASSPHRASE);
  EXPECT_EQ(wrong.error_message(), "invalid argument: wrong passphrase: passphrase does not match this account");
  EXPECT_EQ(stranger.state(), v1::STATE_NEEDS_ONBOARDING);
  EXPECT_FALSE(std::filesystem::exists(stranger.dir.path() / "vault.json"));
  EXPECT_FALSE(std::filesystem::exists(stranger.dir.path() / "db.sqlite"));

  ASSERT_EQ(second.onboard(false, "dana", phrase, "dana-pass-2").error(), v1::API_OK);
  ASSERT_TRUE(second.waitConnected());
  EXPECT_EQ(first.state(), v1::STATE_UNLOCKED);
  auto onServer = srv->account("dana");
  ASSERT_TRUE(onServer);
  EXPECT_EQ(onServer->currentIds().size(), 2u);
  auto devices = second.call([](v1::Command& c) { c.mutable_list_devices(); });
  ASSERT_EQ(devices.error(), v1::API_OK) << devices.error_message();
  ASSERT_EQ(devices.devices().items_size(), 2);

  // The second device removes the first: a passphrase of another account is refused, the right one revokes
  // it, and the first learns that it was removed while it stays unlocked.
  std::string firstId;
  for (const auto& d : devices.devices().items()) {
    if (!d.current()) firstId = d.device_id();
  }
  auto removeFirst = [&](const std::string& passphrase) {
    return second.call([&](v1::Command& c) {
      c.mutable_remove_device()->set_device_id(firstId);
      c.mutable_remove_device()->set_passphrase(passphrase);
    });
  };
  EXPECT_EQ(removeFirst(stranger.newPassphrase()).error(), v1::API_WRONG_PASSPHRASE);
  auto removed = removeFirst(phrase);
  ASSERT_EQ(removed.error(), v1::API_OK) << removed.error_message();
  EXPECT_TRUE(first.waitError(v1::API_FORBIDDEN, "this device has been removed: "));
  EXPECT_EQ(first.state(), v1::STATE_UNLOCKED);
  EXPECT_EQ(srv->account("dana")->currentIds().size(), 1u);
}

// A login on a device that belonged to the same account revokes the old device; when the server refuses,
// the login still succeeds and says so; when the old device is already gone, nothing is said.
TEST_F(LockCycleTest, ThePreviousDeviceIsRevokedAtLogin) {
  Device d(*srv, watch);
  d.chooseServer();
  const std::string phrase = d.newPassphrase();
  ASSERT_EQ(d.onboard(true, "fred", phrase, "fred-pass-1").error(), v1::API_OK);
  ASSERT_EQ(d.lock().error(), v1::API_OK);
  d.wipe();

  srv->failNext(wire::v1::Request::kRevokeDevice, wire::v1::ERR_INTERNAL);
  ASSERT_EQ(d.onboard(false, "fred", phrase, "fred-pass-2").error(), v1::API_OK);
  EXPECT_TRUE(d.waitLockState(v1::STATE_UNLOCKED));
  EXPECT_TRUE(
      d.waitError(v1::API_SERVER, "previous device could not be removed; please remove it from the device list"));
  EXPECT_EQ(srv->account("fred")->currentIds().size(), 2u);

  // Gone already: the server's "not found" for it is silent.
  vault::Vault v(d.dir.path(), d.secrets, vault::kParamsTest);
  const std::string current = v.ReadResidual()->DeviceID;
  ASSERT_EQ(d.lock().error(), v1::API_OK);
  d.wipe();
  ASSERT_FALSE(srv->revokeDevice("fred", current));
  const size_t before = d.events().size();
  ASSERT_EQ(d.onboard(false, "fred", phrase, "fred-pass-3").error(), v1::API_OK);
  ASSERT_TRUE(d.waitConnected());
  d.close();
  auto evs = d.events();
  for (size_t i = before; i < evs.size(); i++) EXPECT_FALSE(evs[i].has_error()) << evs[i].error().message();
}

// A computer whose clock is far from the server's has every log-in refused. The person learns why once, however
// often the session tries again, the log says so, and once the clock is right the account connects.
TEST_F(LockCycleTest, AClockFarFromTheServersIsNamedOnce) {
  clock = std::make_shared<base::testing::FakeClock>();
  clock->setWall(std::chrono::system_clock::now() - 10h);  // this computer is ten hours ahead of the server
  start();
  Device d(*srv, watch);
  d.chooseServer();
  ASSERT_EQ(d.onboard(true, "gina", d.newPassphrase(), "gina-pass-1").error(), v1::API_OK);
  ASSERT_TRUE(d.waitError(v1::API_SERVER, std::string(kClockSkew)));
  ASSERT_TRUE(srv->awaitState([&] { return srv->requestCount(wire::v1::Request::kAuthProof) >= 3; }, 20s));
  clock->setWall(std::chrono::system_clock::now());
  ASSERT_TRUE(d.waitConnected());
  d.close();

  std::vector<std::string> errors;
  for (const auto& ev : d.events()) {
    if (ev.has_error()) errors.push_back(ev.error().message());
  }
  EXPECT_EQ(errors, std::vector<std::string>{std::string(kClockSkew)});
  size_t logged = 0;
  for (const auto& line : d.logs()) {
    if (line.find("server refused the log-in") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find("proof time too far from the server"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 1u);
}

TEST_F(LockCycleTest, AResetIsAllowedInEveryStateButUnlocked) {
  Device d(*srv, watch);
  d.chooseServer();
  auto reset = [&] { return d.call([](v1::Command& c) { c.mutable_reset_account(); }); };
  EXPECT_EQ(reset().error(), v1::API_OK);  // needs onboarding already
  EXPECT_FALSE(d.call([](v1::Command& c) { c.mutable_status(); }).status().server_configured());

  d.chooseServer();
  ASSERT_EQ(d.onboard(true, "erin", d.newPassphrase(), "erin-pass-1").error(), v1::API_OK);
  EXPECT_EQ(reset().error(), v1::API_BAD_STATE);
  ASSERT_EQ(d.lock().error(), v1::API_OK);
  EXPECT_EQ(reset().error(), v1::API_OK);  // locked
  EXPECT_TRUE(d.waitLockState(v1::STATE_NEEDS_ONBOARDING));
  EXPECT_EQ(d.state(), v1::STATE_NEEDS_ONBOARDING);
}

}  // namespace
}  // namespace quorl::api
