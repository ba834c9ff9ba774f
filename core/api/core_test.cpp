#include "core/api/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/api/result.h"
#include "core/api/testing.h"
#include "core/base/file.h"
#include "core/engine/engine.h"
#include "core/identity/identity.h"
#include "core/platform/secret/fake.h"
#include "core/store/testing.h"

namespace quorl::api {
namespace {

using testing::TempDir;

// Records every event the dispatcher delivers, with the thread it came on.
class Recorder {
 public:
  Core::EventHandler handler() {
    return [this](const v1::Event& ev) {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<v1::Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<v1::Event> events_;
  std::vector<std::thread::id> threads_;
};

v1::Event errorEvent(std::string text) {
  v1::Event ev;
  ev.mutable_error()->set_message(std::move(text));
  return ev;
}

std::vector<std::string> messages(const std::vector<v1::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(ev.has_error() ? ev.error().message() : ev.GetTypeName());
  return out;
}

std::vector<v1::AppState> lockStates(const std::vector<v1::Event>& evs) {
  std::vector<v1::AppState> out;
  for (const auto& ev : evs) {
    if (ev.has_lock_state()) out.push_back(ev.lock_state().state());
  }
  return out;
}

class CoreTest : public ::testing::Test {
 protected:
  Config config(const std::filesystem::path& dataDir) {
    Config cfg;
    cfg.DataDir = dataDir.string();
    cfg.Profile = "test";
    cfg.SecretStore = ss;
    cfg.Logger = base::Logger([this](std::string_view line) { logLines.emplace_back(line); }, base::Level::Info);
    return cfg;
  }
  std::unique_ptr<Core> open() {
    auto core = Core::Open(config(dir.path()));
    EXPECT_TRUE(core) << core.error().text();
    return core ? std::move(*core) : nullptr;
  }
  // A vault in the data directory, as registration leaves it, with a residual record naming the account.
  void createVault(const std::string& password) {
    vault::Vault v(dir.path().string(), ss, vault::kParamsTest);
    auto key = v.Create(password);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_FALSE(v.WriteResidual("alice", std::string(32, 'd'), false));
  }

  v1::Result call(Core& core, const std::function<void(v1::Command&)>& fill) {
    v1::Command cmd;
    fill(cmd);
    return core.Call(base::Context::background(), cmd);
  }
  v1::Result status(Core& core) {
    return call(core, [](v1::Command& c) { c.mutable_status(); });
  }

  // The account's vault and database; `more` then runs in a transaction of its own on the database.
  void createAccount(const std::function<base::Error(store::Tx&)>& more = {}) {
    vault::Vault v(dir.path().string(), ss, vault::kParamsTest);
    auto key = v.Create(kPassword);
    ASSERT_TRUE(key) << key.error().text();
    auto st = store::Store::open(v.DBPath(), key->span());
    ASSERT_TRUE(st) << st.error().text();
    auto phrase = identity::NewPassphrase({});
    ASSERT_TRUE(phrase);
    passphrase = std::string(phrase->view());
    auto account = identity::Derive("alice", passphrase, identity::ProfileTest);
    ASSERT_TRUE(account) << account.error().text();
    std::string deviceId;
    base::Error err = st->tx(base::Context::background(), [&](store::Tx& tx) -> base::Error {
      auto prov = engine::Provision(tx, *account, identity::NewDevice(), std::chrono::system_clock::now());
      if (!prov) return prov.error();
      deviceId = prov->Self.Device.ID;
      return engine::InitHistory(tx, true);
    });
    ASSERT_FALSE(err) << err.text();
    if (more) {
      err = st->tx(base::Context::background(), more);
      ASSERT_FALSE(err) << err.text();
    }
    ASSERT_FALSE(st->close());
    ASSERT_FALSE(v.WriteResidual("alice", deviceId, false));
  }

  static constexpr std::string_view kPassword = "correct horse";
  TempDir dir;
  std::shared_ptr<secret::FakeSecretStore> ss = std::make_shared<secret::FakeSecretStore>();
  std::string passphrase;
  std::vector<std::string> logLines;
};

TEST_F(CoreTest, OpenCreatesTheDirectoryAndItsLockFile) {
  auto nested = dir.path() / "a" / "b";
  auto core = Core::Open(config(nested));
  ASSERT_TRUE(core) << core.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((nested / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*core)->Close();
}

TEST_F(CoreTest, OneOpenPerDataDirectory) {
  auto first = open();
  auto second = Core::Open(config(dir.path()));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrDataDirInUse));
  EXPECT_EQ(second.error().text(), "api: data directory is in use by another process");
  first->Close();
  auto third = Core::Open(config(dir.path()));
  EXPECT_TRUE(third) << third.error().text();
}

TEST_F(CoreTest, ACorruptServerFileFailsTheOpenAndReleasesTheDirectory) {
  ASSERT_FALSE(base::writeFileAtomic(dir.path() / "server.json", R"({"proxy":{"port":"x"}})"));
  auto core = Core::Open(config(dir.path()));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().text().rfind("api: read server.json: ", 0), 0u) << core.error().text();
  ASSERT_FALSE(base::writeFileAtomic(dir.path() / "server.json", "{}"));
  EXPECT_TRUE(open());
}

TEST_F(CoreTest, EventsArriveInOrderOnOneThreadAndCloseDeliversTheRest) {
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  std::vector<std::string> want;
  for (int i = 0; i < 200; i++) {
    want.push_back("e" + std::to_string(i));
    core->emit(errorEvent(want.back()));
  }
  core->Close();
  EXPECT_EQ(messages(rec.events()), want);
  auto threads = rec.threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  core->emit(errorEvent("after close"));  // dropped without a trace
  EXPECT_EQ(rec.events().size(), want.size());
}

// A gate holds the dispatcher inside the handler, so the test decides what is queued and which handler is
// set when the dispatcher takes the next event.
class Gate {
 public:
  Core::EventHandler handler(Recorder& rec) {
    return [this, h = rec.handler()](const v1::Event& ev) {
      h(ev);
      if (ev.error().message() != "gate") return;
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    };
  }
  void waitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(CoreTest, EventsTakenWithoutAHandlerAreDropped) {
  auto core = open();
  Recorder rec;
  Gate gate;
  core->SetEventHandler(gate.handler(rec));
  core->emit(errorEvent("gate"));
  gate.waitEntered();
  core->SetEventHandler(nullptr);
  core->emit(errorEvent("dropped"));
  gate.release();
  core->Close();
  EXPECT_EQ(messages(rec.events()), std::vector<std::string>{"gate"});
}

TEST_F(CoreTest, AQueuedEventGoesToTheHandlerSetBeforeItIsTaken) {
  auto core = open();
  Recorder first, second;
  Gate gate;
  core->SetEventHandler(gate.handler(first));
  core->emit(errorEvent("gate"));
  gate.waitEntered();
  core->emit(errorEvent("queued"));
  core->SetEventHandler(second.handler());
  gate.release();
  core->Close();
  EXPECT_EQ(messages(first.events()), std::vector<std::string>{"gate"});
  EXPECT_EQ(messages(second.events()), std::vector<std::string>{"queued"});
}

TEST_F(CoreTest, CommandsByLockStateAndAfterClose) {
  auto core = open();
  auto st = status(*core);
  EXPECT_EQ(st.status().state(), v1::STATE_NEEDS_ONBOARDING);
  EXPECT_FALSE(st.status().server_configured());
  EXPECT_EQ(st.status().remaining_attempts(), 0u);

  const std::function<void(v1::Command&)> locked[] = {
      [](v1::Command&) {},  // no case
      [](v1::Command& c) { c.mutable_list_conversations(); },
      [](v1::Command& c) { c.mutable_lock(); },
      [](v1::Command& c) { c.mutable_send_text()->set_text("hi"); },
      [](v1::Command& c) { c.mutable_start_call(); },
  };
  for (const auto& fill : locked) {
    auto r = call(*core, fill);
    EXPECT_EQ(r.error(), v1::API_LOCKED);
    EXPECT_EQ(r.error_message(), "app is locked");
  }
  EXPECT_EQ(call(*core, [](v1::Command& c) { c.mutable_get_server(); }).error(), v1::API_OK);
  auto unlock = call(*core, [](v1::Command& c) { c.mutable_unlock()->set_password("whatever1"); });
  EXPECT_EQ(unlock.error(), v1::API_BAD_STATE);
  EXPECT_EQ(unlock.error_message(), "not set up");

  core->Close();
  for (const auto& fill :
       std::vector<std::function<void(v1::Command&)>>{[](v1::Command& c) { c.mutable_status(); }, [](v1::Command&) {},
                                                      [](v1::Command& c) { c.mutable_test_connectivity(); }}) {
    auto r = call(*core, fill);
    EXPECT_EQ(r.error(), v1::API_BAD_STATE);
    EXPECT_EQ(r.error_message(), "core closed");
  }
}

TEST_F(CoreTest, GeneratePassphraseGivesTwelveWords) {
  auto core = open();
  auto r = call(*core, [](v1::Command& c) { c.mutable_generate_passphrase()->set_user_entropy("keys typed"); });
  ASSERT_EQ(r.error(), v1::API_OK) << r.error_message();
  const std::string& phrase = r.passphrase().passphrase();
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
}

TEST_F(CoreTest, WrongPasswordsCountDownAndTheThirdWipes) {
  createVault("correct horse");
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  auto st = status(*core);
  EXPECT_EQ(st.status().state(), v1::STATE_LOCKED);
  EXPECT_EQ(st.status().username(), "alice");
  EXPECT_EQ(st.status().remaining_attempts(), 3u);

  auto unlock = [&](const std::string& pw) {
    return call(*core, [&](v1::Command& c) { c.mutable_unlock()->set_password(pw); });
  };
  for (uint32_t left : {2u, 1u}) {
    auto r = unlock("wrong one");
    EXPECT_EQ(r.error(), v1::API_WRONG_PASSWORD);
    EXPECT_EQ(r.error_message(), "wrong password");
    EXPECT_EQ(r.unlock().remaining_attempts(), left);
    EXPECT_EQ(status(*core).status().remaining_attempts(), left);
  }
  auto wiped = unlock("wrong one");
  EXPECT_EQ(wiped.error(), v1::API_WIPED);
  EXPECT_EQ(wiped.error_message(), "local data wiped");
  EXPECT_TRUE(wiped.unlock().wiped());
  st = status(*core);
  EXPECT_EQ(st.status().state(), v1::STATE_WIPED);
  EXPECT_EQ(st.status().username(), "alice");
  EXPECT_EQ(st.status().remaining_attempts(), 0u);

  // Asked again, a wiped vault answers the same and announces it again.
  EXPECT_EQ(unlock("correct horse").error(), v1::API_WIPED);
  core->Close();
  auto evs = rec.events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_TRUE(evs[0].has_wiped());
  EXPECT_EQ(evs[1].lock_state().state(), v1::STATE_WIPED);
  EXPECT_TRUE(evs[2].has_wiped());
  EXPECT_EQ(evs[3].lock_state().state(), v1::STATE_WIPED);

  // The server settings and the lock file stay; the account's keys and data go.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.json"));
  EXPECT_FALSE(ss->Has("hw_secret"));
}

// The database of an account that exists is gone: unlocking never puts an empty one in its place, says what
// happened and what to do, and the account can still be signed out of.
TEST_F(CoreTest, UnlockWithoutTheDatabaseSaysTheLocalDataIsMissing) {
  createVault("correct horse");
  const auto db = dir.path() / "db.sqlite";
  auto core = open();
  auto unlock = [&] { return call(*core, [](v1::Command& c) { c.mutable_unlock()->set_password("correct horse"); }); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = unlock();
    EXPECT_EQ(r.error(), v1::API_BAD_STATE);
    EXPECT_EQ(r.error_message(), kLocalDataMissing);
    EXPECT_FALSE(std::filesystem::exists(db));
    auto st = status(*core);
    EXPECT_EQ(st.status().state(), v1::STATE_LOCKED);
    EXPECT_EQ(st.status().remaining_attempts(), 3u);  // the password was right
  }

  // A database without the account in it (what an older version left in place of the deleted file).
  core->Close();
  {
    vault::Vault v(dir.path().string(), ss, vault::kParamsTest);
    auto key = v.Unlock("correct horse");
    ASSERT_TRUE(key) << key.error().text();
    auto st = store::Store::open(db, key->span());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_FALSE(st->close());
  }
  core = open();
  auto r = unlock();
  EXPECT_EQ(r.error(), v1::API_BAD_STATE);
  EXPECT_EQ(r.error_message(), kLocalDataMissing);
  EXPECT_EQ(status(*core).status().state(), v1::STATE_LOCKED);

  auto reset = call(*core, [](v1::Command& c) { c.mutable_reset_account(); });
  ASSERT_EQ(reset.error(), v1::API_OK) << reset.error_message();
  EXPECT_EQ(status(*core).status().state(), v1::STATE_NEEDS_ONBOARDING);
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(CoreTest, AResetOutsideTheUnlockedStateStartsOnboardingAgainAndKeepsTheProxy) {
  createVault("correct horse");
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  auto setProxy = call(*core, [](v1::Command& c) {
    auto* p = c.mutable_set_proxy();
    p->set_enabled(true);
    p->set_host("127.0.0.1");
    p->set_port(1080);
    p->set_username("u");
    p->set_password("proxy-pw");
  });
  ASSERT_EQ(setProxy.error(), v1::API_OK) << setProxy.error_message();

  auto reset = call(*core, [](v1::Command& c) { c.mutable_reset_account(); });
  EXPECT_EQ(reset.error(), v1::API_OK) << reset.error_message();
  auto st = status(*core);
  EXPECT_EQ(st.status().state(), v1::STATE_NEEDS_ONBOARDING);
  EXPECT_EQ(st.status().username(), "");
  EXPECT_FALSE(st.status().server_configured());
  auto srv = call(*core, [](v1::Command& c) { c.mutable_get_server(); });
  EXPECT_TRUE(srv.server().proxy().enabled());
  EXPECT_TRUE(srv.server().proxy().password_set());
  core->Close();
  EXPECT_EQ(lockStates(rec.events()), std::vector<v1::AppState>{v1::STATE_NEEDS_ONBOARDING});
}

// The vault is already gone when the server settings cannot be saved: the new state is announced beside the
// error, so the program does not go on showing a locked account that no longer exists.
TEST_F(CoreTest, AResetWhoseSettingsCannotBeSavedStillAnnouncesTheNewState) {
  createVault("correct horse");
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  std::filesystem::create_directory(dir.path() / "server.json.tmp");
  auto reset = call(*core, [](v1::Command& c) { c.mutable_reset_account(); });
  EXPECT_EQ(reset.error(), v1::API_INTERNAL);
  EXPECT_EQ(reset.error_message().rfind("api: save server.json: ", 0), 0u) << reset.error_message();
  core->Close();
  EXPECT_EQ(lockStates(rec.events()), std::vector<v1::AppState>{v1::STATE_NEEDS_ONBOARDING});
  bool logged = false;
  for (const auto& l : logLines) logged |= l.find("reset account: clear server") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Here the residual record cannot be removed after the vault went: the state still moves on and is announced.
TEST_F(CoreTest, AResetThatFailsHalfwayAnnouncesTheStateLeft) {
  createVault("correct horse");
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  std::filesystem::remove(dir.path() / "residual.json");
  std::filesystem::create_directories(dir.path() / "residual.json" / "stuck");
  auto reset = call(*core, [](v1::Command& c) { c.mutable_reset_account(); });
  EXPECT_NE(reset.error(), v1::API_OK);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.json"));
  EXPECT_EQ(status(*core).status().state(), v1::STATE_NEEDS_ONBOARDING);
  core->Close();
  EXPECT_EQ(lockStates(rec.events()), std::vector<v1::AppState>{v1::STATE_NEEDS_ONBOARDING});
}

TEST_F(CoreTest, ConfirmServerChecksItsInput) {
  auto core = open();
  auto confirm = [&](std::string url, std::string id, std::string cert) {
    return call(*core, [&](v1::Command& c) {
      auto* s = c.mutable_confirm_server();
      s->set_url(url);
      s->set_server_id(id);
      s->set_cert_sha256(cert);
    });
  };
  const std::string cert(64, 'z');  // only the length is checked; a wrong pin fails the later dials
  struct Case {
    std::string url, id, cert;
    v1::ApiError code;
    std::string text;
  } cases[] = {
      {"wss://h/ws", "", cert, v1::API_INVALID_ARGUMENT, "server_id and cert_sha256 required"},
      {"wss://h/ws", "id", std::string(63, 'a'), v1::API_INVALID_ARGUMENT, "server_id and cert_sha256 required"},
      {"wss://h:443/ws", "id", cert, v1::API_INVALID_ARGUMENT, "url must be the normalized probe result"},
      {"wss://h", "id", cert, v1::API_INVALID_ARGUMENT, "url must be the normalized probe result"},
      {"http://h/ws", "id", cert, v1::API_INVALID_ARGUMENT, "url must be the normalized probe result"},
      {"wss://h:8443/ws", "srv", cert, v1::API_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = confirm(c.url, c.id, c.cert);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(r.error_message(), c.text);
  }
  auto srv = call(*core, [](v1::Command& c) { c.mutable_get_server(); }).server();
  EXPECT_TRUE(srv.configured());
  EXPECT_EQ(srv.url(), "wss://h:8443/ws");
  EXPECT_EQ(srv.address(), "h:8443");
  EXPECT_EQ(srv.cert_sha256(), cert);
  EXPECT_TRUE(status(*core).status().server_configured());
}

TEST_F(CoreTest, TheServerIsFixedOnceAnAccountExists) {
  createVault("correct horse");
  auto core = open();
  auto probe = call(*core, [](v1::Command& c) { c.mutable_probe_server()->set_address("127.0.0.1:1"); });
  EXPECT_EQ(probe.error(), v1::API_BAD_STATE);
  EXPECT_EQ(probe.error_message(), "server can only be changed before an account exists");
  auto confirm = call(*core, [](v1::Command& c) {
    c.mutable_confirm_server()->set_url("wss://h/ws");
    c.mutable_confirm_server()->set_server_id("x");
    c.mutable_confirm_server()->set_cert_sha256(std::string(64, 'a'));
  });
  EXPECT_EQ(confirm.error_message(), "server can only be changed before an account exists");
  auto check = call(*core, [](v1::Command& c) { c.mutable_check_username()->set_username("bob"); });
  EXPECT_EQ(check.error(), v1::API_BAD_STATE);
  EXPECT_EQ(check.error_message(), "username checks require onboarding and a configured server");
}

TEST_F(CoreTest, SetProxyKeepsClearsAndChecksThePassword) {
  auto core = open();
  auto setProxy = [&](const std::function<void(v1::SetProxy&)>& fill) {
    return call(*core, [&](v1::Command& c) { fill(*c.mutable_set_proxy()); });
  };
  auto proxyInfo = [&] { return call(*core, [](v1::Command& c) { c.mutable_get_server(); }).server().proxy(); };
  auto base = [](v1::SetProxy& p) {
    p.set_enabled(true);
    p.set_host("proxy.local");
    p.set_port(1080);
    p.set_username("u");
  };

  ASSERT_EQ(setProxy([&](v1::SetProxy& p) {
              base(p);
              p.set_password("pw-1");
            }).error(),
            v1::API_OK);
  EXPECT_TRUE(proxyInfo().password_set());
  EXPECT_EQ(ss->Value("proxy_password"), "pw-1");

  ASSERT_EQ(setProxy(base).error(), v1::API_OK);  // no password field: the stored one stays
  EXPECT_TRUE(proxyInfo().password_set());
  EXPECT_EQ(ss->Value("proxy_password"), "pw-1");

  ASSERT_EQ(setProxy([&](v1::SetProxy& p) {
              base(p);
              p.set_password("");
            }).error(),
            v1::API_OK);
  EXPECT_FALSE(proxyInfo().password_set());
  EXPECT_FALSE(ss->Has("proxy_password"));

  // Disabled settings pass whatever they hold and are kept as given.
  ASSERT_EQ(setProxy([](v1::SetProxy&) {}).error(), v1::API_OK);
  EXPECT_FALSE(proxyInfo().enabled());
  EXPECT_EQ(proxyInfo().port(), 0u);

  struct Case {
    std::function<void(v1::SetProxy&)> fill;
    std::string text;
  } refused[] = {
      {[&](v1::SetProxy& p) {
         base(p);
         p.set_port(65536);
       },
       "port must be 1-65535"},
      {[&](v1::SetProxy& p) {
         base(p);
         p.set_host("");
       },
       "netx: invalid proxy: host required"},
      {[&](v1::SetProxy& p) {
         base(p);
         p.set_port(0);
       },
       "netx: invalid proxy: port must be 1-65535"},
      {[&](v1::SetProxy& p) {
         base(p);
         p.set_username(std::string(256, 'u'));
       },
       "netx: invalid proxy: username/password too long"},
      {[&](v1::SetProxy& p) {
         base(p);
         p.set_username("");
         p.set_password("pw");
       },
       "netx: invalid proxy: password without username"},
  };
  for (const auto& c : refused) {
    auto r = setProxy(c.fill);
    EXPECT_EQ(r.error(), v1::API_INVALID_ARGUMENT);
    EXPECT_EQ(r.error_message(), c.text);
  }
  EXPECT_FALSE(proxyInfo().enabled());  // nothing refused was stored
}

TEST_F(CoreTest, AServerIdentityChangeIsReportedOncePerText) {
  auto core = open();
  Recorder rec;
  core->SetEventHandler(rec.handler());
  const base::Error changed = base::errorf("dial: %w", base::Error(transport::ErrServerIdentityChanged));
  for (int i = 0; i < 10; i++) core->reportIdentityChanged(changed);
  auto confirm = call(*core, [](v1::Command& c) {
    c.mutable_confirm_server()->set_url("wss://h/ws");
    c.mutable_confirm_server()->set_server_id("x");
    c.mutable_confirm_server()->set_cert_sha256(std::string(64, 'a'));
  });
  ASSERT_EQ(confirm.error(), v1::API_OK);
  core->reportIdentityChanged(changed);
  core->Close();
  auto evs = rec.events();
  ASSERT_EQ(evs.size(), 2u);
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.error().code(), v1::API_SERVER_IDENTITY_CHANGED);
    EXPECT_EQ(ev.error().message(), "dial: transport: server identity changed");
  }
}

TEST_F(CoreTest, RegistrationChecksComeBeforeAnyWork) {
  auto core = open();
  auto reg = [&](std::string pw) {
    return call(*core, [&](v1::Command& c) {
      auto* r = c.mutable_register_();
      r->set_username("alice");
      r->set_passphrase("not checked yet");
      r->set_unlock_password(pw);
    });
  };
  auto noServer = reg("long enough");
  EXPECT_EQ(noServer.error(), v1::API_BAD_STATE);
  EXPECT_EQ(noServer.error_message(), "choose a server first");

  ASSERT_EQ(call(*core,
                 [](v1::Command& c) {
                   c.mutable_confirm_server()->set_url("wss://h/ws");
                   c.mutable_confirm_server()->set_server_id("x");
                   c.mutable_confirm_server()->set_cert_sha256(std::string(64, 'a'));
                 })
                .error(),
            v1::API_OK);
  auto tooShort = reg("seven77");
  EXPECT_EQ(tooShort.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(tooShort.error_message(), "vault: password too short");
  // Eight letters of two bytes each are eight characters: the check passes and the passphrase is refused.
  auto badPhrase = reg("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4");
  EXPECT_EQ(badPhrase.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(badPhrase.error_message(), "identity: invalid passphrase");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.json"));
}

// A registration that fails after it made the vault and the database (here: the server cannot be reached)
// removes them again, and a wiped device still reports its account.
TEST_F(CoreTest, AFailedRegistrationLeavesNothingBehind) {
  {
    vault::Vault v(dir.path(), ss, vault::kParamsTest);
    ASSERT_FALSE(v.WriteResidual("alice", std::string(32, 'd'), true));
  }
  // A wipe keeps the chosen server; nothing listens on its port.
  ASSERT_FALSE(base::writeFileAtomic(dir.path() / "server.json",
                                     R"({"url":"wss://127.0.0.1:1/ws","server_id":"x","proxy":{"enabled":false}})"));
  auto core = open();
  ASSERT_EQ(status(*core).status().state(), v1::STATE_WIPED);
  std::string phrase = call(*core, [](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  auto r = call(*core, [&](v1::Command& c) {
    auto* reg = c.mutable_register_();
    reg->set_username("Bob");
    reg->set_passphrase(phrase);
    reg->set_unlock_password("long enough");
  });
  EXPECT_EQ(r.error(), v1::API_NETWORK) << r.error_message();
  auto st = status(*core);
  EXPECT_EQ(st.status().state(), v1::STATE_WIPED);
  EXPECT_EQ(st.status().username(), "alice");
  for (const char* f : {"vault.json", "unlock_state.json", "db.sqlite"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f;
  }
  EXPECT_FALSE(ss->Has("hw_secret"));
}

TEST_F(CoreTest, RegistrationRefusesADeviceThatIsSetUp) {
  createVault("correct horse");
  auto core = open();
  auto r = call(*core, [](v1::Command& c) { c.mutable_login()->set_username("alice"); });
  EXPECT_EQ(r.error(), v1::API_BAD_STATE);
  EXPECT_EQ(r.error_message(), "this device is already set up");
}

// An account as registration leaves it, without a chosen server: it unlocks and runs offline.
class UnlockedCoreTest : public CoreTest {
 protected:
  void SetUp() override {
    createAccount();
    core = open();
    core->SetEventHandler(rec.handler());
    auto unlocked = call(*core, [](v1::Command& c) { c.mutable_unlock()->set_password(std::string(kPassword)); });
    ASSERT_EQ(unlocked.error(), v1::API_OK) << unlocked.error_message();
    EXPECT_EQ(unlocked.unlock().remaining_attempts(), 3u);
  }
  void TearDown() override {
    if (core) core->Close();
  }

  std::unique_ptr<Core> core;
  Recorder rec;
};

// A database from before the search index gets its messages indexed while it is unlocked; the indexing takes
// several batches and is reported after each one, on the dispatcher thread, before the unlocked state.
TEST_F(CoreTest, UnlockReportsTheSearchIndexingOfAnOldDatabase) {
  // The schema as version 3 left it, with five messages.
  createAccount([](store::Tx& tx) {
    return store::testing::exec(tx,
                                "DROP TRIGGER message_search_insert; DROP TRIGGER message_search_delete;"
                            "DROP TRIGGER message_search_update; DROP TABLE message_search;"
                            "DROP INDEX messages_conv_server_ts; ALTER TABLE messages DROP COLUMN server_ts;"
                            "DROP TABLE key_waits; DROP TABLE key_waits_size; DROP TABLE key_waits_count;"
                            "DROP TABLE key_expiries; DROP TABLE key_wait_traces; DROP TABLE key_wait_traces_count;"
                            "PRAGMA user_version=3;"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5) "
                            "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,mine,"
                            "undecryptable) SELECT 'm'||i,'bob','bob','d1',i,'text '||i,0,0 FROM n;");
  });
  Config cfg = config(dir.path());
  cfg.SearchIndexBatch = 2;
  auto opened = Core::Open(cfg);
  ASSERT_TRUE(opened) << opened.error().text();
  Core& core = **opened;
  Recorder rec;
  core.SetEventHandler(rec.handler());
  auto unlocked = call(core, [](v1::Command& c) { c.mutable_unlock()->set_password(std::string(kPassword)); });
  ASSERT_EQ(unlocked.error(), v1::API_OK) << unlocked.error_message();
  core.Close();

  std::vector<std::string> seen;
  for (const auto& ev : rec.events()) {
    if (ev.has_search_index()) seen.push_back(base::sprintf("%d/%d", ev.search_index().done(), ev.search_index().total()));
    if (ev.has_lock_state()) seen.push_back(v1::AppState_Name(ev.lock_state().state()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2/5", "4/5", "5/5", "STATE_UNLOCKED"}));
  for (auto id : rec.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(UnlockedCoreTest, AnAccountWithoutAServerStartsAndSaysSo) {
  auto again = call(*core, [](v1::Command& c) { c.mutable_unlock()->set_password("anything at all"); });
  EXPECT_EQ(again.ByteSizeLong(), 0u);  // already unlocked: success without a body
  auto st = status(*core).status();
  EXPECT_EQ(st.state(), v1::STATE_UNLOCKED);
  EXPECT_EQ(st.username(), "alice");
  EXPECT_EQ(st.remaining_attempts(), 0u);

  EXPECT_EQ(call(*core, [](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);
  core->Close();
  auto evs = rec.events();
  std::vector<std::string> seen;
  for (const auto& ev : evs) {
    if (ev.has_lock_state()) seen.push_back(v1::AppState_Name(ev.lock_state().state()));
    if (ev.has_error()) seen.push_back(v1::ApiError_Name(ev.error().code()) + " " + ev.error().message());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "STATE_UNLOCKED",
                      "API_BAD_STATE no server configured on this device; permanently sign out and choose a server",
                      "STATE_LOCKED"}));
}

// Every command of the schema, sent empty while unlocked: none crashes, and exactly the commands of the
// features still to come answer "unsupported command" with their type's name.
TEST_F(UnlockedCoreTest, EveryCommandAnswersAndOnlyLaterFeaturesAreUnsupported) {
  const std::set<std::string> later = {};
  const auto* oneof = v1::Command::descriptor()->FindOneofByName("body");
  ASSERT_NE(oneof, nullptr);
  ASSERT_EQ(oneof->field_count(), 52);
  std::set<std::string> unsupported;
  for (int i = 0; i < oneof->field_count(); i++) {
    const auto* field = oneof->field(i);
    if (field->name() == "lock") continue;  // last, below
    SCOPED_TRACE(field->name());
    v1::Command cmd;
    cmd.GetReflection()->MutableMessage(&cmd, field);
    v1::Result r = core->Call(base::Context::background(), cmd);
    if (r.error_message().rfind("unsupported command", 0) == 0) {
      unsupported.insert(field->name());
      EXPECT_EQ(r.error(), v1::API_INVALID_ARGUMENT);
      EXPECT_EQ(r.error_message(), "unsupported command " + field->message_type()->full_name());
      EXPECT_EQ(r.body_case(), v1::Result::BODY_NOT_SET);
    }
  }
  EXPECT_EQ(unsupported, later);

  auto none = call(*core, [](v1::Command&) {});
  EXPECT_EQ(none.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(none.error_message(), "unsupported command <nil>");
  EXPECT_EQ(status(*core).status().state(), v1::STATE_UNLOCKED);
  EXPECT_EQ(call(*core, [](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);
  EXPECT_EQ(status(*core).status().state(), v1::STATE_LOCKED);
}

TEST_F(UnlockedCoreTest, FixedAnswersOfTheDispatcher) {
  struct Case {
    const char* name;
    std::function<void(v1::Command&)> fill;
    std::string text;
  } cases[] = {
      {"odd pcm", [](v1::Command& c) { c.mutable_send_voice()->set_pcm("abc"); }, "pcm must be int16 samples"},
      {"even pcm, unknown conversation", [](v1::Command& c) { c.mutable_send_voice()->set_pcm("abcd"); },
       "invalid argument: unknown conversation"},
      {"no pcm", [](v1::Command& c) { c.mutable_send_voice()->set_conv_id("bob"); },
       "invalid argument: voice: invalid data: duration must be 1 sample..5 min"},
      {"text attachment", [](v1::Command& c) { c.mutable_send_attachment()->set_kind(v1::MSG_TEXT); },
       "kind must be MSG_FILE or MSG_IMAGE"},
      {"voice attachment", [](v1::Command& c) { c.mutable_send_attachment()->set_kind(v1::MSG_VOICE); },
       "kind must be MSG_FILE or MSG_IMAGE"},
      {"empty file", [](v1::Command& c) { c.mutable_send_attachment()->set_kind(v1::MSG_FILE); },
       "invalid argument: invalid attachment (1 byte..20 MiB, thumbnail <= 16 KiB, caption <= 4 KiB)"},
      {"image to an unknown conversation",
       [](v1::Command& c) {
         c.mutable_send_attachment()->set_kind(v1::MSG_IMAGE);
         c.mutable_send_attachment()->set_data("jpeg");
       },
       "invalid argument: unknown conversation"},
      {"sticker without an id",
       [](v1::Command& c) {
         c.mutable_send_sticker()->set_conv_id("bob");
         c.mutable_send_sticker()->set_pack("basic");
       },
       "invalid argument: invalid sticker"},
      {"download of an unknown message", [](v1::Command& c) { c.mutable_download_attachment()->set_msg_id("m1"); },
       "invalid argument: unknown message"},
      {"empty query", [](v1::Command& c) { c.mutable_search_messages()->set_conv_id("bob"); }, "empty query"},
      {"reset while unlocked", [](v1::Command& c) { c.mutable_reset_account(); },
       "lock the app before resetting the account"},
      {"registration while unlocked", [](v1::Command& c) { testing::fillOnboard(c, true, "bob", "x", "long enough"); },
       "this device is already set up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*core, c.fill);
    EXPECT_NE(r.error(), v1::API_OK);
    EXPECT_EQ(r.error_message(), c.text);
  }
  auto own = call(*core, [](v1::Command& c) { c.mutable_get_avatar(); });
  EXPECT_EQ(own.error(), v1::API_OK) << own.error_message();
  EXPECT_TRUE(own.has_avatar());
}

TEST_F(UnlockedCoreTest, RemovingADeviceChecksThePassphraseFirst) {
  auto other = identity::NewPassphrase({});
  ASSERT_TRUE(other);
  auto wrong = call(*core, [&](v1::Command& c) {
    c.mutable_remove_device()->set_device_id(std::string(32, 'e'));
    c.mutable_remove_device()->set_passphrase(std::string(other->view()));
  });
  EXPECT_EQ(wrong.error(), v1::API_WRONG_PASSPHRASE);
  EXPECT_EQ(wrong.error_message(), "invalid argument: wrong passphrase");
  auto invalid = call(*core, [](v1::Command& c) { c.mutable_remove_device()->set_passphrase("not words"); });
  EXPECT_EQ(invalid.error(), v1::API_INVALID_ARGUMENT);
  // The right passphrase gets as far as the server, which cannot be reached.
  auto offline = call(*core, [&](v1::Command& c) {
    c.mutable_remove_device()->set_device_id(std::string(32, 'e'));
    c.mutable_remove_device()->set_passphrase(passphrase);
  });
  EXPECT_EQ(offline.error(), v1::API_NETWORK) << offline.error_message();
}

// Offline, without a server: what the settings, avatar, presence and search commands answer on their own.
TEST_F(UnlockedCoreTest, ProfileCommandsOffline) {
  auto settings = call(*core, [](v1::Command& c) { c.mutable_get_settings(); });
  ASSERT_EQ(settings.error(), v1::API_OK) << settings.error_message();
  EXPECT_TRUE(settings.settings().read_receipts());
  EXPECT_TRUE(settings.settings().presence_visible());
  // A command without the record stores both off.
  auto stored = call(*core, [](v1::Command& c) { c.mutable_set_settings(); });
  ASSERT_EQ(stored.error(), v1::API_OK) << stored.error_message();
  EXPECT_FALSE(stored.settings().read_receipts());
  EXPECT_FALSE(stored.settings().presence_visible());
  stored =
      call(*core, [](v1::Command& c) { c.mutable_set_settings()->mutable_settings()->set_presence_visible(true); });
  EXPECT_FALSE(stored.settings().read_receipts());
  EXPECT_TRUE(stored.settings().presence_visible());
  settings = call(*core, [](v1::Command& c) { c.mutable_get_settings(); });
  EXPECT_FALSE(settings.settings().read_receipts());
  EXPECT_TRUE(settings.settings().presence_visible());

  auto big = call(*core, [](v1::Command& c) { c.mutable_set_avatar()->set_jpeg(std::string(65537, 'j')); });
  EXPECT_EQ(big.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(big.error_message(), "invalid argument: avatar must be <= 64 KiB");
  auto avatar = call(*core, [](v1::Command& c) { c.mutable_set_avatar()->set_jpeg(std::string(65536, 'j')); });
  EXPECT_EQ(avatar.error(), v1::API_OK) << avatar.error_message();
  auto own = call(*core, [](v1::Command& c) { c.mutable_get_avatar(); });
  EXPECT_EQ(own.avatar().jpeg().size(), 65536u);
  EXPECT_GT(own.avatar().version(), 0u);

  auto none = call(*core, [](v1::Command& c) { c.mutable_get_presence(); });
  EXPECT_EQ(none.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(none.error_message(), "invalid argument: 1..100 usernames");
  auto offline = call(*core, [](v1::Command& c) { c.mutable_get_presence()->add_usernames("bob"); });
  EXPECT_EQ(offline.error(), v1::API_NETWORK);

  // A query that cannot start a username is answered at once, without the server.
  auto empty = call(*core, [](v1::Command& c) { c.mutable_search_users()->set_query("bo-b"); });
  EXPECT_EQ(empty.error(), v1::API_OK);
  EXPECT_EQ(empty.body_case(), v1::Result::kUsers);
  EXPECT_EQ(empty.users().usernames_size(), 0);
  offline = call(*core, [](v1::Command& c) { c.mutable_search_users()->set_query("bo"); });
  EXPECT_EQ(offline.error(), v1::API_NETWORK);
}

// Read marks, typing, revocation and deletion run on the engine; what names nothing stored says so.
TEST_F(UnlockedCoreTest, ReadTypingRevokeAndDeleteNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(v1::Command&)> fill;
    v1::ApiError code;
    std::string text;
  } cases[] = {
      {"mark read", [](v1::Command& c) { c.mutable_mark_read()->set_conv_id("bob"); }, v1::API_INVALID_ARGUMENT,
       "invalid argument: unknown conversation"},
      {"typing", [](v1::Command& c) { c.mutable_set_typing()->set_conv_id("bob"); }, v1::API_INVALID_ARGUMENT,
       "invalid argument: unknown conversation"},
      {"revoke", [](v1::Command& c) { c.mutable_revoke_message()->set_msg_id("m-1"); }, v1::API_NOT_FOUND,
       "store: not found"},
      {"delete", [](v1::Command& c) { c.mutable_delete_conversation()->set_conv_id("bob"); }, v1::API_NOT_FOUND,
       "store: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*core, c.fill);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(r.error_message(), c.text);
  }
}

TEST_F(UnlockedCoreTest, SecurityCommandsOffline) {
  // The own codes need no server; a contact's does.
  auto own = call(*core, [](v1::Command& c) { c.mutable_get_security(); });
  ASSERT_EQ(own.error(), v1::API_OK) << own.error_message();
  EXPECT_EQ(own.security().own_fingerprint().size(), 64u);
  EXPECT_EQ(own.security().device_fingerprint().size(), 64u);
  EXPECT_EQ(own.security().device_id().size(), 32u);
  EXPECT_TRUE(own.security().peer_fingerprint().empty());
  EXPECT_FALSE(own.security().require_verified());
  auto bob = call(*core, [](v1::Command& c) { c.mutable_get_security()->set_username("bob"); });
  EXPECT_EQ(bob.error(), v1::API_NETWORK);
  auto bad = call(*core, [](v1::Command& c) { c.mutable_get_security()->set_username("b!"); });
  EXPECT_EQ(bad.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(bad.error_message(), "invalid argument");

  auto nobody = call(
      *core, [&](v1::Command& c) { c.mutable_verify_identity()->set_fingerprint(own.security().own_fingerprint()); });
  EXPECT_EQ(nobody.error(), v1::API_IDENTITY_MISMATCH);
  EXPECT_EQ(nobody.error_message(), "store: pinned identity mismatch");

  auto on = call(*core, [](v1::Command& c) { c.mutable_set_require_verified()->set_enabled(true); });
  EXPECT_EQ(on.error(), v1::API_OK) << on.error_message();
  EXPECT_TRUE(call(*core, [](v1::Command& c) { c.mutable_get_security(); }).security().require_verified());

  auto self = call(*core, [&](v1::Command& c) {
    c.mutable_approve_history()->set_device_id(own.security().device_id());
    c.mutable_approve_history()->set_fingerprint(own.security().device_fingerprint());
  });
  EXPECT_EQ(self.error(), v1::API_INVALID_ARGUMENT);
  auto elsewhere = call(*core, [](v1::Command& c) { c.mutable_approve_history()->set_device_id("ab"); });
  EXPECT_EQ(elsewhere.error(), v1::API_NETWORK);
}

// The group commands reach the engine: its checks answer before the server is asked, and offline the
// server's part fails as a network error.
TEST_F(UnlockedCoreTest, GroupCommandsAnswerWithTheEngineChecks) {
  struct Case {
    const char* name;
    std::function<void(v1::Command&)> fill;
    v1::ApiError code;
    const char* text;  // null: not compared
  } cases[] = {
      {"blank name", [](v1::Command& c) { c.mutable_create_group()->set_name("  "); }, v1::API_INVALID_ARGUMENT,
       "invalid argument: group name must be 1..64 characters"},
      {"no other member",
       [](v1::Command& c) {
         c.mutable_create_group()->set_name("Team");
         c.mutable_create_group()->add_members("ALICE");
       },
       v1::API_INVALID_ARGUMENT, "invalid argument: a group needs at least one other member"},
      {"offline create",
       [](v1::Command& c) {
         c.mutable_create_group()->set_name("Team");
         c.mutable_create_group()->add_members("bob");
       },
       v1::API_NETWORK, nullptr},
      {"unknown group", [](v1::Command& c) { c.mutable_add_member()->set_username("bob"); }, v1::API_INVALID_ARGUMENT,
       "invalid argument: unknown group"},
      {"remove self",
       [](v1::Command& c) {
         c.mutable_remove_member()->set_group_id("g-0123456789abcdef0123456789abcdef");
         c.mutable_remove_member()->set_username("alice");
       },
       v1::API_INVALID_ARGUMENT, "invalid argument: invalid member (use LeaveGroup to leave)"},
      {"offline leave", [](v1::Command& c) { c.mutable_leave_group()->set_group_id("g-1"); }, v1::API_NETWORK,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*core, c.fill);
    EXPECT_EQ(r.error(), c.code) << r.error_message();
    if (c.text) {
      EXPECT_EQ(r.error_message(), c.text);
    }
  }
}

}  // namespace
}  // namespace quorl::api
