// The cost of encryption and of search: the same operations on the same schema and the same SQLite build,
// once in an encrypted file (ours) and once in a plain one (the reference), interleaved in the same run. Each
// case reports the median (p50) and the slowest (p99, of at least 7 runs) of both and, in its last column, the
// ratio of our median to the reference's.
//
// Temperatures, named for what stays cached between runs:
//   warm       the connection stays open: its page cache holds the decrypted pages of the earlier runs (one
//              untimed run comes first)
//   reopened   the connection is reopened before every run (its page cache empty); the operating system
//              still holds the file's pages, so nothing is read from the disk
//   dropped    as reopened, and the operating system's cached pages of the file are dropped before every run
//              (POSIX_FADV_DONTNEED on that file alone), so its pages are read from the disk again
//
//   Insert                      one message in its own transaction
//   ListNewest50/T              newest 50 of a conversation of 100,000
//   Search1M/T                  a search of 3+ characters across 1,000,000 messages, newest 100: through the
//                               search index; the reference is the same index queried by hand on the plain
//                               file (its newest 100 matches, every column of each)
//   Search1MCommon/T            the same for a word in about a third of the messages
//   Search1MShort/T             a search of 2 characters (too short for the index): every message read and
//                               folded, on both files
//   ReadAll1M/T                 every row of those 1,000,000 read once and nothing else done: the floor of any
//                               search that reads all of them (on the encrypted file, every page decrypted)
//   SearchConv10k/T             a search of 3+ characters in a conversation of 10,000 (spread among the
//                               1,000,000), answered by the index; the reference as for Search1M
//   SearchConv10kCommon/T       the same for a word in about a third of all messages: the index's newest
//                               matches lie mostly in other conversations, so the conversation is read; the
//                               reference reads the index's matches until it has 100 of the conversation
//   ListConversations/N/T       every conversation of N (each with its last message)
//   DeleteConversation10k       a conversation of 10,000 messages deleted among at most 50,000, reopened: so
//                               large a share that the index is rewritten without their trigrams rather than
//                               each message's taken out, and their pages overwritten
//   IndexSize1M                 the search index's share of the database of 1,000,000 messages, in MB
//                               (encrypted: pages of its tables; the file's pages in all beside it)
//   IndexRewrite1M              the index of the 1,000,000 messages rewritten as one segment ('optimize'), as a
//                               large delete does to drop the deleted messages' trigrams (one message added
//                               first, so that there is a second segment to merge)
//   IndexBuild1M                indexing the 1,000,000 messages at once, as the migration that brings the
//                               index does for the messages stored before it
//   FirstOpenOld1M/T            the first open of a database of 1,000,000 messages from before the search
//                               index (version 3), as the first unlock after the update runs it: the
//                               migrations, the indexing a batch at a time among them, on a fresh connection
//                               (reopened: the file's pages in the operating system's cache; dropped: not);
//                               the old file also holds the replay guard's two keys of each message, as a
//                               device that received them does, so the run includes the guard's one-time cut
//                               to its newest keys; index_s is when the last batch was indexed; one copy of
//                               the old file per run

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/tempdir.h"
#include "core/store/schema.h"
#include "core/store/sql.h"
#include "core/store/store.h"
#include "core/store/testing.h"

