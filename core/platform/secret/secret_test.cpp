// The file store, the service name and the choice of backend recorded in the marker file.

#include "core/platform/secret/secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/file.h"
#include "core/base/tempdir.h"
#include "core/platform/secret/fake.h"

namespace quorl::secret {
namespace {

namespace fs = std::filesystem;

using base::TempDir;

// Masking with 0777 drops the file type bits, so a directory and a plain file can both be compared
// with bare octal modes. If stat fails, the zeroed struct gives mode 0, which matches none of the
// modes expected below.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary: it is flushed and closed at the end of the statement, before the code under test
// looks at the file.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A failed read comes back as its error text in angle brackets, so the comparison that used it
// fails and prints the reason.
std::string readText(const fs::path& p) {
  auto r = base::readFile(p);
  return r ? *r : "<" + r.error().text() + ">";
}

TEST(ServiceName, OnePerPath) {
  std::string a = ServiceName("/home/u/.local/share/quorl");
  EXPECT_EQ(a, ServiceName("/home/u/.local/share/quorl"));
  // The name is the six characters of "quorl:" and 16 lowercase hex digits, 22 in all.
  ASSERT_EQ(a.size(), 6u + 16u);
  EXPECT_EQ(a.substr(0, 6), "quorl:");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // A trailing slash names the same directory but gives another service name. The path must
  // therefore be spelled the same way each time, or secrets stored under one name are not found
  // under the other.
  EXPECT_NE(a, ServiceName("/home/u/.local/share/quorl/"));
  EXPECT_NE(a, ServiceName("/home/u/.local/share/quorm"));
}

TEST(FileSecretStore, ItemsAreFilesOnlyTheOwnerReads) {
  TempDir dir;
  FileSecretStore store(dir.path() / "secrets");
  auto missing = store.Get("hw_secret");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrSecretNotFound));
  EXPECT_EQ(missing.error().text(), "vault: secret not found");
  // A base::Error tests true when it holds a failure, so false means success here: deleting an
  // absent item is no error. A Result works the other way round and is true when it holds a value.
  EXPECT_FALSE(store.Delete("hw_secret"));

  ASSERT_FALSE(store.Set("hw_secret", base::bytesOf("one")));
  ASSERT_FALSE(store.Set("hw_secret", base::bytesOf("two")));
  EXPECT_EQ(store.Get("hw_secret")->view(), "two");
  // An empty value is a stored item, distinct from a missing one: Get succeeds and yields zero
  // bytes.
  ASSERT_FALSE(store.Set("failed_count", {}));
  EXPECT_TRUE(store.Get("failed_count")->empty());
  EXPECT_EQ(modeOf(dir.path() / "secrets"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "secrets" / "hw_secret"), 0600u);
  ASSERT_FALSE(store.Delete("hw_secret"));
  EXPECT_TRUE(store.Get("hw_secret").error().is(ErrSecretNotFound));

  // Names are fixed words, never paths.
  for (std::string_view bad : {"", "../hw_secret", "a/b", "x.json", "HW"}) {
    EXPECT_TRUE(store.Set(bad, base::bytesOf("v")).is(base::ErrInvalidArgument)) << bad;
    EXPECT_TRUE(store.Get(bad).error().is(base::ErrInvalidArgument)) << bad;
  }
  // Joined to the store's directory, "../hw_secret" would land here, one level above "secrets".
  EXPECT_FALSE(fs::exists(dir.path() / "hw_secret"));
}

// A backend on offer in tests: its store is one shared fake, or it cannot be opened.
struct FakeBackend {
  // Shared ownership lets a test look into the same store that OpenWith writes through.
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  bool broken = false;
  // The lambda captures this, so the FakeBackend must outlive the Backend made from it. The broken
  // flag is read when the backend is opened, not when it is built.
  Backend backend() {
    return Backend{"fakering", [this](const std::string&, const fs::path&) -> Result<std::shared_ptr<SecretStore>> {
                     if (broken) return Error::msg("no daemon");
                     return std::shared_ptr<SecretStore>(store);
                   }};
  }
};

