#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/base/sync.h"
#include "core/store/fold.h"
#include "core/store/memory.h"
#include "core/store/schema.h"
#include "core/store/sql.h"
#include "core/store/access.h"

namespace quorl::store {

namespace {

using base::errorf;

constexpr size_t kKeySize = 32;
constexpr int kPageSize = 4096;
constexpr std::string_view kProvider = "libtomcrypt";

// Run one by one after the key: the first statements that read the file, so a wrong key shows up here.
// The page cache holds decrypted pages: at SQLite's default of 2 MB every search and list decrypted the same
// pages again. A search in one conversation reads a page per message wherever the conversation's messages lie
// among the others' (10,000 messages: about 40 MB of pages), and the cache is least-recently-used, so one
// smaller than that keeps nothing across searches: 64 MiB (a negative size is in KiB). Pages are cached only
// once read, so a small account uses little of it. A connection setting, not stored in the file.
constexpr std::string_view kOpenPragmas[] = {
    "PRAGMA secure_delete=ON",  "PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL",
    "PRAGMA temp_store=MEMORY", "PRAGMA busy_timeout=5000",   "PRAGMA cache_size=-65536",
};

// The single connection is the store's lock. Waitable so that a waiter can also watch its context.
class ConnLock : public base::Waitable {
 public:
  bool tryAcquire() {
    std::lock_guard lk(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    wakeWatchers();
  }
  bool ready() const override {
    std::lock_guard lk(mu_);
    return !busy_;
  }

 private:
  mutable std::mutex mu_;
  bool busy_ = false;
};

Result<std::string> queryText(sqlite3* db, std::string_view q) {
  sql::Stmt s(db, nullptr);
  if (Error e = s.prepare(q)) return e;
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return std::string();
  return s.colText(0);
}

Result<int64_t> queryInt(sqlite3* db, std::string_view q) {
  sql::Stmt s(db, nullptr);
  if (Error e = s.prepare(q)) return e;
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return int64_t{0};
  return s.colInt(0);
}

// Refuses anything but SQLCipher 4 with libtomcrypt: with another provider, or with plain SQLite, the file
// would not be encrypted the way every other device of this build expects.
Error checkCipher(sqlite3* db) {
  auto version = queryText(db, "PRAGMA cipher_version");
  if (!version) return errorf("%w: cipher_version: %w", Error(ErrCipher), version.error());
  if (version->empty() || (*version)[0] != '4') return errorf("%w: version %q", Error(ErrCipher), *version);
  auto provider = queryText(db, "PRAGMA cipher_provider");
  if (!provider) return errorf("%w: cipher_provider: %w", Error(ErrCipher), provider.error());
  if (*provider != kProvider) return errorf("%w: provider %q", Error(ErrCipher), *provider);
  return Error();
}

// Applies the raw key: the text x'<64 hex digits>' makes SQLCipher use the bytes as the key itself, with no
// derivation from a passphrase.
Error applyKey(sqlite3* db, ByteView key) {
  static constexpr char kHex[] = "0123456789abcdef";
  SecretBytes text(3 + 2 * key.size());
  text[0] = 'x';
  text[1] = '\'';
  for (size_t i = 0; i < key.size(); ++i) {
    text[2 + 2 * i] = static_cast<uint8_t>(kHex[key[i] >> 4]);
    text[3 + 2 * i] = static_cast<uint8_t>(kHex[key[i] & 0xf]);
  }
  text[text.size() - 1] = '\'';
  int rc = sqlite3_key_v2(db, "main", text.data(), static_cast<int>(text.size()));
  if (rc != SQLITE_OK) return errorf("store: key: %w", sql::dbError(db, rc));
  return Error();
}

// Indexes the messages stored before the search index existed, a batch at a time by rowid. Rowids are
// assigned from 1 up, so the first batch starts after 0.
Error indexStoredMessages(sqlite3* db, const IndexProgress& progress) {
  auto counted = queryInt(db, "SELECT COUNT(*) FROM messages");
  if (!counted) return counted.error();
  const auto total = static_cast<uint64_t>(*counted);
  const uint64_t batch = std::max<uint64_t>(progress.batch, 1);
  int64_t limit = 0;
  if (Error e = sql::checkedU64(batch, limit)) return e;
  const bool reporting = progress.report && total > batch;
  uint64_t done = 0;
  for (int64_t after = 0;;) {
    sql::Stmt end(db, nullptr);
    if (Error e = end.prepare(schema::kIndexBatchEnd)) return e;
    end.bind(after).bind(limit);
    auto row = end.step();
    if (!row) return row.error();
    const int64_t n = *row ? end.colInt(1) : 0;
    if (n == 0) return Error();
    const int64_t last = end.colInt(0);

    sql::Stmt index(db, nullptr);
    if (Error e = index.prepare(schema::kIndexBatch)) return e;
    if (Error e = index.bind(after).bind(last).run()) return e;
    after = last;
    done += static_cast<uint64_t>(n);
    if (reporting) progress.report(done, total);
  }
}

static_assert(schema::kMigrations.size() == kSchemaVersion, "each migration brings the version one further");

Error migrate(sqlite3* db, const IndexProgress& progress) {
  auto v = queryInt(db, "PRAGMA user_version");
  if (!v) return v.error();
  // A failed rollback is not reported: the failure that led to it is the one the caller needs.
  for (int64_t n = *v; n < kSchemaVersion; ++n) {
    if (Error e = sql::exec(db, "BEGIN")) return e;
    Error e = sql::exec(db, schema::kMigrations[static_cast<size_t>(n)]);
    if (!e && n + 1 == schema::kSearchIndexVersion) e = indexStoredMessages(db, progress);
    if (e) {
      (void)sql::exec(db, "ROLLBACK");
      return errorf("to v%d: %w", n + 1, e);
    }
    if (Error e = sql::exec(db, base::sprintf("PRAGMA user_version=%d", n + 1))) {
      (void)sql::exec(db, "ROLLBACK");
      return e;
    }
    if (Error e = sql::exec(db, "COMMIT")) {
      if (!sqlite3_get_autocommit(db)) (void)sql::exec(db, "ROLLBACK");
      return e;
    }
  }
  return Error();
}

using Closer = std::unique_ptr<sqlite3, base::Deleter<sqlite3_close_v2>>;

}  // namespace

struct Store::Impl {
  sqlite3* db = nullptr;
  ConnLock lock;
  sql::StmtCache stmts;

