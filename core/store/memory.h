#pragma once
// SQLite's own memory is overwritten with zeros whenever SQLite frees it: its page cache holds decrypted pages,
// and its statements, sorters and journals in memory hold rows, so a freed chunk would otherwise keep message
// texts and attachment bytes readable until the process reuses it, long after the account was locked.
//
// The wiping allocator is installed when the store's code is loaded, before SQLite initialises (SQLCipher then
// wraps it as it wraps any allocator); Store::open refuses to run without it.
//
//   if (!store::freedMemoryWiped()) return ErrMemoryNotWiped;  // as Store::open does

namespace quorl::store {

// Whether SQLite's frees go through the wiping allocator in this process.
bool freedMemoryWiped();

}  // namespace quorl::store
