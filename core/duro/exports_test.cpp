// The library as the program sees it: loaded with dlopen, driven only through its exported functions with
// serialised Commands, Results and Events.

#include <sys/wait.h>
#include <unistd.h>

#include "core/api/testing.h"
#include "core/base/encoding.h"
#include "core/duro/testlib.h"

namespace {

using namespace quorl::duro::testing;

TEST(ExportsOpenTest, RefusedConfigurationsAnswerMinusOne) {
  Lib& lib = testingLib();
  EXPECT_EQ(lib.open(nullptr, 0), -1);
  EXPECT_EQ(lib.open(nullptr, 12), -1);  // a missing buffer is never read
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_EQ(lib.open(garbage, 3), -1);
  v1::OpenConfig noDir;
  noDir.set_kdf_profile("v1");
  EXPECT_EQ(lib.openWith(noDir), -1);
  TempDir dir;
  auto upper = testConfig(dir.path());
  upper.set_kdf_profile("V1");
  EXPECT_EQ(lib.openWith(upper), -1);
}

TEST(ExportsOpenTest, TheProductionLibraryRefusesTestOnlyOptions) {
  TempDir dir;
  v1::OpenConfig base;
  base.set_data_dir(dir.path().string());
  const std::function<void(v1::OpenConfig&)> testOnly[] = {
      [](v1::OpenConfig& c) { c.set_kdf_profile("test"); },
      [](v1::OpenConfig& c) { c.set_file_secret_store(true); },
      [](v1::OpenConfig& c) { c.set_test_ca_pem("-----BEGIN CERTIFICATE-----"); },
      [](v1::OpenConfig& c) { c.set_server_url("wss://h/ws"); },
      [](v1::OpenConfig& c) { c.set_server_id("srv"); },
  };
  std::vector<v1::OpenConfig> cfgs;
  for (const auto& set : testOnly) {
    cfgs.push_back(base);
    set(cfgs.back());
  }
  EXPECT_EQ(openInAnotherProcess(cfgs, QUORL_PRODUCTION_LIB), "-1 -1 -1 -1 -1");
  EXPECT_FALSE(fs::exists(dir.path() / "lock"));  // refused before the directory was touched
}

TEST(ExportsOpenTest, ASecondOpenOfOneDirectoryAnswersMinusThree) {
  Lib& lib = testingLib();
  TempDir dir;
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  EXPECT_EQ(lib.openWith(testConfig(dir.path())), -3);
  EXPECT_EQ(openInAnotherProcess({testConfig(dir.path())}), "-3");
  lib.close(h);
  EXPECT_EQ(openInAnotherProcess({testConfig(dir.path())}), "1");
}

TEST(ExportsOpenTest, OtherFailuresAnswerMinusTwo) {
  Lib& lib = testingLib();
  TempDir dir;
  std::ofstream(dir.path() / "server.json") << "{not json";
  EXPECT_EQ(lib.openWith(testConfig(dir.path())), -2);
  std::ofstream(dir.path() / "a file") << "x";
  EXPECT_EQ(lib.openWith(testConfig(dir.path() / "a file" / "data")), -2);  // the directory cannot be made
  fs::remove(dir.path() / "server.json");
  int64_t h = lib.openWith(testConfig(dir.path()));  // the failed open left the directory unlocked
  EXPECT_GT(h, 0);
  lib.close(h);
}

TEST(ExportsOpenTest, HandlesCountFromOneAndAreNeverReused) {
  TempDir a, b, c;
  // A fresh process: 1 and 2; the third open, of a directory already open there, consumes no number.
  EXPECT_EQ(openInAnotherProcess({testConfig(a.path()), testConfig(b.path()), testConfig(a.path())}), "1 2 -3");

  Lib& lib = testingLib();
  int64_t first = lib.openWith(testConfig(a.path()));
  int64_t second = lib.openWith(testConfig(b.path()));
  ASSERT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  lib.close(first);
  lib.close(first);  // a second close of the same number does nothing
  int64_t third = lib.openWith(testConfig(c.path()));
  EXPECT_EQ(third, second + 1);
  lib.close(second);
  lib.close(third);
}

TEST(ExportsCallTest, ReturnCodesAndBuffers) {
  Lib& lib = testingLib();
  TempDir dir;
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  v1::Command status;
  status.mutable_status();
  std::string bytes = status.SerializeAsString();
  auto* req = reinterpret_cast<const uint8_t*>(bytes.data());
  auto n = static_cast<int32_t>(bytes.size());
  uint8_t* out = nullptr;
  int32_t len = 0;

  EXPECT_EQ(lib.call(h + 1000, req, n, nullptr, nullptr), -1);  // unknown handle first, pointers unread
  EXPECT_EQ(lib.call(h, req, n, nullptr, &len), -2);
  EXPECT_EQ(lib.call(h, req, n, &out, nullptr), -2);
  EXPECT_EQ(lib.call(h, nullptr, 5, &out, &len), -2);  // a missing request buffer is never read
  const uint8_t garbage[] = {0x0a, 0xff};
  EXPECT_EQ(lib.call(h, garbage, 2, &out, &len), -2);
  EXPECT_EQ(out, nullptr);  // nothing stored on failure

  // A string field that is not UTF-8 cannot be decoded.
  v1::Command bad;
  bad.mutable_check_username()->set_username("ok");
  std::string badBytes = bad.SerializeAsString();
  badBytes.back() = '\xff';
  EXPECT_EQ(
      lib.call(h, reinterpret_cast<const uint8_t*>(badBytes.data()), static_cast<int32_t>(badBytes.size()), &out, &len),
      -2);

  // A success without a body is an empty Result: a buffer of one byte and length 0.
  v1::Command proxyOff;
  proxyOff.mutable_set_proxy();
  std::string offBytes = proxyOff.SerializeAsString();
  ASSERT_EQ(
      lib.call(h, reinterpret_cast<const uint8_t*>(offBytes.data()), static_cast<int32_t>(offBytes.size()), &out, &len),
      0);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(len, 0);
  lib.free(out);
  lib.free(nullptr);

  auto st = lib.command(h, [](v1::Command& c) { c.mutable_status(); });
  EXPECT_EQ(st.status().state(), v1::STATE_NEEDS_ONBOARDING);
  EXPECT_TRUE(st.status().insecure_secret_store());

  lib.close(h);
  out = nullptr;
  EXPECT_EQ(lib.call(h, req, n, &out, &len), -1);  // closed: unknown for ever
  EXPECT_EQ(out, nullptr);
}

// Records the events a handle delivers, with the thread of each.
TEST(ExportsEventsTest, DeliveredInOrderOnOneThread) {
  Lib& lib = testingLib();
  TempDir dir;
  writeWipedResidual(dir.path());
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  Events events;
  lib.set_event_cb(h, &Events::cb, &events);
  auto unlock = [&] { return lib.command(h, [](v1::Command& c) { c.mutable_unlock()->set_password("pw-pw-pw"); }); };
  auto reset = [&] { return lib.command(h, [](v1::Command& c) { c.mutable_reset_account(); }); };
  EXPECT_EQ(unlock().error(), v1::API_WIPED);
  EXPECT_EQ(reset().error(), v1::API_OK);
  writeWipedResidual(dir.path());
  EXPECT_EQ(unlock().error(), v1::API_WIPED);
  lib.close(h);  // delivers what is queued before it returns

  EXPECT_EQ(events.kinds(),
            (std::vector<std::string>{"wiped", "STATE_WIPED", "STATE_NEEDS_ONBOARDING", "wiped", "STATE_WIPED"}));
  ASSERT_FALSE(events.threads.empty());
  EXPECT_NE(events.threads.front(), std::this_thread::get_id());
  for (auto id : events.threads) EXPECT_EQ(id, events.threads.front());
}

TEST(ExportsEventsTest, DroppedWhileNoCallbackIsRegistered) {
  Lib& lib = testingLib();
  TempDir dir;
  writeWipedResidual(dir.path());
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  Events events;
  events.holdOn = v1::Event::kWiped;
  lib.set_event_cb(h, &Events::cb, &events);
  EXPECT_EQ(lib.command(h, [](v1::Command& c) { c.mutable_unlock()->set_password("pw-pw-pw"); }).error(),
            v1::API_WIPED);
  events.waitHeld();  // the dispatcher is inside the callback with the first event
  lib.set_event_cb(h, nullptr, nullptr);
  events.release();
  lib.close(h);
  EXPECT_EQ(events.kinds(), std::vector<std::string>{"wiped"});  // the lock-state event that followed is gone
}

TEST(ExportsAudioTest, SilenceWithoutACall) {
  Lib& lib = testingLib();
  TempDir dir;
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  std::vector<int16_t> buf(960, 7);
  EXPECT_EQ(lib.audio_pull(h, buf.data(), 960), 0);
  EXPECT_EQ(buf, std::vector<int16_t>(960, 0));

  std::fill(buf.begin(), buf.end(), int16_t{7});
  EXPECT_EQ(lib.audio_pull(h, buf.data(), 0), 0);
  EXPECT_EQ(buf[0], 7);  // a count of 0 writes nothing
  EXPECT_EQ(lib.audio_pull(h, nullptr, 960), 0);
  EXPECT_EQ(lib.audio_pull(h + 1000, buf.data(), 960), 0);  // unknown handle: silence too
  EXPECT_EQ(buf, std::vector<int16_t>(960, 0));

  lib.audio_push(h, buf.data(), 960);  // no call: dropped
  lib.audio_push(h, nullptr, 960);
  lib.audio_push(h + 1000, buf.data(), 960);
  lib.close(h);
  std::fill(buf.begin(), buf.end(), int16_t{7});
  EXPECT_EQ(lib.audio_pull(h, buf.data(), 960), 0);
  EXPECT_EQ(buf, std::vector<int16_t>(960, 0));
}

// The library is opened on the program's way to its first frame: the ICE and SRTP libraries, and all they pull
// in, wait for the first call. (No test of this program starts a call.)
TEST(ExportsLoadTest, TheCallMediaLibrariesWaitForACall) {
  Lib& lib = testingLib();
  ASSERT_NE(lib.dl, nullptr);
  TempDir dir;
  int64_t h = lib.openWith(testConfig(dir.path()));
  ASSERT_GT(h, 0);
  lib.close(h);
  for (const char* media : {"libnice.so.10", "libsrtp2.so.1"}) {
    EXPECT_EQ(dlopen(media, RTLD_NOW | RTLD_NOLOAD), nullptr) << media;
  }
}

TEST(ExportsCallbackTest, TheTrampolinePassesItsArgumentsThrough) {
  struct Seen {
    const uint8_t* data = nullptr;
    int32_t len = 0;
  } seen;
  const uint8_t bytes[] = {1, 2, 3};
  testingLib().invoke_cb(
      [](const uint8_t* data, int32_t len, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->data = data;
        s->len = len;
      },
      bytes, 3, &seen);
  EXPECT_EQ(seen.data, bytes);
  EXPECT_EQ(seen.len, 3);
}

// Everything written to standard error while it lives: the library's log lines.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    if (saved_ >= 0) stop();
  }
  std::string stop() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    std::rewind(file_);
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), file_)) > 0) out.append(buf.data(), n);
    std::fclose(file_);
    return out;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