namespace quorl::store {
namespace {

using base::Context;
using Micros = std::chrono::duration<double, std::micro>;

// Conversations interleave in time as in real use: every 10th message is in "big" (100,000 in all), every
// 100th (shifted by one) in "mid" (10,000), the rest spread over 500 others.
constexpr int kAllMessages = 1'000'000;
constexpr int kBigEvery = 10;
constexpr int kMidEvery = 100;
constexpr int kOtherConversations = 500;
constexpr int kNeedleEvery = 20'000;
constexpr int kMessagesPerListedConversation = 20;

enum Mode { kEncrypted = 0, kPlain = 1 };
constexpr Mode kModes[] = {kEncrypted, kPlain};

// What is cached between runs (see the top of the file).
enum class Temperature : int64_t { Warm = 0, Reopened = 1, Dropped = 2 };
const std::vector<int64_t> kTemperatures = {0, 1, 2};

Temperature temperatureOf(int64_t arg) { return static_cast<Temperature>(arg); }

const char* temperatureName(Temperature t) {
  switch (t) {
    case Temperature::Warm:
      return "warm";
    case Temperature::Reopened:
      return "reopened (OS cache warm)";
    case Temperature::Dropped:
      return "dropped (OS cache dropped)";
  }
  return "";
}

// Asks the operating system to forget its cached pages of one file (written pages are flushed first, so
// that all of them can go).
void dropFileCache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The key of every encrypted database of the run.
base::SecretBytes benchKey() {
  base::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

// The databases of the run, all in one scratch directory. Every database is closed before the directory is
// removed (members go in reverse order), so nothing is left behind and nothing is removed while still open.
struct Scratch {
  // On a disk, not in memory (/dev/shm), so that dropping the operating system's cache of a file means
  // reading it from the disk again.
  base::TempDir dir{"quorl-bench", std::filesystem::temp_directory_path()};
  std::map<std::string, std::unique_ptr<Store>> open;

  std::filesystem::path path(Mode mode, const std::string& name) const {
    return dir.path() / (name + (mode == kEncrypted ? "-enc.sqlite" : "-plain.sqlite"));
  }

  // Closes and reopens the database: its page cache starts empty; with dropOSCache, the operating system's
  // too.
  Store& reopen(Mode mode, const std::string& name, bool dropOSCache = false) {
    auto& slot = open[path(mode, name).string()];
    slot.reset();
    if (dropOSCache) dropFileCache(path(mode, name));
    const base::SecretBytes key = benchKey();
    auto st =
        mode == kEncrypted ? Store::open(path(mode, name), key.span()) : testing::openUnencrypted(path(mode, name));
    if (!st) {
      std::fprintf(stderr, "open %s: %s\n", path(mode, name).c_str(), st.error().text().c_str());
      std::abort();
    }
    slot = std::make_unique<Store>(std::move(*st));
    return *slot;
  }

  Store& get(Mode mode, const std::string& name) {
    auto it = open.find(path(mode, name).string());
    return it != open.end() && it->second ? *it->second : reopen(mode, name);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void must(const Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::abort();
}

Message makeMessage(int i, const std::string& conv, std::mt19937& rng) {
  static const char* kWords[] = {"hello",   "meeting", "tomorrow", "photo",  "lunch", "call", "later", "thanks",
                                 "project", "weekend", "train",    "coffee", "great", "sure", "maybe", "tonight"};
  Message m;
  char id[40];
  std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", i);
  m.id = id;
  m.convId = conv;
  m.senderUser = conv;
  m.senderDevice = "0123456789abcdef0123456789abcdef";
  m.sentTs = 1'700'000'000'000 + i;
  int words = 3 + static_cast<int>(rng() % 12);
  for (int w = 0; w < words; ++w) {
    if (w) m.body += ' ';
    m.body += kWords[rng() % std::size(kWords)];
  }
  if (i % kNeedleEvery <= 1) m.body += " needle";  // 50 in "big", 50 in "mid", none elsewhere
  return m;
}

Error addConversation(Tx& tx, const std::string& id) {
  Conversation c;
  c.id = id;
  c.kind = ConvKind::Direct;
  c.title = id;
  return tx.upsertConversation(c);
}

// The 1,000,000 messages, built once per mode, identically.
void populateMessages(Store& st) {
  std::mt19937 rng(42);
  const int chunk = 100'000;
  for (int start = 0; start < kAllMessages; start += chunk) {
    must(st.tx(Context::background(),
               [&](Tx& tx) -> Error {
                 if (start == 0) {
                   if (Error e = addConversation(tx, "big")) return e;
                   if (Error e = addConversation(tx, "mid")) return e;
                   for (int u = 0; u < kOtherConversations; ++u) {
                     if (Error e = addConversation(tx, "user" + std::to_string(u))) return e;
                   }
                 }
                 for (int i = start; i < start + chunk; ++i) {
                   std::string conv = i % kBigEvery == 0   ? "big"
                                      : i % kMidEvery == 1 ? "mid"
                                                           : "user" + std::to_string(i % kOtherConversations);
                   auto ok = tx.insertMessage(makeMessage(i, conv, rng));
                   if (!ok) return ok.error();
                 }
                 return Error();
               }),
         "populate");
  }
}

// `conversations` conversations named prefix0, prefix1, ... of `each` messages, the messages interleaved in
// time across conversations as they arrive in real use; the seed fixes their texts.
void populateInterleaved(Store& st, const std::string& prefix, int conversations, int each, unsigned seed) {
  std::mt19937 rng(seed);
  must(st.tx(Context::background(),
             [&](Tx& tx) -> Error {
               for (int c = 0; c < conversations; ++c) {
                 if (Error e = addConversation(tx, prefix + std::to_string(c))) return e;
               }
               for (int i = 0; i < conversations * each; ++i) {
                 auto ok = tx.insertMessage(makeMessage(i, prefix + std::to_string(i % conversations), rng));
                 if (!ok) return ok.error();
               }
               return Error();
             }),
       ("populate " + prefix).c_str());
}

// `n` conversations of 20 messages each.
void populateConversations(Store& st, int n) { populateInterleaved(st, "conv", n, kMessagesPerListedConversation, 7); }

Store& prepared(Mode mode, const std::string& name, const std::function<void(Store&)>& fill) {
  static std::map<std::string, bool> filled;
  auto& s = scratch();
  const std::string key = s.path(mode, name).string();
  if (!filled[key]) {
    fill(s.get(mode, name));
    filled[key] = true;
  }
  return s.get(mode, name);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A database operation that answers with a count; ours and the reference must give the same count.
using Op = std::function<Result<size_t>(Tx&)>;

// Runs `ours` on the encrypted database and `ref` on the plain one in turn for every iteration, timing each,
// and reports both distributions and their ratio.
void measurePair(benchmark::State& state, const std::string& name, const std::function<void(Store&)>& fill,
                 Temperature temp, const Op& ours, const Op& ref) {
  for (Mode m : kModes) prepared(m, name, fill);
  if (temp == Temperature::Warm) {
    // One untimed run first: a warm run is one whose pages an earlier run of the same operation has read.
    for (Mode m : kModes) {
      Error err = scratch().get(m, name).tx(Context::background(), [&](Tx& tx) -> Error {
        auto n = m == kEncrypted ? ours(tx) : ref(tx);
        return n ? Error() : n.error();
      });
      if (err) return state.SkipWithError(err.text().c_str());
    }
  }
  std::vector<double> micros[2];
  for (auto _ : state) {
    size_t answers[2] = {0, 0};
    for (Mode m : kModes) {
      Store& st = temp == Temperature::Warm ? scratch().get(m, name)
                                            : scratch().reopen(m, name, temp == Temperature::Dropped);
      const auto t0 = std::chrono::steady_clock::now();
      Error err = st.tx(Context::background(), [&](Tx& tx) -> Error {
        auto n = m == kEncrypted ? ours(tx) : ref(tx);
        if (!n) return n.error();
        answers[m] = *n;
        return Error();
      });
      micros[m].push_back(Micros(std::chrono::steady_clock::now() - t0).count());
      if (err) {
        state.SkipWithError(err.text().c_str());
        return;
      }
    }
    if (answers[kEncrypted] != answers[kPlain]) {
      state.SkipWithError("the two databases answered differently");
      return;
    }
  }
  state.counters["enc_p50_us"] = percentile(micros[kEncrypted], 0.50);
  state.counters["enc_p99_us"] = percentile(micros[kEncrypted], 0.99);
  state.counters["plain_p50_us"] = percentile(micros[kPlain], 0.50);
  state.counters["plain_p99_us"] = percentile(micros[kPlain], 0.99);
  // The last column: ours over the reference.
  state.counters["vs_ref"] = percentile(micros[kEncrypted], 0.50) / percentile(micros[kPlain], 0.50);
  state.SetLabel(temperatureName(temp));
}

void measurePair(benchmark::State& state, const std::string& name, const std::function<void(Store&)>& fill,
                 Temperature temp, const Op& op) {
  measurePair(state, name, fill, temp, op, op);
}

Op searchOp(std::string convId, std::string text) {
  return [convId, text](Tx& tx) -> Result<size_t> {
    auto found = tx.searchMessages(convId, text, 100);
    if (!found) return found.error();
    return found->size();
  };
}

// The search index queried by hand for a text already folded: the newest 100 matches, every column of each.
Op handQueryOp(std::string convId, std::string folded) {
  return [convId, folded](Tx& tx) -> Result<size_t> {
    std::string q =
        "SELECT m.msg_id,m.conv_id,m.sender_user,m.sender_device,m.sent_ts,m.body,m.mine,m.undecryptable,m.kind,"
        "m.extra,m.label,m.status,m.att_failed FROM message_search s JOIN messages m ON m.rowid=s.rowid "
        "WHERE message_search MATCH ? AND m.undecryptable=0";
    if (!convId.empty()) q += " AND m.conv_id=?";
    q += " ORDER BY s.rowid DESC LIMIT 100";
    const std::string phrase = "\"" + folded + "\"";
    sql::Stmt s(testing::connection(tx), nullptr);
    if (Error e = s.prepare(q)) return e;
    s.bind(phrase);
    if (!convId.empty()) s.bind(convId);
    size_t n = 0;
    for (;;) {
      auto row = s.step();
      if (!row) return row.error();
      if (!*row) return n;
      for (int col = 0; col < 13; ++col) benchmark::DoNotOptimize(s.colText(col));
      ++n;
    }
  };
}

void BM_Insert(benchmark::State& state) {
  int i = 0;
  std::mt19937 rng(7);
  measurePair(
      state, "insert",
      [](Store& st) {
        must(st.tx(Context::background(), [](Tx& tx) { return addConversation(tx, "bob"); }), "insert");
      },
      Temperature::Warm, [&](Tx& tx) -> Result<size_t> {
        auto ok = tx.insertMessage(makeMessage(i++ / 2, "bob", rng));
        if (!ok) return ok.error();
        return size_t{*ok};
      });
}

void BM_ListNewest50(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), [](Tx& tx) -> Result<size_t> {
    auto page = tx.listMessages("big", 0, "", 50);
    if (!page) return page.error();
    return page->size();
  });
}

void BM_Search1M(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), searchOp("", "Needle"),
              handQueryOp("", "needle"));
}

void BM_Search1MCommon(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), searchOp("", "Coffee"),
              handQueryOp("", "coffee"));
}

