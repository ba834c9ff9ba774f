/*
 * Wraps SQLite statements so that repeated SQL is compiled once per connection. A Stmt takes its
 * compiled statement from the cache attached to the connection, or compiles one, then fills the
 * parameters from left to right, steps, and copies columns out. Bind errors are held until the
 * first step, so calls can be chained unchecked. The destructor hands the statement back, so a
 * Stmt must end before the cache is detached, and bound buffers must live as long as the Stmt.
 */
#include "core/store/sql.h"

#include <limits>

namespace quorl::store::sql {

namespace {
// SQLite reads a null pointer as NULL, so empty texts and blobs need a non-null address.
const char kEmpty[1] = {0};
}  // namespace

Error dbError(sqlite3* db) { return Error::msg(sqlite3_errmsg(db)); }

// With a null `db` the text comes from the code alone, which Store::close relies on once the
// handle is gone.
Error dbError(sqlite3* db, int rc) {
  // After a failed open or a finished statement the connection's message may be stale; the code is not.
  if (db && sqlite3_extended_errcode(db) == rc) return dbError(db);
  return Error::msg(sqlite3_errstr(rc));
}

Error checkedU64(uint64_t v, int64_t& out) {
  // 2^63 - 1 passes; 2^63 is refused, as the cast would turn it negative. On refusal `out` is left
  // untouched.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::errorf("%w: value %d out of range", Error(base::ErrInvalidArgument), v);
  }
  out = static_cast<int64_t>(v);
  return Error();
}

Error exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view need not have.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error err = Error::msg(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

Error run(sqlite3* db, const base::Context* ctx, std::string_view sql) {
  Stmt s(db, ctx);
  if (Error e = s.prepare(sql)) return e;
  return s.run();
}

namespace {
constexpr char kCacheName[] = "quorl.stmts";
// Far above the number of distinct statements the store runs; a bound all the same.
constexpr size_t kMaxCached = 512;
}  // namespace

void StmtCache::attach(sqlite3* db) {
  db_ = db;
  // The null destructor leaves ownership with the cache's holder: SQLite keeps a bare pointer,
  // which detach must remove before the cache goes.
  sqlite3_set_clientdata(db, kCacheName, this, nullptr);
}

// Harmless when repeated: Store::close detaches, and the Impl destructor does so again.
void StmtCache::detach() {
  clear();
  if (db_) sqlite3_set_clientdata(db_, kCacheName, nullptr, nullptr);
  db_ = nullptr;
}

StmtCache* StmtCache::of(sqlite3* db) { return static_cast<StmtCache*>(sqlite3_get_clientdata(db, kCacheName)); }

sqlite3_stmt* StmtCache::take(std::string_view sql) {
  auto it = idle_.find(std::string(sql));
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* s = it->second;
  idle_.erase(it);
  return s;
}

void StmtCache::give(std::string sql, sqlite3_stmt* stmt) {
  // The result is ignored because reset only repeats the error of the last step, which step() has
  // already returned.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // At 512 idle statements the newcomer is finalised and nothing kept is evicted.
  if (idle_.size() >= kMaxCached || !idle_.emplace(std::move(sql), stmt).second) sqlite3_finalize(stmt);
}

void StmtCache::clear() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (cache_) {
    cache_->give(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Call once per Stmt: neither stmt_ nor next_ is reset here. Only the first statement in `sql` is
// compiled; scripts go through exec.
Error Stmt::prepare(std::string_view sql) {
  cache_ = StmtCache::of(db_);
  if (cache_) {
    sql_ = sql;
    stmt_ = cache_->take(sql);
    if (stmt_) return Error();
  }
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache_ ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) return dbError(db_, rc);
  return Error();
}

Stmt& Stmt::checkBind(int rc) {
  if (rc != SQLITE_OK && !bindErr_) bindErr_ = dbError(db_, rc);
  // Advances even on failure, so later values keep their own positions: in
  // bind(5).fail(e).bind("x"), "x" is still parameter 3.
  ++next_;
  return *this;
}

Stmt& Stmt::bind(int64_t v) { return checkBind(sqlite3_bind_int64(stmt_, next_, v)); }

Stmt& Stmt::bind(std::string_view v) {
  const char* p = v.data() ? v.data() : kEmpty;
  return checkBind(sqlite3_bind_text64(stmt_, next_, p, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Stmt& Stmt::bindBlob(std::span<const uint8_t> v) {
  if (v.empty()) return checkBind(sqlite3_bind_zeroblob(stmt_, next_, 0));
  return checkBind(sqlite3_bind_blob64(stmt_, next_, v.data(), v.size(), SQLITE_STATIC));
}

Stmt& Stmt::bindBlob(const std::optional<Bytes>& v) {
  if (!v) return checkBind(sqlite3_bind_null(stmt_, next_));
  return bindBlob(std::span<const uint8_t>(*v));
}

Stmt& Stmt::fail(Error err) {
  if (!bindErr_) bindErr_ = std::move(err);
  ++next_;
  return *this;
}

Result<bool> Stmt::step() {
  // Checked first, so a statement with a failed bind never runs.
  if (bindErr_) return bindErr_;
  if (ctx_ && ctx_->done()) return ctx_->err();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt comes from the transaction's context ending: report that rather than SQLite's text.
  if (rc == SQLITE_INTERRUPT && ctx_ && ctx_->done()) return ctx_->err();
  return dbError(db_, rc);
}

Error Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return Error();
  }
}

int64_t Stmt::changes() const { return sqlite3_changes64(db_); }

int64_t Stmt::colInt(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Stmt::colText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  // Asked after the text call, so that it counts the UTF-8 bytes of the converted value; zeros
  // inside the text are kept.
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Bytes Stmt::colBlob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return Bytes();
  return Bytes(p, p + n);
}

SecretBytes Stmt::colSecret(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return SecretBytes();
  return SecretBytes(std::span<const uint8_t>(p, static_cast<size_t>(n)));
}

std::optional<Bytes> Stmt::colOptBlob(int i) const {
  // Tested first because colBlob returns empty bytes for both NULL and a zero-length blob.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  return colBlob(i);
}

}  // namespace quorl::store::sql
