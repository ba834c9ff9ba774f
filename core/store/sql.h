#pragma once
// Thin statement wrapper over the SQLite C interface, used only inside the store. Values are bound without a
// copy (the bound buffers outlive the statement), so key material is not duplicated into SQLite's heap.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::store::sql {

using base::Bytes;
using base::Error;
using base::Result;
using base::SecretBytes;

// The connection's current error as an error value ("UNIQUE constraint failed: opks.opk_id").
Error dbError(sqlite3* db);
Error dbError(sqlite3* db, int rc);

// `v` as SQLite's signed integer; above INT64_MAX it is an ErrInvalidArgument error.
Error checkedU64(uint64_t v, int64_t& out);

// Runs one or more statements that return no rows.
Error exec(sqlite3* db, std::string_view sql);
// Runs one statement that returns no rows, compiled once per connection (BEGIN, COMMIT and the like).
Error run(sqlite3* db, const base::Context* ctx, std::string_view sql);

// The compiled statements of one connection, each SQL text compiled once and kept for the next use: the hot
// paths (a received text, a sent one, a message list) run the same few statements over and over, and
// compiling one costs about as much as running it. A statement in use is taken out, so two open at once never
// share one; it comes back reset and with its bindings cleared, so no bound buffer is referenced after its
// Stmt is gone. Used only under the connection's transaction lock, like the connection itself.
class StmtCache {
 public:
  StmtCache() = default;
  ~StmtCache() { clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // Makes the cache the one of `db`, which Stmt finds through the connection; detach before db closes.
  void attach(sqlite3* db);
  void detach();
  static StmtCache* of(sqlite3* db);

  // A compiled statement of exactly this text, or null when none is idle.
  sqlite3_stmt* take(std::string_view sql);
  // Takes back a statement of this text that is done with (reset, bindings cleared); finalises it when one is
  // kept already.
  void give(std::string sql, sqlite3_stmt* stmt);
  // Finalises every idle statement.
  void clear();

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

class Stmt {
 public:
  // `ctx` (may be null) is checked before every step: once it has ended, the step fails with its error.
  Stmt(sqlite3* db, const base::Context* ctx) : db_(db), ctx_(ctx) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Error prepare(std::string_view sql);

  // Binding: 1-based, in order of call unless an index is given.
  Stmt& bind(int64_t v);
  Stmt& bind(std::string_view v);
  Stmt& bind(const char* v) { return bind(std::string_view(v)); }
  Stmt& bind(const std::string& v) { return bind(std::string_view(v)); }
  // Bound values are not copied: a temporary would be gone before the statement runs.
  Stmt& bind(std::string&&) = delete;
  // A present byte string, possibly empty (bound as an empty BLOB, never as NULL).
  Stmt& bindBlob(std::span<const uint8_t> v);
  Stmt& bindBlob(const Bytes& v) { return bindBlob(std::span<const uint8_t>(v)); }
  // NULL when absent.
  Stmt& bindBlob(const std::optional<Bytes>& v);
  // A bind error (such as an out-of-range value) is reported by the next step().
  Stmt& fail(Error err);

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end; for statements that return no rows.
  Error run();
  // Rows changed by the last completed statement on the connection.
  int64_t changes() const;

  int64_t colInt(int i) const;
  std::string colText(int i) const;
  Bytes colBlob(int i) const;
  SecretBytes colSecret(int i) const;
  // Absent when the column is NULL.
  std::optional<Bytes> colOptBlob(int i) const;

 private:
  Stmt& checkBind(int rc);

  sqlite3* db_;
  const base::Context* ctx_;
  sqlite3_stmt* stmt_ = nullptr;
  StmtCache* cache_ = nullptr;  // where stmt_ goes back to, under the text it was asked for by
  std::string sql_;
  int next_ = 1;
  Error bindErr_;
};

}  // namespace quorl::store::sql
