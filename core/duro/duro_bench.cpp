// The cost of the library's interface, each beside a reference run alternately in the same loop
// (ours_p50_ms, ref_p50_ms and, last, vs_ref: ours over the reference):
//
//   BM_ListConversations  ours: quorl_call round trip of ListConversations over 1,000 conversations
//                         (serialised command in, Result decoded, buffer freed); reference: the same read
//                         straight from the database, converted to the same records
//   BM_ListMessages50     the newest 50 messages of one conversation, the same two ways
//   BM_EventDelivery      ours: one event from the facade's emit (where the engine hands it over) to the
//                         program's callback: queue, dispatcher thread, encoding, copy, trampoline; reference:
//                         a bare hand-off of one value to another thread through a locked queue

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/v1/api.pb.h"
#include "core/api/core.h"
#include "core/base/context.h"
#include "core/base/tempdir.h"
#include "core/duro/bench_account.h"
#include "core/duro/quorl.h"
#include "core/engine/engine.h"
#include "core/identity/identity.h"
#include "core/platform/secret/secret.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"
#include "core/zorizuvova/handle.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = quorl::api::v1;
using quorl::base::Context;
using quorl::base::Error;

constexpr int kConversations = 1000;
constexpr int kMessages = 200;
constexpr const char* kPassword = "bench-password";

using quorl::duro::bench::die;

fs::path scratchDir() {
  static const quorl::base::TempDir dir("quorl-duro-bench", fs::temp_directory_path());
  return dir.path();
}

// 1,000 conversations with one message each, and one long one.
Error fillConversations(quorl::store::Tx& tx) {
  for (int i = 0; i < kConversations; i++) {
    quorl::store::Conversation c;
    c.id = "user" + std::to_string(i);
    c.kind = quorl::store::ConvKind::Direct;
    c.title = c.id;
    if (Error e = tx.upsertConversation(c)) return e;
    int n = i == 0 ? kMessages : 1;
    for (int k = 0; k < n; k++) {
      quorl::store::Message m;
      m.id = c.id + "-m" + std::to_string(k);
      m.convId = c.id;
      m.senderUser = c.id;
      m.sentTs = 1'700'000'000'000 + i * 1000 + k;
      m.body = "a message of ordinary length, about as long as people write them";
      auto ok = tx.insertMessage(m);
      if (!ok) return ok.error();
    }
  }
  return {};
}

using Fixture = quorl::duro::bench::Account;

// A data directory as registration leaves it, filled as above, unlocked through the exported functions. The
// reference reads go through a connection of their own to the same file.
Fixture& fixture() {
  static Fixture* f = new Fixture(scratchDir() / "account", kPassword, fillConversations);
  return *f;
}

v1::Command listConversations() {
  v1::Command cmd;
  cmd.mutable_list_conversations();
  return cmd;
}

v1::Command listMessages() {
  v1::Command cmd;
  cmd.mutable_list_messages()->set_conv_id("user0");
  cmd.mutable_list_messages()->set_limit(50);
  return cmd;
}

void BM_ListConversations(benchmark::State& state) {
  Fixture& f = fixture();
  const v1::Command cmd = listConversations();
  size_t items[2] = {0, 0};
  quorl::duro::bench::measurePaired(
      state, [&] { items[0] = static_cast<size_t>(f.run(cmd).conversations().items_size()); },
      [&] {
        v1::ConversationList list;
        Error err = f.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
          auto convs = tx.listConversations();
          if (!convs) return convs.error();
          for (const auto& c : *convs) *list.add_items() = quorl::engine::ConvToAPI(c);
          return {};
        });
        if (err) die("list", err);
        items[1] = static_cast<size_t>(list.items_size());
      });
  if (items[0] != kConversations || items[1] != kConversations) state.SkipWithError("wrong number of conversations");
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListMessages50(benchmark::State& state) {
  Fixture& f = fixture();
  const v1::Command cmd = listMessages();
  size_t items[2] = {0, 0};
  quorl::duro::bench::measurePaired(
      state, [&] { items[0] = static_cast<size_t>(f.run(cmd).messages().items_size()); },
      [&] {
        v1::MessageList list;
        Error err = f.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
          auto msgs = tx.listMessages("user0", 0, "", 50);
          if (!msgs) return msgs.error();
          for (const auto& m : *msgs) *list.add_items() = quorl::engine::MsgToAPI(m);
          return {};
        });
        if (err) die("list", err);
        items[1] = static_cast<size_t>(list.items_size());
      });
  if (items[0] != 50 || items[1] != 50) state.SkipWithError("wrong number of messages");
}
BENCHMARK(BM_ListMessages50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wakes the measuring thread when the callback ran.
struct Arrival {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void arrived() {
    std::lock_guard lk(mu);
    count++;
    cv.notify_one();
  }
  void waitFor(uint64_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count >= n; });
  }
};

void eventCallback(const uint8_t*, int32_t, void* user) { static_cast<Arrival*>(user)->arrived(); }

// A bare hand-off of one value at a time to a consumer thread through a locked queue.
class BareHandOff {
 public:
  explicit BareHandOff(Arrival& arrival) : consumer_([this, &arrival] { consume(arrival); }) {}
  ~BareHandOff() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void send() {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(1);
    }
    cv_.notify_one();
  }

 private:
  void consume(Arrival& arrival) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      queue_.pop_front();
      lk.unlock();
      arrival.arrived();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_EventDelivery(benchmark::State& state) {
  Arrival ourArrival, refArrival;
  uint64_t ourSent = 0, refSent = 0;
  fs::path dir = scratchDir() / "events";
  auto ss = quorl::secret::OpenFile(dir.string());
  if (!ss) die("secret store", ss.error());
  quorl::api::Config cfg;
  cfg.DataDir = dir.string();
  cfg.Profile = "test";
  cfg.SecretStore = ss->store;
  auto core = quorl::api::Core::Open(std::move(cfg));
  if (!core) die("open", core.error());
  quorl::api::Core* facade = core->get();
  quorl::zorizuvova::Handle handle(std::move(*core), quorl::base::Logger());
  // As quorl_set_event_cb installs it: a C copy of the bytes, the trampoline, the copy wiped and freed.
  handle.SetEventHandler([&](std::span<const uint8_t> ev) {
    auto* copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(ev.size(), 1)));
    std::memcpy(copy, ev.data(), ev.size());
    quorl_invoke_cb(eventCallback, copy, static_cast<int32_t>(ev.size()), &ourArrival);
    quorl::base::secureZero(copy, ev.size());
    std::free(copy);
  });
  v1::Event ev;
  ev.mutable_conversation_updated()->mutable_conversation()->set_conv_id("user1");
  ev.mutable_conversation_updated()->mutable_conversation()->set_last_text("a message of ordinary length");
  {
    BareHandOff bare(refArrival);
    quorl::duro::bench::measurePaired(
        state,
        [&] {
          facade->emit(ev);
          ourArrival.waitFor(++ourSent);
        },
        [&] {
          bare.send();
          refArrival.waitFor(++refSent);
        });
  }
  handle.Close();
}
BENCHMARK(BM_EventDelivery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
