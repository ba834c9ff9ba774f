#include "core/store/memory.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>

#include "core/base/secret.h"

namespace quorl::store {

namespace {

// SQLite's default allocator, which does the allocating; this one only wipes what goes back to it.
sqlite3_mem_methods underlying{};

void* wipingMalloc(int n) { return underlying.xMalloc(n); }

void wipingFree(void* p) {
  if (!p) return;
  base::secureZero(p, static_cast<size_t>(underlying.xSize(p)));
  underlying.xFree(p);
}

// Always a new chunk: a reallocation in place could hand back the old chunk's tail unwiped, and a move would
// free the old chunk whole.
void* wipingRealloc(void* p, int n) {
  if (!p) return underlying.xMalloc(n);
  void* fresh = underlying.xMalloc(n);
  if (!fresh) return nullptr;
  memcpy(fresh, p, static_cast<size_t>(std::min(underlying.xSize(p), n)));
  wipingFree(p);
  return fresh;
}

int wipingSize(void* p) { return underlying.xSize(p); }
int wipingRoundup(int n) { return underlying.xRoundup(n); }
int wipingInit(void* appData) { return underlying.xInit(appData); }
void wipingShutdown(void* appData) { underlying.xShutdown(appData); }

bool install() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &underlying) != SQLITE_OK || !underlying.xMalloc) return false;
  static const sqlite3_mem_methods wiping = {wipingMalloc, wipingFree,     wipingRealloc, wipingSize,
                                             wipingRoundup, wipingInit, wipingShutdown, underlying.pAppData};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping) == SQLITE_OK;
}

// Before main, so before anything in the process can have initialised SQLite.
const bool installed = install();

}  // namespace

bool freedMemoryWiped() { return installed; }

}  // namespace quorl::store
