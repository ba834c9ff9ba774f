#include "core/store/testing.h"

#include "core/store/access.h"

namespace quorl::store::testing {

Result<Store> openUnencrypted(const std::filesystem::path& path) { return StoreAccess::open(path, std::nullopt); }

sqlite3* connection(Tx& tx) { return TxAccess::db(tx); }

}  // namespace quorl::store::testing
