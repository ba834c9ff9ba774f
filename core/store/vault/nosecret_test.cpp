// No key, password or secret reaches an error text or a log line. One table drives the failure rows of the
// vault, the store and the secret stores with known secret values, collects every error text and every
// line written to standard error or to SQLite's error log, and searches them for each secret in raw, hex and
// Base64 form.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "core/base/encoding.h"
#include "core/base/file.h"
#include "core/base/tempdir.h"
#include "core/platform/secret/fake.h"
#include "core/platform/secret/secret.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"

namespace quorl::vault {
namespace {

namespace fs = std::filesystem;
using Op = secret::FakeSecretStore::Op;

// SQLite's own error log, captured from the first use on.
std::vector<std::string>& sqliteLog() {
  // A function-local static is built on the first call, so a callback that fires during static
  // initialisation still finds a live vector.
  static std::vector<std::string> lines;
  return lines;
}
void onSqliteLog(void*, int code, const char* msg) {
  // The text is copied because SQLite owns the buffer behind msg. A null msg becomes an empty
  // string, since building a std::string from null is undefined.
  sqliteLog().push_back(std::to_string(code) + " " + (msg ? msg : ""));
}
// sqlite3_config has to run before SQLite initialises itself, so it is called from a
// namespace-scope initialiser, ahead of main and of the first open.
[[maybe_unused]] const int kLogInstalled = sqlite3_config(SQLITE_CONFIG_LOG, onSqliteLog, nullptr);

// Everything written to standard error while alive.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself rather than the stderr stream, so direct writes to the
  // descriptor are caught too. The flush first sends text already buffered to the original target,
  // which is kept in saved_ for finish().
  StderrCapture() {
    path_ = (fs::temp_directory_path() / ("quorl-stderr-" + std::to_string(::getpid()))).string();
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string finish() {
    // Buffered text has to reach the file before descriptor 2 is switched back, or it would be
    // missing from the result.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    auto text = base::readFile(path_);
    ::unlink(path_.c_str());
    return text ? *text : "";
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Every form in which a secret could leak into a text.
std::vector<std::string> forms(std::span<const uint8_t> secret) {
  std::string hex = base::hexEncode(secret);
  std::string upper = hex;
  // The cast to unsigned char matters: toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string b64 = base::base64Encode(secret);
  // Without padding too, and a prefix long enough to be unmistakable.
  std::string b64bare = b64.substr(0, b64.find('='));
  // The 16-character prefixes catch a truncated leak. For a 32-byte key, Base64 is 44 characters
  // with one '=', so 43 bare, and the first 16 cover 12 key bytes; 16 hex digits cover 8.
  return {std::string(base::textOf(secret)),
          hex,
          upper,
          b64,
          b64bare.substr(0, std::min<size_t>(b64bare.size(), 16)),
          hex.substr(0, 16)};
}

// The passwords are fixed; the two keys are random and get filled in once Create has run. The
// object outlives Env, so the final search can still read them.
struct Secrets {
  std::string password = "hunter2-correct-horse";
  std::string otherPassword = "tr0ub4dor&3-wrong";
  std::string newPassword = "n3w-passphrase-xyz";
  std::string proxyPassword = "proxy-pw-5e1f";
  SecretBytes dbKey;
  SecretBytes deviceSecret;
};

// Members initialise in declaration order, so tmp has to precede dir. The test keeps its own
// handle on the fake store that the vault uses, which lets a row inject a fault between calls.
struct Env {
  base::TempDir tmp{"quorl-leak", fs::temp_directory_path()};
  fs::path dir = tmp.path();
  std::shared_ptr<secret::FakeSecretStore> fake = std::make_shared<secret::FakeSecretStore>();
  std::unique_ptr<Vault> vault;

  Env() { vault = std::make_unique<Vault>(dir, fake, kParamsTest); }
};

TEST(NoSecretInErrors, FailureRows) {
  Secrets s;
  std::vector<std::string> texts;
  // An Error without a failure tests false and adds nothing, so texts holds only real failure
  // messages.
  auto record = [&](const Error& e) {
    if (e) texts.push_back(e.text());
  };

  StderrCapture capture;
  {
    Env e;
    auto key = e.vault->Create(s.password);
    ASSERT_TRUE(key) << key.error().text();
    s.dbKey = std::move(*key);
    // Create returns only the database key; the device secret went to the secret store and is read
    // back from there.
    s.deviceSecret = SecretBytes::fromString(e.fake->Value("hw_secret"));
    e.fake->Put("proxy_password", s.proxyPassword);

    // The store under the real key, holding secrets of its own.
    {
      // This leaves a real encrypted database for the wrong-key rows to fail on, and the scope
      // closes it before they reopen the path.
      auto st = store::Store::open(e.vault->DBPath(), s.dbKey.span());
      ASSERT_TRUE(st) << st.error().text();
      record(st->tx(base::Context::background(), [&](store::Tx& tx) -> Error {
        if (Error err = tx.putKV("self", base::bytesOf(s.password))) return err;
        store::OPK k;
        k.id = 1;
        k.priv = s.deviceSecret.clone();
        k.pub = base::Bytes(32, 1);
        std::vector<store::OPK> keys;
        keys.push_back(std::move(k));
        if (Error err = tx.putOPKs(keys)) return err;
        return tx.putOPKs(keys);  // a duplicate: a constraint error
      }));
    }

    // Order matters, because the rows share one vault. The first two each count a failure, leaving
    // 2 of 3; the rows after them return before counting or roll the count back, so the vault
    // survives until the last row.
    const std::vector<std::pair<std::string, std::function<Error()>>> rows = {
        {"wrong password", [&] { return e.vault->Unlock(s.otherPassword).error(); }},
        {"wrong old password", [&] { return e.vault->ChangePassword(s.otherPassword, s.newPassword); }},
        {"short new password", [&] { return e.vault->ChangePassword(s.password, "short"); }},
        {"create over a vault", [&] { return e.vault->Create(s.password).error(); }},
        {"device secret unreadable",
         [&] {
           // This error is not ErrSecretNotFound, so Unlock reports unavailable storage and rolls
           // the count back instead of treating the attempt as a wrong password.
           e.fake->Fail(Op::Get, "hw_secret", Error::msg("keyring locked"));
           Error err = e.vault->Unlock(s.password).error();
           e.fake->ClearFaults();
           return err;
         }},
        {"count not storable",
         [&] {
           e.fake->Fail(Op::Set, "failed_count", Error::msg("refused"));
           Error err = e.vault->Unlock(s.password).error();
           e.fake->ClearFaults();
           return err;
         }},
        {"store under a wrong key",
         [&] {
           SecretBytes wrong = s.dbKey.clone();
           // Flipping every bit of one byte guarantees a different key of the same length, for
           // example 0x3c becomes 0xc3.
           wrong[0] ^= 0xff;
           return store::Store::open(e.vault->DBPath(), wrong.span()).error();
         }},
        {"store key of the wrong length",
         [&] {
           SecretBytes longer = s.dbKey.clone();
           longer.append(s.deviceSecret.span());
           return store::Store::open(e.vault->DBPath(), longer.span()).error();
         }},
        {"store in a missing directory",
         [&] { return store::Store::open(e.dir / "missing-dir" / "db.sqlite", s.dbKey.span()).error(); }},
        {"file store cannot write",
         [&] {
           fs::create_directories(e.dir / "fs" / "hw_secret.tmp" / "x");
           secret::FileSecretStore files(e.dir / "fs");
           return files.Set("hw_secret", s.deviceSecret.span());
         }},
        {"damaged vault file",
         [&] {
           auto text = *base::readFile(e.dir / "vault.json");
           // The temporary stream closes at the end of the statement, so the truncated file is on
           // disk before Unlock reads it. Parsing fails before the attempt is counted, and the
           // full text is put back for later rows.
           std::ofstream(e.dir / "vault.json") << text.substr(0, text.size() / 2);
           Error err = e.vault->Unlock(s.password).error();
           std::ofstream(e.dir / "vault.json") << text;
           return err;
         }},
        {"wipe refused",
         [&] {
           // A wipe deletes this item first, so the refusal stops it before any file is removed.
           e.fake->Fail(Op::Delete, "hw_secret", Error::msg("refused"));
           Error err = e.vault->Wipe();
           e.fake->ClearFaults();
           return err;
         }},
        {"second and third wrong password",
         [&] {
           // With two failures already counted, this unlock reaches the limit and wipes. The next
           // one finds no vault.json and gets ErrWiped from the residual record.
           record(e.vault->Unlock(s.otherPassword).error());
           return e.vault->Unlock(s.otherPassword).error();
         }},
    };
    for (const auto& [name, run] : rows) {
      Error err = run();
      EXPECT_TRUE(err) << name << ": expected a failure";
      record(err);
    }
  }
  std::string stderrText = capture.finish();
  for (const auto& line : sqliteLog()) texts.push_back(line);
  if (!stderrText.empty()) texts.push_back(stderrText);
  // Guards against passing by searching nothing: 13 rows, the duplicate insert and the extra
  // unlock above give 15 texts even without log lines.
  ASSERT_GE(texts.size(), 14u);

  const std::pair<std::string, std::span<const uint8_t>> secrets[] = {
      {"password", base::bytesOf(s.password)},
      {"other password", base::bytesOf(s.otherPassword)},
      {"new password", base::bytesOf(s.newPassword)},
      {"proxy password", base::bytesOf(s.proxyPassword)},
      {"database key", s.dbKey.span()},
      {"device secret", s.deviceSecret.span()},
  };
  for (const auto& text : texts) {
    for (const auto& [what, bytes] : secrets) {
      for (const auto& form : forms(bytes)) {
        // An empty form would be found at position 0, so a secret that was never filled in fails
        // here rather than passing unnoticed.
        EXPECT_EQ(text.find(form), std::string::npos) << what << " leaked into: " << text;
      }
    }
  }
}

}  // namespace
}  // namespace quorl::vault
