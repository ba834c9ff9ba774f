// The whole life of an account through the exported functions, against the stand-in server running as a
// program of its own on loopback.

#include "core/base/testing/memory_scan.h"
#include "core/duro/testlib.h"

namespace {

using namespace quorl::duro::testing;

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