  ~Impl() {
    stmts.detach();
    if (db) sqlite3_close_v2(db);
  }
};

Result<Store> StoreAccess::open(const std::filesystem::path& path, std::optional<ByteView> key, OpenMode mode,
                                const IndexProgress& progress) {
  if (key && key->size() != kKeySize) return ErrKeySize;
  if (!freedMemoryWiped()) return ErrMemoryNotWiped;

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (mode == OpenMode::CreateIfMissing) {
    flags |= SQLITE_OPEN_CREATE;
    // SQLite would create the file with the process's default mode; the database, and the journals that take
    // its mode, are readable by their owner only. A failure here is left for the open below to report.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  } else if (std::error_code ec; !std::filesystem::exists(path, ec) && !ec) {
    return errorf("%w: no %s", Error(ErrLocalDataMissing), path.filename().string());
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Closer db(raw);
  if (rc != SQLITE_OK) return errorf("store: open: %w", sql::dbError(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (Error e = registerSearchFold(raw)) return e;

  if (key) {
    if (Error e = applyKey(raw, *key)) return e;
    if (Error e = checkCipher(raw)) return e;
    if (Error e = sql::exec(raw, base::sprintf("PRAGMA cipher_page_size = %d;", kPageSize))) {
      return errorf("store: cipher_page_size: %w", e);
    }
  }
  for (std::string_view p : kOpenPragmas) {
    if (Error e = sql::exec(raw, p)) return errorf("store: %s (wrong key?): %w", p, e);
  }
  if (Error e = sql::exec(raw, schema::kBase)) return errorf("store: schema: %w", e);
  if (Error e = migrate(raw, progress)) return errorf("store: migrate: %w", e);

  auto impl = std::make_unique<Store::Impl>();
  impl->db = db.release();
  impl->stmts.attach(impl->db);
  return Store(std::move(impl));
}

Result<Store> Store::open(const std::filesystem::path& path, ByteView key, OpenMode mode,
                          const IndexProgress& progress) {
  return StoreAccess::open(path, key, mode, progress);
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Error Store::tx(const base::Context& ctx, const std::function<Error(Tx&)>& fn) {
  if (!impl_) return ErrClosed;
  ConnLock& lock = impl_->lock;
  while (!lock.tryAcquire()) {
    if (ctx.done()) return ctx.err();
    base::waitAny({&lock, &ctx.doneSignal()});
  }
  auto release = base::ScopeExit([&] { lock.release(); });

  sqlite3* db = impl_->db;
  if (!db) return ErrClosed;
  if (ctx.done()) return ctx.err();
  if (Error e = sql::run(db, nullptr, "BEGIN")) return e;

  // Rolls back whenever the transaction is left without a commit, including by an exception from fn.
  auto rollback = base::ScopeExit([db] {
    // Nothing to report to: the transaction already failed or threw.
    if (!sqlite3_get_autocommit(db)) (void)sql::run(db, nullptr, "ROLLBACK");
  });

  Error err;
  {
    // A context that ends mid-transaction interrupts the statement under way; later ones check it first.
    auto reg = ctx.onDone([db] { sqlite3_interrupt(db); });
    Tx tx(db, &ctx);
    err = fn(tx);
  }
  if (err) return err;
  if (ctx.done()) return ctx.err();

  rollback.dismiss();
  if (Error e = sql::run(db, nullptr, "COMMIT")) {
    // A commit that fails can leave the transaction open, and with it the only connection: end it so that
    // the store stays usable. Nothing of the transaction is kept.
    if (!sqlite3_get_autocommit(db)) (void)sql::run(db, nullptr, "ROLLBACK");  // the commit's error is the one reported
    return e;
  }
  return Error();
}

Error Tx::part(const std::function<Error()>& fn) {
  if (Error e = sql::run(db_, ctx_, "SAVEPOINT part")) return e;
  Error err = fn();
  if (err) {
    // Undoing the part fails only when the transaction as a whole is lost; its own statements then fail.
    (void)sql::run(db_, nullptr, "ROLLBACK TO part");
  }
  if (Error e = sql::run(db_, nullptr, "RELEASE part"); e && !err) return e;
  return err;
}

void Store::releaseMemory() {
  if (!impl_) return;
  ConnLock& lock = impl_->lock;
  while (!lock.tryAcquire()) base::waitAny({&lock});
  if (impl_->db) sqlite3_db_release_memory(impl_->db);
  lock.release();
}

Error Store::close() {
  if (!impl_) return Error();
  ConnLock& lock = impl_->lock;
  while (!lock.tryAcquire()) base::waitAny({&lock});
  impl_->stmts.detach();  // compiled statements would keep the connection from closing
  sqlite3* db = std::exchange(impl_->db, nullptr);
  lock.release();
  if (!db) return Error();
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return errorf("store: close: %w", sql::dbError(nullptr, rc));
  return Error();
}

}  // namespace quorl::store
