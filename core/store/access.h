#pragma once
// The store's internals, for its own source files and its test library; not part of the store's interface.

#include <filesystem>
#include <optional>

#include "core/store/store.h"

namespace quorl::store {

struct StoreAccess {
  // key absent: the same file and schema without encryption, which only the test library offers.
  static Result<Store> open(const std::filesystem::path& path, std::optional<ByteView> key,
                            OpenMode mode = OpenMode::CreateIfMissing, const IndexProgress& progress = {});
};

struct TxAccess {
  static sqlite3* db(Tx& tx) { return tx.db_; }
  static const base::Context* ctx(Tx& tx) { return tx.ctx_; }

  // The two ways of Tx::searchMessages, for a search text already folded: reading every message, or the
  // search index (three or more characters).
  static Result<std::vector<Message>> searchByScan(sqlite3* db, const base::Context* ctx, std::string_view convId,
                                                   std::string_view folded, int64_t limit);
  static Result<std::vector<Message>> searchByIndex(sqlite3* db, const base::Context* ctx, std::string_view convId,
                                                    std::string_view folded, int64_t limit);
};

}  // namespace quorl::store