void BM_Search1MShort(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), searchOp("", "Dl"));
}

void BM_ReadAll1M(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), [](Tx& tx) -> Result<size_t> {
    sql::Stmt s(testing::connection(tx), nullptr);
    if (Error e = s.prepare("SELECT count(*) FROM messages NOT INDEXED WHERE undecryptable=0")) return e;
    auto row = s.step();
    if (!row) return row.error();
    return static_cast<size_t>(s.colInt(0));
  });
}

void BM_SearchConv10k(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), searchOp("mid", "Needle"),
              handQueryOp("mid", "needle"));
}

void BM_SearchConv10kCommon(benchmark::State& state) {
  measurePair(state, "big", populateMessages, temperatureOf(state.range(0)), searchOp("mid", "Coffee"),
              handQueryOp("mid", "coffee"));
}

void BM_ListConversations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  measurePair(
      state, "convs" + std::to_string(n), [n](Store& st) { populateConversations(st, n); },
      temperatureOf(state.range(1)), [](Tx& tx) -> Result<size_t> {
        auto list = tx.listConversations();
        if (!list) return list.error();
        return list->size();
      });
}

// Conversations of 10,000 messages each, one deleted per run: no trigram of its messages stays in the index.
constexpr int kDeletedConversations = 5;
constexpr int kDeletedConversationSize = 10'000;

