// Load on the stand-in server.
//
//   RelayEnvelopes/N   N authenticated devices on loopback, each sending a message to the next device every
//                      round and acknowledging what it receives: envelopes per second through the server and
//                      the delay from `send` to `deliver` (p50, p99), the server's own limit to compare the
//                      client against
//   AckLongQueue       one Ack of one id, answered, from a device with 42,000 envelopes queued (ours) beside the
//                      same from a device with 100 queued (the reference), alternately on two servers; vs_ref
//                      near 1 says an acknowledgement does not cost what waits beside it. The journals lie in
//                      memory-backed scratch space, so that the flushes do not hide the work

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/base/json.h"
#include "core/base/tempdir.h"
#include "testserver/journal.h"
#include "testserver/state.h"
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

// A stand-in whose one device has `queued` envelopes waiting ("m0", "m1", ...), written straight into its
// journal before it starts, and that device's authenticated connection.
struct QueuedDevice {
  base::TempDir scratch{"quorl-ack-bench"};
  TestAccount account{"bob"};
  TestDevice& device = account.addDevice();
  std::unique_ptr<Server> srv;
  std::unique_ptr<WireClient> conn;

  base::Error start(int queued) {
    {
      auto j = Journal::open(scratch.path() / "state.journal");
      if (!j) return j.error();
      std::vector<records::Delivery> ds;
      for (int i = 0; i < queued; ++i) {
        records::Delivery d{account.username, device.id, {}};
        d.envelope.set_msg_id("m" + std::to_string(i));
        d.envelope.set_from_user("alice");
        d.envelope.set_from_device("a1");
        d.envelope.set_type(wire::ENVELOPE_RATCHET);
        d.envelope.set_ciphertext(std::string(400, 'c'));  // about a short padded text with its headers
        ds.push_back(std::move(d));
      }
      for (const auto& rec : {records::account(account.username, account.ikPub, 1),
                              records::device(account.username, device.record, device.spk, device.makeOpks(30)),
                              records::enqueue(ds)}) {
        auto text = base::dumpJson(rec);
        if (!text) return text.error();
        if (base::Error e = j->journal->append(*text)) return e;
      }
    }
    Options o;
    o.dataDir = scratch.path();
    o.log = base::Logger([](std::string_view) {}, base::Level::Error);
    auto s = Server::start(std::move(o));
    if (!s) return s.error();
    srv = std::move(*s);
    auto c = openSession(*srv, account, device);
    if (!c) return c.error();
    conn = std::move(*c);
    // Answered once every push that authentication sent has come in.
    auto warm = conn->call(ackReq("warm-up"), std::chrono::seconds(60));
    return warm ? base::Error() : warm.error();
  }

  // Acknowledges the i-th envelope and waits for the answer; the time it took in milliseconds.
  base::Result<double> ack(int i) {
    const auto t0 = Clock::now();
    auto r = conn->call(ackReq("m" + std::to_string(i)), std::chrono::seconds(30));
    if (!r) return r.error();
    if (r->error() != wire::ERR_OK) return base::Error::msg(r->error_message());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

void BM_AckLongQueue(benchmark::State& st) {
  QueuedDevice big, small;
  if (base::Error e = big.start(42'000); e) return st.SkipWithError(e.text().c_str());
  if (base::Error e = small.start(100); e) return st.SkipWithError(e.text().c_str());
  std::vector<double> ours, ref;
  int i = 0;
  for (auto _ : st) {
    auto a = big.ack(i);
    auto b = small.ack(i);
    if (!a || !b) return st.SkipWithError("an acknowledgement failed");
    ours.push_back(*a);
    ref.push_back(*b);
    ++i;
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  st.counters["ours_p50_ms"] = p50(ours);
  st.counters["ref_p50_ms"] = p50(ref);
  st.counters["vs_ref"] = p50(ours) / p50(ref);
}
BENCHMARK(BM_AckLongQueue)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorl::testserver