TEST(OpenWith, ChoosesTheRecordedBackend) {
  struct Case {
    std::string name;
    bool vault;          // "vault.json" exists
    std::string marker;  // "-" for none
    bool fileSecret;     // "secrets/hw_secret" exists
    bool offerBackend;
    bool forceFile;
    bool backendBroken;
    // expectations
    std::string error;  // empty: opens
    // This and the two fields after it are checked only in rows that open; rows with an error
    // leave the loop body before them.
    bool insecure;
    bool usesFiles;              // the store writes into "secrets"
    std::string markerAfterSet;  // marker text after one Set ("-": none)
  };
  // A marker binds only beside vault.json: "file\n" alone gives way to the offered backend and
  // becomes "fakering\n", while with a vault it keeps the file store. A vault without a marker is
  // settled by secrets/hw_secret: present means files, absent means the backend. White space
  // around the recorded name is ignored, and a marker that already agrees is not rewritten.
  const Case cases[] = {
      {"new dir with backend", false, "-", false, true, false, false, "", false, false, "fakering\n"},
      {"new dir without backend", false, "-", false, false, false, false, "secure storage unavailable", false, false,
       "-"},
      {"new dir forced to files", false, "-", false, true, true, false, "", true, true, "file\n"},
      {"file vault stays on files", true, "file\n", true, true, false, false, "", true, true, "file\n"},
      {"marker without vault does not bind", false, "file\n", false, true, false, false, "", false, false,
       "fakering\n"},
      {"backend vault refuses files", true, "fakering\n", false, true, true, false,
       "secret: vault uses \"fakering\": secure storage backend mismatch", false, false, "-"},
      {"backend vault without backend", true, "fakering\n", false, false, false, false,
       "secret: vault uses \"fakering\": secure storage backend mismatch", false, false, "-"},
      {"old vault without marker, no file secret", true, "-", false, true, false, false, "", false, false,
       "fakering\n"},
      {"old vault without marker, file secret", true, "-", true, true, false, false, "", true, true, "file\n"},
      {"marker read with white space", true, "  file \n\n", true, true, false, false, "", true, true, "  file \n\n"},
      {"backend cannot be opened", true, "fakering\n", false, true, false, true,
       "secret: fakering: secure storage unavailable: no daemon", false, false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.vault) writeText(dir.path() / "vault.json", "{}");
    if (c.marker != "-") writeText(dir.path() / "secret-backend", c.marker);
    if (c.fileSecret) writeText(dir.path() / "secrets" / "hw_secret", "old");
    FakeBackend fake;
    fake.broken = c.backendBroken;
    Backend backend = fake.backend();

    auto opened = OpenWith("quorl:0123456789abcdef", dir.path(), c.offerBackend ? &backend : nullptr, c.forceFile);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.error);
      EXPECT_TRUE(opened.error().is(ErrStorageUnavailable) || opened.error().is(ErrBackendMismatch));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->insecure, c.insecure);
    // The Set must come before the checks below, since it is what writes the marker. It uses
    // failed_count because some rows already have an hw_secret file, which would hide where the
    // new value went.
    ASSERT_FALSE(opened->store->Set("failed_count", base::bytesOf("1")));
    EXPECT_EQ(fs::exists(dir.path() / "secrets" / "failed_count"), c.usesFiles);
    // Together with the line above, this shows that the value went to exactly one of the two
    // places.
    EXPECT_EQ(fake.store->Has("failed_count"), !c.usesFiles);
    EXPECT_EQ(fs::exists(dir.path() / "secret-backend") ? readText(dir.path() / "secret-backend") : "-",
              c.markerAfterSet);
  }
}

TEST(OpenWith, MarkerIsWrittenWithTheFirstSecretOnly) {
  TempDir dir;
  FakeBackend fake;
  Backend backend = fake.backend();
  auto opened = OpenWith("svc", dir.path() / "data", &backend, false);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->store->Get("hw_secret").error().is(ErrSecretNotFound));
  // Opening and a failed Get leave no marker, so merely looking at a new directory does not bind
  // it to a backend.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "secret-backend"));

  // A failed marker write fails the Set and is tried again by the next one.
  writeText(dir.path() / "data" / "secret-backend.tmp" / "block", "");  // a directory where the temp file goes
  EXPECT_TRUE(opened->store->Set("hw_secret", base::bytesOf("s")));
  // The marker is written before the secret, so a failure between the two cannot leave a secret in
  // a backend that no marker names.
  EXPECT_FALSE(fake.store->Has("hw_secret"));
  fs::remove_all(dir.path() / "data" / "secret-backend.tmp");
  ASSERT_FALSE(opened->store->Set("hw_secret", base::bytesOf("s")));
  EXPECT_EQ(readText(dir.path() / "data" / "secret-backend"), "fakering\n");
  EXPECT_EQ(fake.store->Value("hw_secret"), "s");
}

// A marker that exists but cannot be read is not treated as absent, even with no vault.json;
// otherwise a backend could be chosen against the recorded one.
TEST(OpenWith, UnreadableMarkerFailsTheOpen) {
  TempDir dir;
  fs::create_directories(dir.path() / "secret-backend");  // a directory cannot be read as a file
  FakeBackend fake;
  Backend backend = fake.backend();
  auto opened = OpenWith("svc", dir.path(), &backend, false);
  ASSERT_FALSE(opened);
  // rfind with position 0 tests for a prefix; the rest of the text comes from the failed read and
  // is not pinned down.
  EXPECT_EQ(opened.error().text().rfind("secret: read backend marker: ", 0), 0u) << opened.error().text();
}

TEST(OpenFile, ForcesTheFileStore) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto opened = OpenFile(data.string());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->insecure);
  ASSERT_FALSE(opened->store->Set("hw_secret", base::bytesOf("x")));
  EXPECT_TRUE(fs::exists(data / "secrets" / "hw_secret"));
  EXPECT_EQ(readText(data / "secret-backend"), "file\n");
  // The data directory did not exist before, so this is the mode it was created with.
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data / "secret-backend"), 0600u);
}

TEST(FakeSecretStore, FaultsChangeNothing) {
  FakeSecretStore fake;
  ASSERT_FALSE(fake.Set("hw_secret", base::bytesOf("v")));
  fake.Fail(FakeSecretStore::Op::Delete, "hw_secret", Error::msg("refused"));
  fake.Fail(FakeSecretStore::Op::Get, "", Error::msg("locked"));
  EXPECT_EQ(fake.Delete("hw_secret").text(), "refused");
  EXPECT_TRUE(fake.Has("hw_secret"));
  EXPECT_EQ(fake.Get("failed_count").error().text(), "locked");
  // The Delete fault is tied to hw_secret, so another name is unaffected, and deleting an absent
  // item succeeds as in the file store.
  EXPECT_FALSE(fake.Delete("failed_count"));
  fake.ClearFaults();
  EXPECT_EQ(fake.Get("hw_secret")->view(), "v");
}

}  // namespace
}  // namespace quorl::secret
