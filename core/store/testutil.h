#pragma once
// Helpers shared by the store's tests: a scratch directory and direct access to an encrypted file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/encoding.h"
#include "core/base/secret.h"
#include "core/base/tempdir.h"
#include "core/store/store.h"

namespace quorl::store::test {

using base::scratchRoot;

using base::TempDir;

inline base::SecretBytes testKey(uint8_t fill) {
  base::SecretBytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

// Opens the file with the raw key, bypassing the store (to build old versions or inspect the schema).
inline sqlite3* rawOpen(const std::filesystem::path& path, const base::SecretBytes& key) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string text = "x'" + base::hexEncode(key.span()) + "'";
  sqlite3_key_v2(db, "main", text.data(), static_cast<int>(text.size()));
  base::secureZero(text);
  return db;
}

inline int64_t queryInt(sqlite3* db, const std::string& q) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

inline std::string queryText(sqlite3* db, const std::string& q) {
  sqlite3_stmt* st = nullptr;
  std::string v;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    if (p) v = reinterpret_cast<const char*>(p);
  }
  sqlite3_finalize(st);
  return v;
}

// A store opened on a fresh file; inTx runs a body in one transaction and fails the test on an error.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::open(dir_ / "db.sqlite", testKey(9).span());
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::make_unique<Store>(std::move(*st));
  }

  template <class F>
  void inTx(F&& body) {
    Error err = store_->tx(base::Context::background(), [&](Tx& tx) -> Error {
      body(tx);
      return Error();
    });
    ASSERT_FALSE(err) << err.text();
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorl::store::test
