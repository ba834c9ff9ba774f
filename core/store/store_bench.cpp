// The cost of encryption: the same operations on the same schema and the same SQLite build, once in an
// encrypted file and once in a plain one (the reference), side by side.
//
//   BM_InsertMessage/encrypted vs BM_InsertMessage/plain     one message in its own transaction
//   BM_ListNewest50/...                                       newest 50 of a conversation of 100,000
//   BM_SearchText/...                                         text search across 1,000,000 messages

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "core/base/context.h"
#include "core/base/tempdir.h"
#include "core/store/store.h"
#include "core/store/testing.h"

namespace quorl::store {
namespace {

using base::Context;

constexpr int kBigConversation = 100'000;
constexpr int kAllMessages = 1'000'000;

enum Mode { kPlain = 0, kEncrypted = 1 };

std::filesystem::path scratchDir() {
  static const base::TempDir dir("quorl-bench", std::filesystem::temp_directory_path());
  return dir.path();
}

Store openStore(Mode mode, const std::string& name) {
  auto path = scratchDir() / (name + (mode == kEncrypted ? "-enc.sqlite" : "-plain.sqlite"));
  base::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto st = mode == kEncrypted ? Store::open(path, key.span()) : testing::openUnencrypted(path);
  if (!st) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), st.error().text().c_str());
    std::abort();
  }
  return std::move(*st);
}

Message makeMessage(int i, const std::string& conv, std::mt19937& rng) {
  static const char* kWords[] = {"hello", "meeting", "tomorrow", "photo", "lunch", "call", "later", "thanks",
                                 "project", "weekend", "train", "coffee", "great", "sure", "maybe", "tonight"};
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
  if (i % 20'000 == 0) m.body += " needle";
  return m;
}

// One database per mode with 1,000,000 messages, 100,000 of them in the conversation "big"; built once.
Store& populated(Mode mode) {
  static std::map<Mode, std::unique_ptr<Store>> stores;
  auto& slot = stores[mode];
  if (slot) return *slot;
  slot = std::make_unique<Store>(openStore(mode, "big"));
  std::mt19937 rng(42);
  const int chunk = 100'000;
  for (int start = 0; start < kAllMessages; start += chunk) {
    Error err = slot->tx(Context::background(), [&](Tx& tx) -> Error {
      for (int i = start; i < start + chunk; ++i) {
        std::string conv = i < kBigConversation ? "big" : "user" + std::to_string(i % 500);
        if (i == 0 || (i >= kBigConversation && i < kBigConversation + 500)) {
          Conversation c;
          c.id = conv;
          c.kind = 1;
          c.title = conv;
          if (Error e = tx.upsertConversation(c)) return e;
        }
        auto ok = tx.insertMessage(makeMessage(i, conv, rng));
        if (!ok) return ok.error();
      }
      return Error();
    });
    if (err) {
      std::fprintf(stderr, "populate: %s\n", err.text().c_str());
      std::abort();
    }
  }
  return *slot;
}

const char* label(Mode m) { return m == kEncrypted ? "encrypted" : "plain"; }

void BM_InsertMessage(benchmark::State& state) {
  Mode mode = static_cast<Mode>(state.range(0));
  Store st = openStore(mode, "insert");
  std::mt19937 rng(7);
  Conversation c;
  c.id = "bob";
  c.kind = 1;
  c.title = "bob";
  st.tx(Context::background(), [&](Tx& tx) { return tx.upsertConversation(c); });
  int i = 0;
  for (auto _ : state) {
    Message m = makeMessage(i++, "bob", rng);
    Error err = st.tx(Context::background(), [&](Tx& tx) -> Error {
      auto ok = tx.insertMessage(m);
      return ok ? Error() : ok.error();
    });
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.SetLabel(label(mode));
}

void BM_ListNewest50(benchmark::State& state) {
  Mode mode = static_cast<Mode>(state.range(0));
  Store& st = populated(mode);
  for (auto _ : state) {
    size_t n = 0;
    Error err = st.tx(Context::background(), [&](Tx& tx) -> Error {
      auto page = tx.listMessages("big", 0, "", 50);
      if (!page) return page.error();
      n = page->size();
      return Error();
    });
    if (err || n != 50) state.SkipWithError("list failed");
  }
  state.SetLabel(label(mode));
}

void BM_SearchText(benchmark::State& state) {
  Mode mode = static_cast<Mode>(state.range(0));
  Store& st = populated(mode);
  for (auto _ : state) {
    size_t n = 0;
    Error err = st.tx(Context::background(), [&](Tx& tx) -> Error {
      auto found = tx.searchMessages("", "Needle", 100);
      if (!found) return found.error();
      n = found->size();
      return Error();
    });
    if (err || n != kAllMessages / 20'000) state.SkipWithError("search failed");
  }
  state.SetLabel(label(mode));
}

BENCHMARK(BM_InsertMessage)->ArgName("encrypted")->Arg(kPlain)->Arg(kEncrypted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNewest50)->ArgName("encrypted")->Arg(kPlain)->Arg(kEncrypted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchText)->ArgName("encrypted")->Arg(kPlain)->Arg(kEncrypted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorl::store