void populateDeletable(Store& st) { populateInterleaved(st, "gone", kDeletedConversations, kDeletedConversationSize, 11); }

void BM_DeleteConversation10k(benchmark::State& state) {
  int runs[2] = {0, 0};
  auto op = [&](int mode) {
    return [&runs, mode](Tx& tx) -> Result<size_t> {
      if (Error e = tx.deleteConversation("gone" + std::to_string(runs[mode]++))) return e;
      return size_t{1};
    };
  };
  measurePair(state, "deletable", populateDeletable, Temperature::Reopened, op(kEncrypted), op(kPlain));
}

Result<int64_t> queryCount(Tx& tx, const char* q) {
  sql::Stmt s(testing::connection(tx), nullptr);
  if (Error e = s.prepare(q)) return e;
  auto row = s.step();
  if (!row) return row.error();
  return *row ? s.colInt(0) : 0;
}

// Sizes only, no timing: the bytes of the index's tables (their rows, with a few bytes of each row's key and
// header; the pages around them add a little) and of the whole file.
void BM_IndexSize1M(benchmark::State& state) {
  constexpr double kMB = 1e6;
  for (Mode m : kModes) prepared(m, "big", populateMessages);
  for (auto _ : state) {
    for (Mode m : kModes) {
      Error err = scratch().get(m, "big").tx(Context::background(), [&](Tx& tx) -> Error {
        auto index = queryCount(tx,
                                "SELECT (SELECT COALESCE(SUM(length(block)),0)+COUNT(*)*8 FROM message_search_data)"
                                "+(SELECT COUNT(*)*24 FROM message_search_idx)");
        if (!index) return index.error();
        auto pages = queryCount(tx, "PRAGMA page_count");
        if (!pages) return pages.error();
        const std::string prefix = m == kEncrypted ? "enc_" : "plain_";
        state.counters[prefix + "index_MB"] = static_cast<double>(*index) / kMB;
        state.counters[prefix + "file_MB"] = static_cast<double>(*pages) * 4096 / kMB;
        return Error();
      });
      if (err) return state.SkipWithError(err.text().c_str());
    }
  }
}

