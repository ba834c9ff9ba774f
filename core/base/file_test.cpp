/*
 * Exercises the file helpers against a real scratch directory that each fixture test gets for
 * itself. The cases cover replacement and modes, directory creation level by level, missing files,
 * and a writer process killed at random moments.
 */
#include "core/base/file.h"

#include "core/base/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace quorl::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  TempDir tmp_{"quorl-file"};
  // Refers into tmp_, so it must stay declared after it: members are initialized in order.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FileTest, AtomicWriteReplacesWithMode0600) {
  auto p = dir_ / "vault.json";
  ASSERT_TRUE(writeFileAtomic(p, std::string_view("first")).ok());
  ::chmod(p.c_str(), 0644);
  ::umask(0077);
  ASSERT_TRUE(writeFileAtomic(p, std::string_view("second")).ok());
  EXPECT_EQ(*readFile(p), "second");
  EXPECT_EQ(readSecretFile(p)->view(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "vault.json.tmp"));
}

// Returns 0 when stat() fails, so a missing path cannot pass for a 0700 directory.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(FileTest, PrivateDirsAre0700OnEveryLevelMade) {
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  mode_t old = ::umask(022);
  ::chmod(dir_.c_str(), 0755);
  auto leaf = dir_ / "a" / "b" / "c";
  Error err = ensurePrivateDir(leaf);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", leaf}) EXPECT_EQ(modeOf(p), 0700u) << p;
  EXPECT_EQ(modeOf(dir_), 0755u);  // not made here: left alone

  EXPECT_FALSE(ensurePrivateDir(leaf));  // already there
  ASSERT_TRUE(writeFileAtomic(dir_ / "file", std::string_view("x")).ok());
  // An Error converts to true when it holds a failure. Both calls fail at "file", which exists but
  // is not a directory.
  EXPECT_TRUE(ensurePrivateDir(dir_ / "file" / "sub"));
  EXPECT_TRUE(ensurePrivateDir(dir_ / "file"));
}

// The body of EXPECT_DEATH runs in a child process, whose standard error must match the pattern.
TEST(TempDirDeathTest, AScratchDirThatCannotBeMadeStopsTheTest) {
  EXPECT_DEATH(TempDir("quorl-none", "/nonexistent-quorl-root"), "TempDir: cannot create /nonexistent-quorl-root/");
}

TEST_F(FileTest, MissingFiles) {
  auto r = readFile(dir_ / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrFileNotFound));
  EXPECT_TRUE(removeFile(dir_ / "none").ok());
  auto w = writeFileAtomic(dir_ / "no-such-dir" / "f", std::string_view("x"));
  EXPECT_FALSE(w.ok());
}

// A writer killed at any moment leaves either the old or the new contents, never a part.
TEST_F(FileTest, KilledWriterNeverLeavesAPartialFile) {
  auto p = dir_ / "count.json";
  // The two lengths and letters differ, so a cut or mixed file equals neither string.
  const std::string a(20000, 'a'), b(30000, 'b');
  ASSERT_TRUE(writeFileAtomic(p, std::string_view(a)).ok());
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no exit, so the child never returns into the test framework; only the signal
      // ends it.
      for (int i = 0;; ++i) (void)writeFileAtomic(p, std::string_view(i % 2 ? a : b));
    }
    // Sleeps 200 to 3199 microseconds so that the kills land at varying points of a write. The
    // child is then reaped before the file is read, so no writer is still running.
    usleep(200 + rng() % 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto got = readFile(p);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round << ": size " << got->size();
  }
}

}  // namespace
}  // namespace quorl::base
