/*
 * Tests opening, closing and event delivery of a Handle on a real facade in a temporary directory,
 * with the keychain replaced by a store in memory. The fixture records which directories the
 * opener was asked for and which lines were logged, so the tests can check steps that leave no
 * trace in a return value. The expected refusals are those of a build without QUORL_TESTING.
 */
#include "core/zorizuvova/handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/v1/api.pb.h"
#include "core/base/tempdir.h"
#include "core/platform/secret/fake.h"

namespace quorl::zorizuvova {
namespace {

namespace v1 = quorl::api::v1;

class HandleTest : public ::testing::Test {
 protected:
  // The opener of the platform's secret store, replaced by one in memory that notes the directory it got.
  SecretStoreOpener opener() {
    // Each call makes a new, empty store, so two opens of one directory share no secrets. The
    // lambda writes to the fixture, which must outlive it.
    return [this](const std::string& absDir) -> base::Result<secret::OpenedStore> {
      openedFor.push_back(absDir);
      return secret::OpenedStore{std::make_shared<secret::FakeSecretStore>(), false};
    };
  }
  base::Result<std::unique_ptr<Handle>> openWith(const v1::OpenConfig& cfg) {
    std::string bytes = cfg.SerializeAsString();
    return open(base::bytesOf(bytes), opener(), log);
  }
  // Returns a copy taken under the mutex, since a line may be logged from another thread while the
  // test reads.
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return lines;
  }

  base::TempDir dir{"quorl-handle"};
  std::vector<std::string> openedFor;
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared after mu and lines, which its callback uses: members are destroyed in reverse order,
  // so this logger goes before them.
  base::Logger log{[this](std::string_view l) {
                     std::lock_guard lk(mu);
                     lines.emplace_back(l);
                   },
                   base::Level::Info};
};

// Each case pins the full text, because all of them wrap the same ErrInvalidConfig and only the
// text shows which check refused.
TEST_F(HandleTest, ConfigurationChecksInTheirOrder) {
  auto cfg = [&](const std::function<void(v1::OpenConfig&)>& fill) {
    v1::OpenConfig c;
    c.set_data_dir(dir.path().string());
    fill(c);
    return c;
  };
  struct Case {
    const char* name;
    v1::OpenConfig config;
    std::string text;
  } cases[] = {
      {"no data directory", v1::OpenConfig(), "zorizuvova: data_dir is required: invalid config"},
      {"profile in capitals", cfg([](v1::OpenConfig& c) { c.set_kdf_profile("V1"); }),
       "zorizuvova: unknown kdf_profile \"V1\": invalid config"},
      {"test profile before the server", cfg([](v1::OpenConfig& c) {
         // Breaks two rules at once: the profile is a test option and a server is preset. The
         // expected text shows that the test option is reported first.
         c.set_kdf_profile("test");
         c.set_server_url("wss://h/ws");
       }),
       "zorizuvova: test-only options rejected in production build: invalid config"},
      {"file store", cfg([](v1::OpenConfig& c) { c.set_file_secret_store(true); }),
       "zorizuvova: test-only options rejected in production build: invalid config"},
      {"server id", cfg([](v1::OpenConfig& c) { c.set_server_id("srv"); }),
       "zorizuvova: server_url/server_id are test-only (choose the server in the UI): invalid config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = openWith(c.config);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is(base::ErrInvalidConfig));
    EXPECT_EQ(h.error().text(), c.text);
  }
  // Each 0xff says that another byte of the number follows, so the data ends inside the first
  // field tag and cannot parse.
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  auto undecodable = open(garbage, opener(), log);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().is(base::ErrInvalidConfig));
  // Compares the start only; the rest is the parser's own message.
  EXPECT_EQ(undecodable.error().text().rfind("zorizuvova: decode config: invalid config: ", 0), 0u)
      << undecodable.error().text();
  EXPECT_TRUE(openedFor.empty());  // every refusal comes before the secret store
}

TEST_F(HandleTest, ARelativeDataDirectoryIsMadeAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  v1::OpenConfig cfg;
  // With the working directory at the temporary one, this resolves to its "data" entry: "a/.."
  // cancels out though "a" was never created, and the trailing slash is dropped.
  cfg.set_data_dir("./a/../data/");
  auto h = openWith(cfg);
  // Goes back before the result is checked, so that a failed open does not leave later tests in
  // the temporary directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(openedFor.size(), 1u);
  EXPECT_EQ(openedFor[0], (dir.path() / "data").lexically_normal().string());
  // The lock file shows that the facade used the same directory as the secret store.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "lock"));
  (*h)->Close();
}

TEST_F(HandleTest, AClosedHandleAnswersNothingAndClosesTheFacadeOnce) {
  v1::OpenConfig cfg;
  cfg.set_data_dir(dir.path().string());
  auto h = openWith(cfg);
  ASSERT_TRUE(h) << h.error().text();
  (*h)->Close();
  (*h)->Close();
  // The facade let the directory go exactly once: a new open takes it.
  auto again = openWith(cfg);
  ASSERT_TRUE(again) << again.error().text();

  v1::Command status;
  status.mutable_status();
  std::string bytes = status.SerializeAsString();
  // The second handle is open on the same directory by now, yet the first still refuses: being
  // closed belongs to the handle, not to the directory.
  auto res = (*h)->Call(base::bytesOf(bytes));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrHandleClosed));
  // Filled with 9 so that the zeros expected below can only come from AudioPull.
  std::vector<int16_t> buf(480, 9);
  EXPECT_EQ((*h)->AudioPull(buf), 0u);
  EXPECT_EQ(buf, std::vector<int16_t>(480, 0));
  (*again)->Close();
}

// A string that is not UTF-8 would encode without complaint and fail only in the program's decoder.
TEST_F(HandleTest, AnEventThatCannotBeEncodedIsLoggedAndDropped) {
  api::Config cfg;
  cfg.DataDir = dir.path().string();
  cfg.Profile = "v1";
  cfg.SecretStore = std::make_shared<secret::FakeSecretStore>();
  cfg.Logger = log;
  auto core = api::Core::Open(std::move(cfg));
  ASSERT_TRUE(core) << core.error().text();
  // Taken before the move. Moving the unique_ptr leaves the facade at its address, so the pointer
  // stays good for as long as h holds it.
  api::Core* facade = core->get();  // reached the way the engine reaches it, through emit
  Handle h(std::move(*core), log);
  std::vector<std::string> got;
  h.SetEventHandler([&](std::span<const uint8_t> bytes) {
    v1::Event ev;
    EXPECT_TRUE(ev.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    got.push_back(ev.error().message());
  });
  v1::Event bad, good;
  // The byte 0xff occurs in no valid UTF-8 text.
  bad.mutable_error()->set_message("bad \xff text");
  good.mutable_error()->set_message("fine");
  facade->emit(bad);
  facade->emit(good);
  // Must come before got is read, and before it goes out of scope: got is declared after h and so
  // is destroyed first, while the handler still refers to it.
  h.Close();  // delivers what is queued
  // One entry shows both that the bad event never reached the handler and that it did not hold up
  // the good one behind it.
  EXPECT_EQ(got, std::vector<std::string>{"fine"});
  bool logged = false;
  for (const auto& l : logLines()) logged |= l.find("zorizuvova: marshal event failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorl::zorizuvova