void BM_IndexRewrite1M(benchmark::State& state) {
  std::mt19937 rng(5);
  int added[2] = {0, 0};
  auto op = [&](int mode) {
    return [&rng, &added, mode](Tx& tx) -> Result<size_t> {
      auto ok = tx.insertMessage(makeMessage(kAllMessages + added[mode]++, "big", rng));
      if (!ok) return ok.error();
      if (Error e =
              sql::exec(testing::connection(tx), "INSERT INTO message_search(message_search) VALUES('optimize')")) {
        return e;
      }
      return size_t{1};
    };
  };
  measurePair(state, "big", populateMessages, Temperature::Warm, op(kEncrypted), op(kPlain));
}

// Empties the index and builds it again from the messages, as the migration does (the index is the same
// afterwards).
void BM_IndexBuild1M(benchmark::State& state) {
  measurePair(state, "big", populateMessages, Temperature::Warm, [](Tx& tx) -> Result<size_t> {
    if (Error e = sql::exec(testing::connection(tx),
                            "INSERT INTO message_search(message_search) VALUES('delete-all');"
                            "INSERT INTO message_search(rowid, body, label) "
                            "SELECT rowid, fold_for_search(body), fold_for_search(label) FROM messages")) {
      return e;
    }
    return size_t{1};
  });
}

// A database at version 3 (before the search index) holding the same 1,000,000 messages as "big", written
// with SQLite directly: the tables as they were, then the messages, each with the two replay keys its
// envelope left (its id under its sender, and its sender with the hash of its sealed bytes, which falls at a
// random place in the index).
void writeVersionThree(Mode mode, const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    must(Error::msg(sqlite3_errmsg(db)), "open version 3");
  }
  if (mode == kEncrypted) {
    std::string key = "x'" + base::hexEncode(benchKey().span()) + "'";
    sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
    must(sql::exec(db, "PRAGMA cipher_page_size = 4096"), "cipher_page_size");
  }
  must(sql::exec(db, schema::kBase), "base schema");
  for (size_t n = 0; n < 3; ++n) must(sql::exec(db, schema::kMigrations[n]), "migration");
  must(sql::exec(db, "PRAGMA user_version=3; BEGIN"), "begin");
  sqlite3_stmt* conv = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO conversations(conv_id,kind,title) VALUES(?1,1,?1)", -1, &conv, nullptr);
  std::vector<std::string> convs = {"big", "mid"};
  for (int u = 0; u < kOtherConversations; ++u) convs.push_back("user" + std::to_string(u));
  for (const auto& c : convs) {
    sqlite3_bind_text(conv, 1, c.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(conv);
    sqlite3_reset(conv);
  }
  sqlite3_finalize(conv);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,mine,undecryptable) "
                     "VALUES(?,?,?,?,?,?,0,0)",
                     -1, &ins, nullptr);
  sqlite3_stmt* seen = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO seen(msg_id) VALUES(?)", -1, &seen, nullptr);
  auto markSeen = [&](const std::string& key) {
    sqlite3_bind_text(seen, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(seen) != SQLITE_DONE) must(Error::msg(sqlite3_errmsg(db)), "insert seen");
    sqlite3_reset(seen);
  };
  std::mt19937 rng(42);
  std::mt19937_64 hashes(7);
  for (int i = 0; i < kAllMessages; ++i) {
    const std::string c = i % kBigEvery == 0 ? "big" : i % kMidEvery == 1 ? "mid" : "user" + std::to_string(i % kOtherConversations);
    const Message m = makeMessage(i, c, rng);
    markSeen(m.senderUser + ":" + m.id);
    std::string sealedHash;
    for (int part = 0; part < 4; ++part) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hashes()));
      sealedHash += hex;
    }
    markSeen(m.senderUser + "#" + sealedHash);
    sqlite3_bind_text(ins, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, m.convId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, m.senderUser.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, m.senderDevice.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, m.sentTs);
    sqlite3_bind_text(ins, 6, m.body.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) must(Error::msg(sqlite3_errmsg(db)), "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(seen);
  must(sql::exec(db, "COMMIT"), "commit");
  sqlite3_close(db);
}

