// Load on the stand-in server: N authenticated devices on loopback, each sending a message to the next
// device every round and acknowledging what it receives. Reports envelopes per second through the server
// and the delay from `send` to `deliver` (p50, p99), the server's own limit to compare the client against.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/base/tempdir.h"
#include "testserver/testkit.h"

namespace quorl::testserver {
namespace {

using Clock = std::chrono::steady_clock;

void BM_RelayEnvelopes(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const base::TempDir scratch("quorl-bench", std::filesystem::temp_directory_path());
  const std::filesystem::path& dir = scratch.path();
  {
    Options o;
    o.dataDir = dir;
    o.threads = 4;
    o.log = base::Logger([](std::string_view) {}, base::Level::Error);
    auto srv = Server::start(std::move(o));
    if (!srv) {
      st.SkipWithError(srv.error().text().c_str());
      return;
    }
    std::vector<std::unique_ptr<TestAccount>> accounts;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < n; ++i) {
      accounts.push_back(std::make_unique<TestAccount>("user" + std::to_string(i)));
      TestDevice& d = accounts.back()->addDevice();
      auto err = registerAccount(**srv, *accounts.back(), d, 20);
      auto c = err ? base::Result<std::unique_ptr<WireClient>>(err) : openSession(**srv, *accounts.back(), d);
      if (!c) {
        st.SkipWithError("cannot set up the devices");
        return;
      }
      clients.push_back(std::move(*c));
      while (clients.back()->nextPush(std::chrono::milliseconds(20))) {
      }
    }

    std::vector<double> delaysMs;
    uint64_t envelopes = 0, round = 0;
    const auto begin = Clock::now();
    for (auto _ : st) {
      ++round;
      std::vector<Clock::time_point> sentAt(n);
      std::vector<uint64_t> sendIds(n);
      for (int i = 0; i < n; ++i) {
        const int to = (i + 1) % n;
        const std::string id = std::to_string(round) + "-" + std::to_string(i);
        sentAt[i] = Clock::now();
        sendIds[i] = clients[i]->send(
            sendReq(id, {accounts[to]->username}, {{accounts[to]->username, accounts[to]->devices[0]->id}}));
      }
      for (int to = 0; to < n; ++to) {
        auto p = clients[to]->nextPush(std::chrono::seconds(10));
        if (!p || !p->has_deliver()) {
          st.SkipWithError("an envelope did not arrive");
          return;
        }
        const int from = (to + n - 1) % n;
        delaysMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[from]).count());
        clients[to]->send(ackReq(p->deliver().msg_id()));
        ++envelopes;
      }
      for (int i = 0; i < n; ++i)
        if (!clients[i]->await(sendIds[i], std::chrono::seconds(10))) {
          st.SkipWithError("a send was not answered");
          return;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(delaysMs.begin(), delaysMs.end());
    auto pct = [&](double q) {
      return delaysMs.empty() ? 0.0 : delaysMs[static_cast<size_t>(q * (delaysMs.size() - 1))];
    };
    st.counters["envelopes_per_s"] = seconds > 0 ? envelopes / seconds : 0;
    st.counters["p50_ms"] = pct(0.50);
    st.counters["p99_ms"] = pct(0.99);
    clients.clear();
  }
}
BENCHMARK(BM_RelayEnvelopes)->Arg(4)->Arg(16)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorl::testserver
