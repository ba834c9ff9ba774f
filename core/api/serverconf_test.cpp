/*
 * Exercises saving and loading of the server settings against a real temporary directory and a
 * fake secret store, so that both the JSON text and the stored password can be inspected. The
 * tests save or write a file by hand, look at one or both places, and in several cases load the
 * settings again. Faults are injected into the store, or a directory is put in the file's way, to
 * show what a failed operation leaves behind. A save returns an error value that is true on
 * failure, hence ASSERT_FALSE around the saves that must succeed.
 */
#include "core/api/serverconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/api/testing.h"
#include "core/base/file.h"
#include "core/platform/secret/fake.h"

namespace quorl::api {
namespace {

using secret::FakeSecretStore;
using Op = secret::FakeSecretStore::Op;
using testing::TempDir;

// The result is dereferenced unchecked, so the file has to exist already.
std::string fileText(const std::filesystem::path& p) { return *base::readFile(p); }

class ServerConfTest : public ::testing::Test {
 protected:
  // ASSERT_FALSE returns from this helper alone: after a failed write the calling test still goes
  // on.
  void writeFile(std::string_view text) { ASSERT_FALSE(base::writeFileAtomic(dir.path() / "server.json", text)); }
  base::Result<serverConf> load() { return loadServerConf(dir.path(), ss, log); }

  TempDir dir;
  FakeSecretStore ss;
  base::Logger log{[](std::string_view) {}, base::Level::Info};
};

TEST_F(ServerConfTest, NoFileIsNoServerAndNoProxy) {
  auto conf = load();
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_FALSE(conf->configured());
  EXPECT_FALSE(conf->Proxy.Enabled);
  EXPECT_TRUE(conf->Proxy.Password.empty());
}

TEST_F(ServerConfTest, WritesOnlyTheKeysThatHoldAValue) {
  serverConf conf;
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));
  // Empty strings and a zero port are left out, but "enabled" is written even when false.
  EXPECT_EQ(fileText(dir.path() / "server.json"), R"({"proxy":{"enabled":false}})");

  conf.URL = "wss://chat.example:8443/ws";
  conf.ServerID = "srv-1";
  conf.CertSHA256 = std::string(64, 'a');
  conf.Proxy.Enabled = true;
  conf.Proxy.Host = "127.0.0.1";
  conf.Proxy.Port = 1080;
  conf.Proxy.Username = "alice";
  conf.Proxy.Password = "hunter22";
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));
  EXPECT_EQ(fileText(dir.path() / "server.json"),
            R"({"url":"wss://chat.example:8443/ws","server_id":"srv-1","cert_sha256":")" + std::string(64, 'a') +
                R"(","proxy":{"enabled":true,"host":"127.0.0.1","port":1080,"username":"alice"}})");
  EXPECT_EQ(ss.Value("proxy_password"), "hunter22");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "server.json").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->URL, conf.URL);
  EXPECT_EQ(back->ServerID, conf.ServerID);
  EXPECT_EQ(back->CertSHA256, conf.CertSHA256);
  EXPECT_EQ(back->Proxy.Port, 1080);
  EXPECT_EQ(back->Proxy.Password, "hunter22");

  // An empty password with PasswordUnknown false means there is none, so the save has to delete
  // the stored item.
  conf.Proxy.Password.clear();
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));
  EXPECT_FALSE(ss.Has("proxy_password"));
}

TEST_F(ServerConfTest, ReadingIsStrictAboutTypesAndLenientAboutUnknownKeys) {
  writeFile(R"({"url":"wss://h/ws","later":{"x":1},"proxy":{"enabled":false,"colour":"red"}})");
  auto conf = load();
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_EQ(conf->URL, "wss://h/ws");

  // One wrong value per text. 70000 does not fit the uint16_t port and must be refused, since a
  // plain cast would turn it into 4464.
  for (const char* bad : {R"({"proxy":{"port":"1080"}})", R"({"proxy":{"port":70000}})", R"({"url":5})",
                          R"({"proxy":[]})", "{not json"}) {
    SCOPED_TRACE(bad);
    writeFile(bad);
    EXPECT_FALSE(load());
  }
}

TEST_F(ServerConfTest, AnOlderFilesClearPasswordMovesIntoTheSecretStore) {
  writeFile(R"({"proxy":{"enabled":true,"host":"p","port":1,"username":"u","password":"s3cret-pw"}})");
  auto conf = load();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Proxy.Password, "s3cret-pw");
  // Loading took the password from the file; saving the same value puts it in the store and writes
  // the file without it.
  ASSERT_FALSE(saveServerConf(dir.path(), ss, *conf));
  EXPECT_EQ(ss.Value("proxy_password"), "s3cret-pw");
  EXPECT_EQ(fileText(dir.path() / "server.json").find("password"), std::string::npos);
}

TEST_F(ServerConfTest, ASecretStoreRefusalLeavesTheFileUntouched) {
  serverConf conf;
  conf.URL = "wss://old/ws";
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));
  ss.Fail(Op::Set, "", base::Error::msg("secret store refused"));
  conf.URL = "wss://new/ws";
  // A non-empty password gives the save something to Set, the operation told to fail. The new URL
  // must then not reach the file.
  conf.Proxy.Password = "pw";
  EXPECT_TRUE(saveServerConf(dir.path(), ss, conf));
  EXPECT_NE(fileText(dir.path() / "server.json").find("wss://old/ws"), std::string::npos);
}

TEST_F(ServerConfTest, AFailedWriteKeepsTheOldFile) {
  serverConf conf;
  conf.URL = "wss://old/ws";
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));
  std::filesystem::create_directory(dir.path() / "server.json.tmp");  // the temporary file cannot be made
  conf.URL = "wss://new/ws";
  EXPECT_TRUE(saveServerConf(dir.path(), ss, conf));
  EXPECT_NE(fileText(dir.path() / "server.json").find("wss://old/ws"), std::string::npos);
}

// A password that could not be read at open must survive the next save of other settings.
TEST_F(ServerConfTest, AnUnreadablePasswordIsNotDeletedByTheNextSave) {
  serverConf conf;
  conf.Proxy.Password = "kept-pw";
  ASSERT_FALSE(saveServerConf(dir.path(), ss, conf));

  ss.Fail(Op::Get, "", base::Error::msg("secret store unreachable"));
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Proxy.PasswordUnknown);
  EXPECT_TRUE(loaded->Proxy.passwordSet());
  // With the store working again, a deletion would succeed, so the flag is what has to hold it
  // back.
  ss.ClearFaults();

  loaded->URL = "wss://elsewhere/ws";
  ASSERT_FALSE(saveServerConf(dir.path(), ss, *loaded));
  EXPECT_EQ(ss.Value("proxy_password"), "kept-pw");
}

}  // namespace
}  // namespace quorl::api
