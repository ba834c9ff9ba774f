#pragma once
// Test and benchmark access to the store. Not for account data.

#include <filesystem>
#include <string_view>

#include "core/store/store.h"

namespace quorl::store::testing {

// The same schema and settings in a file without encryption, on the same SQLite build: for benchmarks that
// show the cost of encryption as a ratio, and for tests that check an encrypted file is unreadable without
// its key.
Result<Store> openUnencrypted(const std::filesystem::path& path);

// The connection under a transaction, for tests that inspect the schema or force a failure.
sqlite3* connection(Tx& tx);

// Runs one or more statements that return no rows on the transaction's connection.
Error exec(Tx& tx, std::string_view sql);

// Counts every commit of the transaction's connection from now on into `n`, which must outlive the store.
void countCommits(Tx& tx, int& n);

// Tx::searchMessages by one way only, whatever the text's length: reading every message, or the search index.
enum class SearchWay { Scan, Index };
Result<std::vector<Message>> searchBy(SearchWay way, Tx& tx, std::string_view convId, std::string_view text,
                                      int64_t limit);

}  // namespace quorl::store::testing
