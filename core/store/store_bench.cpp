// The cost of encryption: the same operations on the same schema and the same SQLite build, once in an
// encrypted file and once in a plain one (the reference), interleaved in the same run. Each case reports the
// p50 and p99 of both over several runs and, in its last column, the ratio of the encrypted p50 to the plain.
// "cold" cases reopen both databases before every run, so that nothing is in the page cache yet.
//
//   Insert                    one message in its own transaction
//   ListNewest50/warm|cold    newest 50 of a conversation of 100,000
//   Search1M/warm|cold        text search across 1,000,000 messages
//   ReadAll1M/warm|cold       every row of those 1,000,000 read once and nothing else done: the floor of any
//                             search across all of them (on the encrypted file, every page decrypted)
//   SearchConv10k/warm|cold   text search in a conversation of 10,000 (spread among the 1,000,000)
//   ListConversations/N       every conversation of N (each with its last message), warm and cold

#include <benchmark/benchmark.h>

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
#include "core/base/tempdir.h"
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

// The databases of the run, all in one scratch directory. Every database is closed before the directory is
// removed (members go in reverse order), so nothing is left behind and nothing is removed while still open.
struct Scratch {
  base::TempDir dir{"quorl-bench"};
  std::map<std::string, std::unique_ptr<Store>> open;

  std::filesystem::path path(Mode mode, const std::string& name) const {
    return dir.path() / (name + (mode == kEncrypted ? "-enc.sqlite" : "-plain.sqlite"));
  }

  // Closes and reopens the database: its page cache starts empty.
  Store& reopen(Mode mode, const std::string& name) {
    auto& slot = open[path(mode, name).string()];
    slot.reset();
    base::SecretBytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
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

// `n` conversations of 20 messages each, the messages interleaved in time across conversations as they
// arrive in real use.
void populateConversations(Store& st, int n) {
  std::mt19937 rng(7);
  must(st.tx(Context::background(),
             [&](Tx& tx) -> Error {
               for (int c = 0; c < n; ++c) {
                 if (Error e = addConversation(tx, "conv" + std::to_string(c))) return e;
               }
               for (int i = 0; i < n * kMessagesPerListedConversation; ++i) {
                 auto ok = tx.insertMessage(makeMessage(i, "conv" + std::to_string(i % n), rng));
                 if (!ok) return ok.error();
               }
               return Error();
             }),
       "populate conversations");
}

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

// Runs `op` on both databases in turn for every iteration, timing each, and reports both distributions and
// their ratio. `op` returns a count that must be the same in both (the same answer).
void measurePair(benchmark::State& state, const std::string& name, const std::function<void(Store&)>& fill, bool cold,
                 const std::function<Result<size_t>(Tx&)>& op) {
  for (Mode m : kModes) prepared(m, name, fill);
  std::vector<double> micros[2];
  for (auto _ : state) {
    size_t answers[2] = {0, 0};
    for (Mode m : kModes) {
      Store& st = cold ? scratch().reopen(m, name) : scratch().get(m, name);
      const auto t0 = std::chrono::steady_clock::now();
      Error err = st.tx(Context::background(), [&](Tx& tx) -> Error {
        auto n = op(tx);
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
  // The last column: encrypted over plain.
  state.counters["vs_ref"] = percentile(micros[kEncrypted], 0.50) / percentile(micros[kPlain], 0.50);
}

const char* temperature(const benchmark::State& state) { return state.range(0) ? "cold" : "warm"; }

void BM_Insert(benchmark::State& state) {
  int i = 0;
  std::mt19937 rng(7);
  measurePair(
      state, "insert",
      [](Store& st) {
        must(st.tx(Context::background(), [](Tx& tx) { return addConversation(tx, "bob"); }), "insert");
      },
      false,
      [&](Tx& tx) -> Result<size_t> {
        auto ok = tx.insertMessage(makeMessage(i++ / 2, "bob", rng));
        if (!ok) return ok.error();
        return size_t{*ok};
      });
}

void BM_ListNewest50(benchmark::State& state) {
  measurePair(state, "big", populateMessages, state.range(0) != 0, [](Tx& tx) -> Result<size_t> {
    auto page = tx.listMessages("big", 0, "", 50);
    if (!page) return page.error();
    return page->size();
  });
  state.SetLabel(temperature(state));
}

void BM_Search1M(benchmark::State& state) {
  measurePair(state, "big", populateMessages, state.range(0) != 0, [](Tx& tx) -> Result<size_t> {
    auto found = tx.searchMessages("", "Needle", 100);
    if (!found) return found.error();
    return found->size();
  });
  state.SetLabel(temperature(state));
}

void BM_ReadAll1M(benchmark::State& state) {
  measurePair(state, "big", populateMessages, state.range(0) != 0, [](Tx& tx) -> Result<size_t> {
    sql::Stmt s(testing::connection(tx), nullptr);
    if (Error e = s.prepare("SELECT count(*) FROM messages NOT INDEXED WHERE undecryptable=0")) return e;
    auto row = s.step();
    if (!row) return row.error();
    return static_cast<size_t>(s.colInt(0));
  });
  state.SetLabel(temperature(state));
}

void BM_SearchConv10k(benchmark::State& state) {
  measurePair(state, "big", populateMessages, state.range(0) != 0, [](Tx& tx) -> Result<size_t> {
    auto found = tx.searchMessages("mid", "Needle", 100);
    if (!found) return found.error();
    return found->size();
  });
  state.SetLabel(temperature(state));
}

void BM_ListConversations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  measurePair(
      state, "convs" + std::to_string(n), [n](Store& st) { populateConversations(st, n); }, state.range(1) != 0,
      [](Tx& tx) -> Result<size_t> {
        auto list = tx.listConversations();
        if (!list) return list.error();
        return list->size();
      });
  state.SetLabel(state.range(1) ? "cold" : "warm");
}

BENCHMARK(BM_Insert)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNewest50)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search1M)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll1M)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchConv10k)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListConversations)
    ->ArgNames({"convs", "cold"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorl::store