void BM_FirstOpenOld1M(benchmark::State& state) {
  const Temperature temp = temperatureOf(state.range(0));
  auto& s = scratch();
  auto old = [&](Mode m) { return s.path(m, "v3"); };
  auto copy = [&](Mode m) { return s.path(m, "v3-copy"); };
  static bool written = false;
  if (!written) {
    for (Mode m : kModes) writeVersionThree(m, old(m));
    written = true;
  }
  std::vector<double> seconds[2], indexed[2];
  for (auto _ : state) {
    for (Mode m : kModes) {
      state.PauseTiming();
      std::error_code ec;
      std::filesystem::remove(copy(m), ec);
      std::filesystem::copy_file(old(m), copy(m), ec);
      must(ec ? Error::msg(ec.message()) : Error(), "copy");
      if (temp == Temperature::Dropped) dropFileCache(copy(m));
      state.ResumeTiming();
      const base::SecretBytes key = benchKey();
      const auto t0 = std::chrono::steady_clock::now();
      auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
      double lastBatch = 0;
      IndexProgress progress{.report = [&](uint64_t done, uint64_t total) {
        if (done == total) lastBatch = since();
      }};
      auto st = m == kEncrypted ? Store::open(copy(m), key.span(), OpenMode::Existing, progress)
                                : testing::openUnencrypted(copy(m));
      seconds[m].push_back(since());
      indexed[m].push_back(lastBatch);
      if (!st) return state.SkipWithError(st.error().text().c_str());
    }
  }
  std::error_code ec;
  for (Mode m : kModes) std::filesystem::remove(copy(m), ec);
  state.counters["enc_p50_s"] = percentile(seconds[kEncrypted], 0.5);
  state.counters["enc_max_s"] = percentile(seconds[kEncrypted], 1.0);
  state.counters["enc_min_s"] = percentile(seconds[kEncrypted], 0.0);
  state.counters["enc_index_s"] = percentile(indexed[kEncrypted], 0.5);
  state.counters["plain_p50_s"] = percentile(seconds[kPlain], 0.5);
  state.counters["vs_ref"] = percentile(seconds[kEncrypted], 0.5) / percentile(seconds[kPlain], 0.5);
  state.SetLabel(temperatureName(temp));
}

BENCHMARK(BM_Insert)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNewest50)->ArgName("temp")->ArgsProduct({kTemperatures})->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search1M)->ArgName("temp")->ArgsProduct({kTemperatures})->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search1MCommon)->ArgName("temp")->ArgsProduct({kTemperatures})->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search1MShort)->ArgName("temp")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll1M)->ArgName("temp")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchConv10k)->ArgName("temp")->ArgsProduct({kTemperatures})->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchConv10kCommon)->ArgName("temp")->ArgsProduct({kTemperatures})->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListConversations)
    ->ArgNames({"convs", "temp"})
    ->ArgsProduct({{1000, 10000}, kTemperatures})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteConversation10k)->Iterations(kDeletedConversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSize1M)->Iterations(1);
BENCHMARK(BM_IndexRewrite1M)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild1M)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstOpenOld1M)->ArgName("temp")->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorl::store
