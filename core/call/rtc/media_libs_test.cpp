/*
 * Checks when the media libraries are opened and how a failed load is answered. The first test
 * depends on flags filled before main, which record that nothing had opened the libraries yet. The
 * others build their own loaders with chosen file names, so their failures stay out of the table
 * the process shares.
 */
#include "core/call/rtc/media_libs.h"

#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/tempdir.h"
#include "core/call/rtc/peer.h"

namespace quorl::rtc {
namespace {

// RTLD_NOLOAD answers a handle only for a library already in the process and loads nothing, so
// asking does not change the result.
bool loaded(const char* library) { return dlopen(library, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// Taken before main, before any test could have opened them: this program links the peer connection's code but
// not the libraries.
const bool kNiceAtStart = loaded("libnice.so.10");
const bool kSrtpAtStart = loaded("libsrtp2.so.1");

TEST(MediaLibsTest, OpenedByTheFirstPeerConnection) {
  EXPECT_FALSE(kNiceAtStart);
  EXPECT_FALSE(kSrtpAtStart);

  Settings s;
  s.tcp = false;
  s.ipv6 = false;
  // Gathering on loopback alone keeps the test independent of the machine's network.
  s.loopbackOnly = true;
  auto pc = PeerConnection::Create(s, {});
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_TRUE(loaded("libnice.so.10"));
  EXPECT_TRUE(loaded("libsrtp2.so.1"));
  (*pc)->Close();

  auto libs = mediaLibs();
  ASSERT_TRUE(libs) << libs.error().text();
  EXPECT_EQ(*libs, *mediaLibs()) << "one table for the process";
}

TEST(MediaLibLoaderTest, AFailureNamesTheLibraryAndIsRemembered) {
  base::TempDir dir;
  // The loader's names are plain pointers, so this string has to outlive the loaders that use it.
  const std::string missing = (dir.path() / "libnice.so.10").string();
  struct Case {
    const char* name;
    internal::MediaLibNames names;
    std::string wantPrefix;
    const char* wantDetail;
  };
  // A name left out keeps its default, so the missing SRTP case first opens the real libnice. The
  // missing function case opens libsrtp2 as the ICE library: the open succeeds and the first bind
  // fails.
  const Case cases[] = {
      {"ice library missing", {.nice = missing.c_str()}, "calls: cannot load " + missing + ": ", "No such file"},
      {"srtp library missing",
       {.srtp = "libquorl-no-such-srtp.so.1"},
       "calls: cannot load libquorl-no-such-srtp.so.1: ",
       "libquorl-no-such-srtp.so.1"},
      {"function missing", {.nice = "libsrtp2.so.1"}, "calls: cannot load libsrtp2.so.1: ", "nice_agent_new_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::MediaLibLoader loader(c.names);
    auto first = loader.get();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ErrMediaLibrary));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(first.error().text().rfind(c.wantPrefix, 0), 0u) << first.error().text();
    EXPECT_NE(first.error().text().find(c.wantDetail), std::string::npos) << first.error().text();

    auto again = loader.get();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrMediaLibrary));
    EXPECT_EQ(again.error().text(), first.error().text());
  }
}

TEST(MediaLibLoaderTest, AFailureIsNeverRetried) {
  base::TempDir dir;
  const std::string path = (dir.path() / "libnice.so.10").string();
  internal::MediaLibLoader loader({.nice = path.c_str()});
  auto first = loader.get();
  ASSERT_FALSE(first);

  // The library appears under the name it was asked by; the loader still answers what it found the first time.
  void* nice = dlopen("libnice.so.10", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nice, nullptr) << dlerror();
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(nice, RTLD_DI_LINKMAP, &map), 0) << dlerror();
  // l_name is the path the real library was loaded from. With the link in place a second attempt
  // would succeed, so an unchanged error shows there was none.
  std::filesystem::create_symlink(map->l_name, path);
  auto again = loader.get();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrMediaLibrary));
  EXPECT_EQ(again.error().text(), first.error().text());
}

TEST(MediaLibLoaderTest, ThreadsAskingAtOnceGetOneAnswer) {
  internal::MediaLibLoader loader({.nice = "libquorl-no-such-nice.so.10"});
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // The vector already has its full size, so each thread writes an element of its own and no
  // reference moves; the texts are read only after the joins.
  for (auto& text : got) threads.emplace_back([&] { text = loader.get().error().text(); });
  for (auto& t : threads) t.join();
  for (const auto& text : got) EXPECT_EQ(text, got.front());
  EXPECT_NE(got.front().find("libquorl-no-such-nice.so.10"), std::string::npos);
}

}  // namespace
}  // namespace quorl::rtc
