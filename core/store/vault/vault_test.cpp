// The vault over an in-memory secret store: every row of its failure table, password lengths, password
// changes and the residual record.

#include "core/store/vault/vault.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/base/encoding.h"
#include "core/base/file.h"
#include "core/base/tempdir.h"
#include "core/base/json.h"
#include "core/platform/secret/fake.h"

namespace quorl::vault {
namespace {

namespace fs = std::filesystem;
using Op = secret::FakeSecretStore::Op;

// Both passwords pass the length check, so a refusal of kWrong comes from the comparison and not
// from its size.
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kWrong = "wrong password!";

using base::scratchRoot;

// The temporary stream is flushed and closed at the end of the statement, so the next read sees
// the text. It replaces what the file held, and a failed write is not reported here.
void writeText(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// A file that cannot be read gives an empty string, so a comparison on it fails with a readable
// message instead of dereferencing an error.
std::string readText(const fs::path& p) {
  auto r = base::readFile(p);
  return r ? *r : "";
}

// A data directory with a vault made under kPassword, the files a core keeps beside it, and a proxy
// password in the secret store.
struct Env {
  // Declared before dir, because dir's initializer calls tmp.path() and members are initialized in
  // declaration order. It is also destroyed last, after the vault that works inside it.
  base::TempDir tmp{"quorl-vault"};
  fs::path dir = tmp.path() / "data";
  std::shared_ptr<secret::FakeSecretStore> fake = std::make_shared<secret::FakeSecretStore>();
  std::unique_ptr<Vault> vault;
  // The key that Create returned, kept so that later unlocks can be shown to release the same one.
  SecretBytes key;

  // kParamsTest are light derivation costs (1 pass, 8192 KiB, 1 thread), which keep the many
  // unlocks in these tests quick. Nothing is created yet: until Create runs, State() is None.
  Env() { vault = std::make_unique<Vault>(dir, fake, kParamsTest); }

  // Brings the directory to the state the failure rows start from. The ASSERT macros return from
  // this function only, so after a failure here the calling test still runs on.
  void createWithNeighbours() {
    auto k = vault->Create(kPassword);
    ASSERT_TRUE(k) << k.error().text();
    key = std::move(*k);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    // The record is written with wiped=false, which lets checkWiped prove that the wipe itself
    // turned it to true.
    ASSERT_FALSE(vault->WriteResidual("alice", "0123456789abcdef0123456789abcdef", false));
    // The four db.sqlite files must go in a wipe, the other three must stay. Their content does
    // not matter, only whether they exist afterwards.
    for (const char* f : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal", "server.json", "lock",
                          "secret-backend"}) {
      writeText(dir / f, "x");
    }
    fake->Put("proxy_password", "proxy secret");
  }

  // Uses up n attempts and drops the results. From a fresh count n must stay below 3 if the vault
  // is to survive, since the third failure wipes it. A row passes kPassword when something other
  // than the password makes the unlock fail.
  void failUnlocks(int n, std::string_view password = kWrong) {
    for (int i = 0; i < n; ++i) (void)vault->Unlock(password);
  }

  // Sets the two copies of the failure count directly, behind the vault's back, so that they can
  // disagree. The count in the secret store is text, the one in the file a JSON number.
  void setCounts(int file, std::string_view secretCount) {
    writeText(dir / "unlock_state.json", "{\"failed\":" + std::to_string(file) + "}");
    fake->Put("failed_count", secretCount);
  }

  // The count file's value, -1 when the file is missing.
  int fileCount() const {
    auto text = base::readFile(dir / "unlock_state.json");
    if (!text) return -1;
    // A file that is there but does not parse gives -2, which no row expects, so damage is not
    // mistaken for a missing file (-1) or for an unchecked count (-3 in Row).
    auto j = base::parseJson(*text);
    return j ? static_cast<int>((*j)["failed"].get<int64_t>()) : -2;
  }
};

struct Outcome {
  Error err;
  int remaining = -1;  // -1: the operation reports none
  std::optional<SecretBytes> key;
};

enum class After { VaultKept, Wiped };

// One failure case: setup brings a fresh Env into a state, act does the one operation under test,
// and the remaining fields describe what must be true afterwards. When fails is true and want is
// null, the error must be none of the sentinels that callers treat specially.
struct Row {
  std::string name;
  std::function<void(Env&)> setup;
  std::function<Outcome(Env&)> act;
  bool fails;
  const base::Sentinel* want;   // the error it must be, when there is one to name
  std::string wantText;         // empty: not checked
  int wantRemaining;            // -1: not checked
  int wantFileCount;            // -1: file absent, -3: not checked
  std::string wantSecretCount;  // "-": item absent, "?": not checked
  After after;
};

Outcome unlock(Env& e, std::string_view password) {
  Outcome o;
  // Starts at a value no row expects, so an Unlock that returns without setting it fails the check
  // instead of passing with a plausible number.
  int remaining = -7;
  auto k = e.vault->Unlock(password, &remaining);
  o.remaining = remaining;
  if (k) {
    o.key = std::move(*k);
  } else {
    o.err = k.error();
  }
  return o;
}

// ChangePassword has no output for the attempts left, so remaining keeps its -1 and such rows do
// not check it.
Outcome changePassword(Env& e, std::string_view oldPw, std::string_view newPw) {
  Outcome o;
  o.err = e.vault->ChangePassword(oldPw, newPw);
  return o;
}

// Checks everything a wipe must remove, keep and record. It relies on createWithNeighbours having
// run, for the neighbour files, the proxy password and the residual record of alice.
void checkWiped(Env& e) {
  // The -wal, -shm and -journal files belong to the database and can hold its pages, so removing
  // db.sqlite alone would not be enough.
  for (const char* gone :
       {"vault.json", "unlock_state.json", "db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}) {
    EXPECT_FALSE(fs::exists(e.dir / gone)) << gone;
  }
  for (const char* kept : {"server.json", "lock", "secret-backend", "residual.json"}) {
    EXPECT_TRUE(fs::exists(e.dir / kept)) << kept;
  }
  // Without the device secret even the right password is refused, as the rows on a missing device
  // secret show, so its deletion is what makes the vault unopenable.
  EXPECT_FALSE(e.fake->Has("hw_secret"));
  EXPECT_FALSE(e.fake->Has("failed_count"));
  EXPECT_EQ(e.fake->Value("proxy_password"), "proxy secret");
  // The identity must outlive the wipe unchanged, with only the wiped flag turned from false to
  // true.
  auto r = e.vault->ReadResidual();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Username, "alice");
  EXPECT_EQ(r->DeviceID, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(r->Wiped);
  EXPECT_EQ(e.vault->State(), VaultState::Wiped);
}

// Runs every row on its own vault. The rows fix these rules: three failures wipe, the larger of
// the two counts applies, and a failure that says nothing about the password leaves the count as
// it was. With one failure noted, for example, a wrong password gives count 2 and 1 remaining; the
// next one gives 0 remaining and wipes.
TEST(VaultFailures, EveryRow) {
  auto none = [](Env&) {};
  const Row rows[] = {
      {"first wrong password", none, [](Env& e) { return unlock(e, kWrong); }, true, &ErrWrongPassword,
       "vault: wrong password", 2, 1, "1", After::VaultKept},
      {"second wrong password", [](Env& e) { e.failUnlocks(1); }, [](Env& e) { return unlock(e, kWrong); }, true,
       &ErrWrongPassword, "", 1, 2, "2", After::VaultKept},
      {"third wrong password wipes", [](Env& e) { e.failUnlocks(2); }, [](Env& e) { return unlock(e, kWrong); }, true,
       &ErrWiped, "vault: wiped", 0, -1, "-", After::Wiped},
      {"right password after two wrong resets both counts", [](Env& e) { e.failUnlocks(2); },
       [](Env& e) { return unlock(e, kPassword); }, false, nullptr, "", 3, 0, "0", After::VaultKept},
      {"the secret store's larger count applies", [](Env& e) { e.setCounts(0, "2"); },
       [](Env& e) { return unlock(e, kWrong); }, true, &ErrWiped, "", 0, -1, "-", After::Wiped},
      {"the file's larger count applies", [](Env& e) { e.setCounts(2, "0"); }, [](Env& e) { return unlock(e, kWrong); },
       true, &ErrWiped, "", 0, -1, "-", After::Wiped},
      {"an unreadable count in the secret store falls back to the file",
       [](Env& e) {
         // The 9 would cause a wipe if it were used. As reading it fails, the file's 1 applies:
         // the attempt makes it 2, leaves 1 remaining and writes "2" to both places, since only
         // Get is made to fail.
         e.setCounts(1, "9");
         e.fake->Fail(Op::Get, "failed_count", Error::msg("locked"));
       },
       [](Env& e) { return unlock(e, kWrong); }, true, &ErrWrongPassword, "", 1, 2, "2", After::VaultKept},
      {"a count already at three wipes before checking", [](Env& e) { e.setCounts(3, "3"); },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrWiped, "", 0, -1, "-", After::Wiped},
      {"a missing device secret counts as a wrong password", [](Env& e) { e.fake->Remove("hw_secret"); },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrWrongPassword, "", 2, 1, "1", After::VaultKept},
      {"the third attempt without device secret wipes",
       [](Env& e) {
         // With the device secret gone, kPassword is refused too, and each refusal counts. The two
         // here and the one in act make three.
         e.fake->Remove("hw_secret");
         e.failUnlocks(2, kPassword);
       },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrWiped, "", 0, -1, "-", After::Wiped},
      {"an unreadable device secret puts the count back",
       [](Env& e) { e.fake->Fail(Op::Get, "hw_secret", Error::msg("keyring locked")); },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrSecureStorageUnavailable,
       "vault: secure storage unavailable: keyring locked", 0, 0, "0", After::VaultKept},
      {"a count the secret store refuses puts the count back",
       [](Env& e) { e.fake->Fail(Op::Set, "failed_count", Error::msg("refused")); },
       [](Env& e) { return unlock(e, kWrong); }, true, &ErrSecureStorageUnavailable,
       "vault: secure storage unavailable: refused", 0, 0, "0", After::VaultKept},
      {"a count file that cannot be written counts nothing",
       [](Env& e) { fs::create_directories(e.dir / "unlock_state.json.tmp" / "x"); },
       [](Env& e) { return unlock(e, kWrong); }, true, nullptr, "", 0, 0, "0", After::VaultKept},
      {"a device secret that cannot be deleted stops the wipe",
       [](Env& e) {
         // The third failure raises both counts to 3 and starts the wipe, which stops at the
         // device secret. vault.json and the database must still be there, so the secret has to be
         // deleted before the files. The count stays at 3, and the next unlock wipes before it
         // checks anything.
         e.failUnlocks(2);
         e.fake->Fail(Op::Delete, "hw_secret", Error::msg("refused"));
       },
       [](Env& e) { return unlock(e, kWrong); }, true, nullptr, "vault: delete hw secret: refused", 0, 3, "3",
       After::VaultKept},
      {"a damaged vault file counts nothing", [](Env& e) { writeText(e.dir / "vault.json", "{\"salt\":"); },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrBadVaultFile, "", 0, 0, "0", After::VaultKept},
      {"parameters that would exhaust memory count nothing",
       [](Env& e) {
         auto j = *base::parseJson(readText(e.dir / "vault.json"));
         // 1u << 31 KiB is 2 TiB. The file must be refused on reading its parameters, before any
         // derivation tries to allocate that much, and without charging the user an attempt.
         j["params"]["MemoryKiB"] = 1u << 31;
         writeText(e.dir / "vault.json", j.dump());
       },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrBadVaultFile, "", 0, 0, "0", After::VaultKept},
      {"zero threads count nothing",
       [](Env& e) {
         auto j = *base::parseJson(readText(e.dir / "vault.json"));
         // A derivation needs at least one thread, so this too must be refused as a bad vault file
         // and not as a wrong password.
         j["params"]["Threads"] = 0;
         writeText(e.dir / "vault.json", j.dump());
       },
       [](Env& e) { return unlock(e, kPassword); }, true, &ErrBadVaultFile, "", 0, 0, "0", After::VaultKept},
      {"no vault", [](Env& e) { ASSERT_FALSE(e.vault->Destroy()); }, [](Env& e) { return unlock(e, kPassword); }, true,
       &ErrNotCreated, "vault: not created", 0, -1, "-", After::VaultKept},
      {"a wiped vault", [](Env& e) { ASSERT_FALSE(e.vault->Wipe()); }, [](Env& e) { return unlock(e, kPassword); },
       true, &ErrWiped, "vault: wiped", 0, -1, "-", After::Wiped},
      {"a wrong old password counts like an unlock", none,
       [](Env& e) { return changePassword(e, kWrong, "new password 1"); }, true, &ErrWrongPassword, "", -1, 1, "1",
       After::VaultKept},
      {"a short new password counts nothing", none, [](Env& e) { return changePassword(e, kWrong, "short"); }, true,
       &ErrPasswordTooShort, "vault: password too short", -1, 0, "0", After::VaultKept},
      {"a wrong old password the third time wipes", [](Env& e) { e.failUnlocks(2); },
       [](Env& e) { return changePassword(e, kWrong, "new password 1"); }, true, &ErrWiped, "", -1, -1, "-",
       After::Wiped},
      {"creating over a vault", none,
       [](Env& e) {
         // Remaining stays at -1, as Create reports none. The existing vault and its zero counts
         // must be untouched by the refused call.
         Outcome o;
         o.err = e.vault->Create(kPassword).error();
         return o;
       },
       true, &ErrAlreadyExists, "vault: already exists", -1, 0, "0", After::VaultKept},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory and secret store for each row, so that counts and injected failures do not
    // carry over to the next.
    Env e;
    e.createWithNeighbours();
    row.setup(e);
    Outcome got = row.act(e);

    EXPECT_EQ(static_cast<bool>(got.err), row.fails) << got.err.text();
    if (row.want) {
      EXPECT_TRUE(got.err.is(*row.want)) << got.err.text();
    } else if (row.fails) {
      // A failure of its own kind: not to be taken for one the caller answers specially.
      for (const base::Sentinel* s : {&ErrWrongPassword, &ErrWiped, &ErrSecureStorageUnavailable}) {
        EXPECT_FALSE(got.err.is(*s)) << got.err.text();
      }
    }
    if (!row.wantText.empty()) {
      EXPECT_EQ(got.err.text(), row.wantText);
    }
    if (row.wantRemaining >= 0) {
      EXPECT_EQ(got.remaining, row.wantRemaining);
    }
    // A released key must come without an error and be the one Create returned; a different key
    // could not open the data stored under the first.
    if (got.key) {
      EXPECT_FALSE(got.err);
      EXPECT_TRUE(base::equalConstantTime(got.key->span(), e.key.span())) << "released another key";
    }
    if (row.wantFileCount != -3) {
      EXPECT_EQ(e.fileCount(), row.wantFileCount);
    }
    // "-" asks for the item to be absent, which is not the same as a stored "0".
    if (row.wantSecretCount == "-") {
      EXPECT_FALSE(e.fake->Has("failed_count"));
    } else if (row.wantSecretCount != "?") {
      EXPECT_EQ(e.fake->Value("failed_count"), row.wantSecretCount);
    }
    if (row.after == After::Wiped) {
      checkWiped(e);
    } else if (row.name != "no vault") {
      // A row that does not wipe must leave the vault and the database alone. "no vault" is
      // excepted by its name, because Destroy in its setup already removed the vault.
      EXPECT_TRUE(fs::exists(e.dir / "vault.json"));
      EXPECT_TRUE(fs::exists(e.dir / "db.sqlite"));
      // Rows with "device secret" in their name tamper with that secret and are let off here. The
      // name is therefore part of the check: renaming such a row, or using the words in another,
      // changes what is tested.
      EXPECT_TRUE(e.fake->Has("hw_secret") || row.name.find("device secret") != std::string::npos);
    }
    EXPECT_EQ(e.fake->Value("proxy_password"), "proxy secret");
  }
}

// The minimum applies to code points, not bytes. The emoji case has 8 bytes but 5 code points and
// is too short, while eight euro signs take 24 bytes and just pass.
TEST(VaultPasswords, LengthIsCountedInCodePoints) {
  struct Case {
    std::string password;
    size_t points;
  };
  const Case cases[] = {
      {"abcdefg", 7},
      {"abcdefgh", 8},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 8},  // 8 x €
      {"abcdef\xff", 7},  // an invalid byte counts as one
      {"abcdef\xff\xfe", 8},
      {"abcdef\xe2\x82", 8},        // a cut-off sequence: each of its bytes counts
      {"abcdef\xed\xa0\x80", 9},    // an encoded surrogate is three invalid bytes
      {"abcd\xf0\x9f\x98\x80", 5},  // an emoji is one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::codePoints(c.password), c.points) << c.password;
    Env e;
    auto key = e.vault->Create(c.password);
    if (c.points < kMinPasswordChars) {
      // The length is checked before anything is written: a refused password leaves neither a
      // vault file nor a device secret behind.
      EXPECT_TRUE(key.error().is(ErrPasswordTooShort));
      EXPECT_FALSE(fs::exists(e.dir / "vault.json"));
      EXPECT_FALSE(e.fake->Has("hw_secret"));
    } else {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(key->size(), 32u);
      // Passwords with invalid UTF-8 must open the vault again as well, so counting their code
      // points must not alter the bytes that are used.
      EXPECT_TRUE(e.vault->Unlock(c.password));
    }
  }
}

TEST(VaultCreate, FilesAndSecrets) {
  Env e;
  EXPECT_EQ(e.vault->State(), VaultState::None);
  auto key = e.vault->Create(kPassword);
  ASSERT_TRUE(key) << key.error().text();
  // Create hands out the key, yet the state is Locked, because it tells what is on disk and not
  // whether someone holds the key.
  EXPECT_EQ(e.vault->State(), VaultState::Locked);
  EXPECT_EQ(e.vault->Remaining(), 3);
  EXPECT_EQ(e.fake->Value("hw_secret").size(), 32u);
  EXPECT_EQ(e.fake->Value("failed_count"), "0");
  EXPECT_EQ(readText(e.dir / "unlock_state.json"), "{\"failed\":0}");
  struct stat st {};
  ::stat(e.dir.c_str(), &st);
  // Only the owner may enter the directory or, below, read the vault file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((e.dir / "vault.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto j = base::parseJson(readText(e.dir / "vault.json"));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The comparison is ordered, so it pins the order in which the fields are written as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "salt", "wrapped", "params"}));
  EXPECT_EQ(base::base64Decode((*j)["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(base::base64Decode((*j)["wrapped"].get<std::string>())->size(), 72u);
  EXPECT_EQ((*j)["params"].dump(), "{\"Time\":1,\"MemoryKiB\":8192,\"Threads\":1}");
  // Base64 contains no spaces, so a space could only come from formatted JSON; the file must be
  // compact.
  EXPECT_EQ(readText(e.dir / "vault.json").find(' '), std::string::npos);

  // The device secret cannot be stored: creation fails and says why.
  Env other;
  other.fake->Fail(Op::Set, "hw_secret", Error::msg("refused"));
  EXPECT_EQ(other.vault->Create(kPassword).error().text(), "vault: store hw secret: refused");
}

TEST(VaultPasswords, ChangeKeepsTheKeyAndMovesToCurrentParameters) {
  Env e;
  e.createWithNeighbours();
  // A vault made under the light parameters opens with a vault configured for the normal ones...
  Vault normal(e.dir, e.fake, kParamsV1);
  // The costs come from vault.json and not from the constructor. Otherwise normal would derive
  // another key from the same password and fail here.
  auto key = normal.Unlock(kPassword);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(base::equalConstantTime(key->span(), e.key.span()));
  // ...and a password change stores the configured ones.
  ASSERT_FALSE(normal.ChangePassword(kPassword, "a new password"));
  auto j = base::parseJson(readText(e.dir / "vault.json"));
  EXPECT_EQ((*j)["params"].dump(), "{\"Time\":3,\"MemoryKiB\":65536,\"Threads\":4}");
  // This refused unlock counts as one failure. The successful one after it resets the count, which
  // is why Remaining() is back at 3 at the end.
  EXPECT_TRUE(e.vault->Unlock(kPassword).error().is(ErrWrongPassword));
  auto again = e.vault->Unlock("a new password");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(base::equalConstantTime(again->span(), e.key.span()));
  EXPECT_EQ(e.vault->Remaining(), 3);
}

TEST(VaultLifecycle, DestroyAndResidual) {
  Env e;
  EXPECT_FALSE(e.vault->ReadResidual());  // no file: the read error
  e.createWithNeighbours();
  ASSERT_FALSE(e.vault->Wipe());
  EXPECT_EQ(e.vault->State(), VaultState::Wiped);
  // The wipe removed both counts, and Remaining() without a count reports the full 3, whereas
  // Unlock on a wiped vault reports 0.
  EXPECT_EQ(e.vault->Remaining(), 3);
  EXPECT_EQ(readText(e.dir / "residual.json"),
            "{\"username\":\"alice\",\"device_id\":\"0123456789abcdef0123456789abcdef\",\"wiped\":true}");

  // Onboarding again over a wiped directory.
  auto key = e.vault->Create(kPassword);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(e.vault->State(), VaultState::Locked);

  ASSERT_FALSE(e.vault->Destroy());
  EXPECT_EQ(e.vault->State(), VaultState::None);
  // Destroy, unlike Wipe, takes the residual record too, so the state becomes None and not Wiped.
  // Both leave the proxy password alone.
  EXPECT_FALSE(fs::exists(e.dir / "residual.json"));
  EXPECT_EQ(e.fake->Value("proxy_password"), "proxy secret");
  EXPECT_TRUE(e.vault->Unlock(kPassword).error().is(ErrNotCreated));

  // A residual record with fields missing reads with defaults; one of the wrong shape does not read.
  writeText(e.dir / "residual.json", "{\"username\":\"bob\"}");
  auto r = e.vault->ReadResidual();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Username, "bob");
  EXPECT_FALSE(r->Wiped);
  writeText(e.dir / "residual.json", "{\"wiped\":\"yes\"}");
  // A field of the wrong type is an error and is not replaced by its default, so "yes" is not
  // quietly read as false. The state is then None, as for a directory without a record.
  EXPECT_FALSE(e.vault->ReadResidual());
  EXPECT_EQ(e.vault->State(), VaultState::None);
}

}  // namespace
}  // namespace quorl::vault
