/*
 * Forwards to StoreAccess and TxAccess, so the transaction helpers act on the caller's own
 * connection, inside its open transaction.
 */
#include "core/store/testing.h"

#include <sqlite3.h>

#include "core/store/access.h"
#include "core/store/fold.h"
#include "core/store/sql.h"

namespace quorl::store::testing {

Result<Store> openUnencrypted(const std::filesystem::path& path) { return StoreAccess::open(path, std::nullopt); }

sqlite3* connection(Tx& tx) { return TxAccess::db(tx); }

Error exec(Tx& tx, std::string_view sql) { return sql::exec(TxAccess::db(tx), sql); }

Result<std::vector<Message>> searchBy(SearchWay way, Tx& tx, std::string_view convId, std::string_view text,
                                      int64_t limit) {
  // Both ways receive the same folded text, so their results can be compared.
  auto folded = foldForSearch(text);
  if (!folded) return folded.error();
  return way == SearchWay::Scan ? TxAccess::searchByScan(TxAccess::db(tx), TxAccess::ctx(tx), convId, *folded, limit)
                                : TxAccess::searchByIndex(TxAccess::db(tx), TxAccess::ctx(tx), convId, *folded, limit);
}

void countCommits(Tx& tx, int& n) {
  // SQLite keeps one commit hook per connection, so a second call replaces the first and its
  // counter stops.
  sqlite3_commit_hook(
      connection(tx),
      [](void* count) {
        ++*static_cast<int*>(count);
        // Zero lets the commit proceed; nonzero would turn it into a rollback.
        return 0;
      },
      &n);
}

}  // namespace quorl::store::testing
