// A 20 MiB file from one client to another through the stand-in on loopback (send -> the receiver's bytes
// stored, downloaded on request as soon as the message came), beside the stand-in's own limit in the same
// loop: one bare connection writing the same sealed size in the same 512 KiB pieces and reading it back,
// without sealing, end-to-end content or stores (vs_ref: our time over its time).

#include <benchmark/benchmark.h>

#include <condition_variable>

#include "core/attach/attach.h"
#include "core/engine/account.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::checked;
using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a run cannot distort a
// result.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The stand-in's own rate: the blob written and read back whole in 512 KiB pieces.
Error bareTransfer(transport::Conn& conn, const base::Bytes& blob) {
  // One limit of 120 s covers the whole transfer, writing and reading together, not each request.
  Context ctx = Context::background().withTimeout(120s);
  wire::Request create;
  create.mutable_blob_create()->set_size(blob.size());
  auto created = transport::Check(conn.Do(ctx, create));
  if (!created) return created.error();
  const std::string id = created->blob_created().blob_id();
  for (size_t off = 0; off < blob.size(); off += kBlobPiece) {
    wire::Request w;
    w.mutable_blob_write()->set_blob_id(id);
    w.mutable_blob_write()->set_offset(off);
    w.mutable_blob_write()->set_data(blob.data() + off, std::min(kBlobPiece, blob.size() - off));
    if (Error e = checked(conn.Do(ctx, w))) return e;
  }
  wire::Request finish;
  finish.mutable_blob_finish()->set_blob_id(id);
  if (Error e = checked(conn.Do(ctx, finish))) return e;
  std::string back;
  // The next offset is what has come back so far, so a short answer is simply continued from where
  // it ended.
  while (back.size() < blob.size()) {
    wire::Request r;
    r.mutable_blob_read()->set_blob_id(id);
    r.mutable_blob_read()->set_offset(back.size());
    r.mutable_blob_read()->set_length(kBlobPiece);
    auto got = transport::Check(conn.Do(ctx, r));
    if (!got) return got.error();
    back += got->blob_data().data();
  }
  return Error();
}

// Each iteration moves one file between the clients and then one bare blob, so both rates are
// taken under the same conditions.
void BM_File20MiB(benchmark::State& state) {
  TempDir serverDir{false}, dataDir{false};
  auto srv = harness::quietServer(serverDir.path());
  if (!srv) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  harness::Client alice(**srv, dataDir.path() / "alice"), bob(**srv, dataDir.path() / "bob");
  std::mutex mu;
  std::condition_variable cv;
  std::string arrived, done;
  // Keeping just the latest id is enough, because an iteration waits for its own file before the
  // next one is sent. Both ids change under mu, which the waits below also hold while checking, so
  // no wake-up is lost.
  bob.setOnEvent([&](const apipb::Event& e) {
    if (e.has_message_added() && !e.message_added().message().mine()) {
      std::lock_guard lk(mu);
      arrived = e.message_added().message().msg_id();
      cv.notify_all();
    }
    if (e.has_message_updated() && e.message_updated().message().attachment().downloaded()) {
      std::lock_guard lk(mu);
      done = e.message_updated().message().msg_id();
      cv.notify_all();
    }
  });
  harness::BareDevice bare{newAccount("carol")};
  // An Error counts as true when it holds a failure, while waitConnected returns true on success,
  // hence the negations. The chain stops at the first step that fails.
  if (bare.connect(**srv, true) || alice.setUp(newAccount("alice"), true) || bob.setUp(newAccount("bob"), true) ||
      alice.start() || bob.start() ||
      !alice.waitConnected() || !bob.waitConnected() || alice.startDirect("bob")) {
    state.SkipWithError("cannot set up the clients");
    return;
  }
  base::Bytes data(attach::kMaxSize);
  // The shifted term moves the repeating pattern on by one every 4 KiB, so neighbouring blocks
  // differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  const base::Bytes sealedSized(attach::SealedSize(data.size()), 0x42);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string id;
    Error err = alice.run([&](const Context& ctx) -> Error {
      AttachmentSpec spec;
      spec.data = data;
      spec.fileName = "big.bin";
      auto m = alice.engine().SendAttachment(ctx, "bob", spec);
      if (!m) return m.error();
      id = m->id;
      return Error();
    });
    bool ok = !err;
    if (ok) {
      std::unique_lock lk(mu);
      // The predicate is checked before sleeping, so an event that came before this wait still
      // counts.
      ok = cv.wait_for(lk, 120s, [&] { return arrived == id; });
    }
    // This call only starts the download; the wait after it ends when the bytes are stored.
    if (ok) ok = !bob.run([&](const Context& ctx) { return bob.engine().DownloadAttachment(ctx, id); });
    if (ok) {
      std::unique_lock lk(mu);
      ok = cv.wait_for(lk, 120s, [&] { return done == id; });
    }
    ours += secondsSince(t0);
    const auto r0 = Clock::now();
    Error bareErr = bareTransfer(*bare.conn, sealedSized);
    ref += secondsSince(r0);
    if (!ok || bareErr) {
      state.SkipWithError("a transfer failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  // Both sums run over all iterations: three files in 1.5 s give 20 * 3 / 1.5 = 40 MiB/s. A vs_ref
  // of 1.25 means that our path took a quarter longer than the bare one.
  state.counters["ours_MiB_s"] = 20 * n / ours;
  state.counters["ref_MiB_s"] = 20 * n / ref;
  state.counters["vs_ref"] = ours / ref;
}
// Real time is used because the transfers run on other threads. The reported time per iteration
// includes the bare transfer, so the counters are what compares the two.
BENCHMARK(BM_File20MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
