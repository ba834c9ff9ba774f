#include "core/store/testing.h"

#include "core/store/access.h"
#include "core/store/fold.h"

namespace quorl::store::testing {

Result<Store> openUnencrypted(const std::filesystem::path& path) { return StoreAccess::open(path, std::nullopt); }

sqlite3* connection(Tx& tx) { return TxAccess::db(tx); }

Result<std::vector<Message>> searchBy(SearchWay way, Tx& tx, std::string_view convId, std::string_view text,
                                      int64_t limit) {
  auto folded = foldForSearch(text);
  if (!folded) return folded.error();
  return way == SearchWay::Scan ? TxAccess::searchByScan(TxAccess::db(tx), TxAccess::ctx(tx), convId, *folded, limit)
                                : TxAccess::searchByIndex(TxAccess::db(tx), TxAccess::ctx(tx), convId, *folded, limit);
}

}  // namespace quorl::store::testing
