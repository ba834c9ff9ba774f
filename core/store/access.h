#pragma once
// The store's internals, for its own source files and its test library; not part of the store's interface.

#include <filesystem>
#include <optional>

#include "core/store/store.h"

namespace quorl::store {

struct StoreAccess {
  // key absent: the same file and schema without encryption, which only the test library offers.
  static Result<Store> open(const std::filesystem::path& path, std::optional<ByteView> key,
                            OpenMode mode = OpenMode::CreateIfMissing);
};

struct TxAccess {
  static sqlite3* db(Tx& tx) { return tx.db_; }
};

}  // namespace quorl::store