// Drives every command that carries a secret, on its success and failure paths, with known values, and
// looks for those values in every answer and log line, as they are, in hex and in Base64.
TEST(ExportsSecretsTest, NoSecretReachesAnAnswerOrALogLine) {
  const std::vector<std::string> secrets = {
      "Proxy-Secret-Pw-1",
      "Unlock-Secret-Pw-2",
      "Unlock-Secret-Pw-3",
      "Old-Secret-Pw-4",
      "New-Secret-Pw-5",
      "Entropy-Secret-6",
      "abandon ability able about above absent absorb abstract absurd abuse access secret"};
  Lib& lib = testingLib();
  TempDir dir;
  std::vector<v1::Result> answers;
  StderrCapture capture;
  ::setenv("QUORL_LOG_LEVEL", "debug", 1);  // every level is searched
  int64_t h = lib.openWith(testConfig(dir.path()));
  ::unsetenv("QUORL_LOG_LEVEL");
  ASSERT_GT(h, 0);
  auto run = [&](const std::function<void(v1::Command&)>& fill) { answers.push_back(lib.command(h, fill)); };
  auto proxy = [&](const std::string& user) {
    run([&](v1::Command& c) {
      auto* p = c.mutable_set_proxy();
      p->set_enabled(true);
      p->set_host("127.0.0.1");
      p->set_port(1080);
      p->set_username(user);
      p->set_password(secrets[0]);
    });
  };
  proxy("user");
  proxy("");  // refused: a password without a user name
  run([](v1::Command& c) { c.mutable_get_server(); });
  run([&](v1::Command& c) { c.mutable_unlock()->set_password(secrets[1]); });
  run([&](v1::Command& c) {
    c.mutable_change_unlock_password()->set_old_password(secrets[3]);
    c.mutable_change_unlock_password()->set_new_password(secrets[4]);
  });
  run([&](v1::Command& c) { c.mutable_remove_device()->set_passphrase(secrets[6]); });
  std::string passphrase = secrets[6];
  auto onboard = [&](bool registering, const std::string& pw) {
    run([&](v1::Command& c) { quorl::api::testing::fillOnboard(c, registering, "alice", passphrase, pw); });
  };
  onboard(true, secrets[2]);  // no server yet
  run([](v1::Command& c) {
    c.mutable_confirm_server()->set_url("wss://127.0.0.1:1/ws");
    c.mutable_confirm_server()->set_server_id("srv");
    c.mutable_confirm_server()->set_cert_sha256(std::string(64, 'a'));
  });
  onboard(true, "short");     // password too short
  onboard(true, secrets[2]);  // the passphrase is refused
  onboard(false, secrets[2]);
  v1::Result phrase =
      lib.command(h, [&](v1::Command& c) { c.mutable_generate_passphrase()->set_user_entropy(secrets[5]); });
  ASSERT_EQ(phrase.error(), v1::API_OK);
  passphrase = phrase.passphrase().passphrase();  // a valid one goes as far as the vault and the database
  onboard(true, secrets[1]);
  onboard(false, secrets[1]);
  writeWipedResidual(dir.path());
  run([&](v1::Command& c) { c.mutable_unlock()->set_password(secrets[1]); });
  lib.close(h);
  std::string logs = capture.stop();

  std::string everything = logs;
  for (const auto& r : answers) everything += r.SerializeAsString() + r.error_message();
  everything += phrase.error_message();
  std::vector<std::string> searched = secrets;
  searched.push_back(passphrase);
  for (const auto& secret : searched) {
    auto bytes = quorl::base::bytesOf(secret);
    for (const std::string& form : {secret, quorl::base::hexEncode(bytes), quorl::base::base64Encode(bytes)}) {
      EXPECT_EQ(everything.find(form), std::string::npos) << "found " << form;
    }
  }
  EXPECT_NE(answers[1].error(), v1::API_OK);  // the refused proxy really was refused
}

}  // namespace
