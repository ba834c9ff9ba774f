// Texts from one client to another through the stand-in server on loopback, each beside a reference run in
// the same loop, with the ratio to it in the last column (vs_ref). Every figure is warm: the stand-in, the
// clients and the file system's cache stay up across the runs; the first run of each is a warm-up left out.
//
//   TextOneAtATime     one text queued -> its MessageAdded event at the receiver, the next only after it came;
//                      reference: the stand-in relaying one envelope between bare connections plus the three
//                      commits on a text's way (queued and encrypted at the sender, stored at the receiver), on
//                      the same file system
//   TextBurst          1,000 texts queued one after another until the server has accepted every one (each
//                      shown as sent), beside two references: a bare client that commits each text once (the
//                      row it must keep before saying it is queued) and then sends it, awaiting each answer
//                      (ref, vs_ref); and the same bare client's awaited sends alone, no commit (sends,
//                      vs_sends). Ours may beat the first: a text's send overlaps the next text's commit
//   Catchup/N          N texts queued at the server for an offline receiver, from its start (connect) until its
//                      last MessageAdded; reference: the client-side floor, the same number of same-chain
//                      messages decrypted, unpadded and parsed, and stored as message rows with their seen
//                      marks in commits of 100; first_ms is when the first text was shown, sys_per_text the
//                      receiver's engine thread's system calls per text (from strace, when it can attach)
//   CatchupGroup/N     the same for N group texts under a sender key the receiver holds; reference: the floor
//                      with the messages opened by the sender key (kept in memory) instead of a session
//   CatchupOpening/N   the same for N texts from a new contact whom the receiver never answered, each a prekey
//                      message of one session that the first starts (a new sender every run); reference: the
//                      floor with every message unwrapped from its prekey message first
//   CatchupBigAccount/N  the same N into an account that already holds 1,000,000 messages, beside the floor in a
//                      store with the same history
//   CatchupManySenders/S/T  the same for T texts from each of S new contacts whom the receiver never heard of
//                      (S device lists to learn, S sessions to start, every text a prekey message; new contacts
//                      every run); reference: the floor with one key agreement per sender as the responder (with
//                      a one-time prekey for as many senders as ours spent one) before its texts are opened
//   CatchupInProcess/K/N, CatchupManySendersInProcess/S/T  the direct (K=0), group (1) and opening (2) catch-ups
//                      of N texts, and the many new senders', in process: bob on the scripted server, every store
//                      on the scratch file system (memory-backed where there is one), the floor's store beside
//                      them; the queued envelopes arrive as a connection brings them, a thousand waiting at a
//                      time; from the first arrival to the last text handled
//   RatchetPerText/*   the crypto of one text with the state's marshalling round trips the engine makes for
//                      each message, same chain and ratchet turn; reference: the same without the round trips
//   StoreCommitPerText one transaction of the kind each received text commits; reference: the same on a plain
//                      (unencrypted) file
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"
#include "core/session/ratchet.h"
#include "core/session/session_testing.h"
#include "core/session/x3dh.h"
#include "core/store/testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::BareDevice;
using harness::checked;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1'000;
constexpr int kRuns = 6;  // the first is a warm-up: five measured

// The stand-in with alice and bob, both connected, alice's chat with bob open. The stand-in's journal lies on
// the disk unless asked otherwise.
struct TwoClients {
  TwoClients() = default;
  TwoClients(bool serverInMemory, size_t window) : serverDir(serverInMemory), pushWindow(window) {}
  TempDir serverDir{false}, dataDir{false};
  std::string floorFile = "floor.sqlite";  // the catch-up floor's store, in dataDir
  size_t pushWindow = testserver::kPushWindow;
  std::unique_ptr<testserver::Server> srv;
  std::unique_ptr<harness::Client> alice, bob;

  bool start() {
    auto s = harness::quietServer(serverDir.path(), pushWindow);
    if (!s) return false;
    srv = std::move(*s);
    alice = std::make_unique<harness::Client>(*srv, dataDir.path() / "alice");
    bob = std::make_unique<harness::Client>(*srv, dataDir.path() / "bob");
    if (alice->setUp(newAccount("alice"), true) || bob->setUp(newAccount("bob"), true)) return false;
    if (alice->start() || bob->start()) return false;
    if (!alice->waitConnected() || !bob->waitConnected()) return false;
    return !alice->startDirect("bob");
  }
};

// Both connected, with the time each text came to bob.
struct Pair : TwoClients {
  std::mutex mu;
  std::condition_variable came;
  std::map<std::string, Clock::time_point> arrived;  // text -> when bob's event came

  bool start() {
    if (!TwoClients::start()) return false;
    bob->setOnEvent([this](const apipb::Event& e) {
      if (!e.has_message_added()) return;
      {
        std::lock_guard lk(mu);
        arrived.emplace(e.message_added().message().text(), Clock::now());
      }
      came.notify_all();
    });
    return true;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Two bare devices on the stand-in, for its own relaying: what the server and the connections alone cost.
struct BarePair {
  BareDevice a{newAccount("carol"), identity::NewDevice(), nullptr};
  BareDevice b{newAccount("dave"), identity::NewDevice(), nullptr};
  const std::string ciphertext = std::string(400, 'c');  // about the size of a short padded text with headers
  int sent = 0;

  bool connect(testserver::Server& srv) { return !a.connect(srv, true) && !b.connect(srv, true); }

  Error send(const Context& ctx) {
    wire::Request req;
    auto* send = req.mutable_send();
    send->set_msg_id("m" + std::to_string(sent++));
    send->add_recipients(b.account.Username);
    auto* t = send->add_targets();
    t->set_username(b.account.Username);
    t->set_device_id(b.device.ID);
    t->set_type(wire::ENVELOPE_RATCHET);
    t->set_ciphertext(ciphertext);
    return checked(a.conn->Do(ctx, req));
  }

  // Waits for the next delivery and acknowledges it.
  Error receive(const Context& ctx) {
    auto push = b.conn->NextPush(ctx);
    if (!push) return push.error();
    wire::Request ack;
    ack.mutable_ack()->add_msg_ids(push->deliver().msg_id());
    return checked(b.conn->Do(ctx, ack));
  }
};

// A store of the kind a client keeps, and the transaction a received text commits.
struct CommitStore {
  std::optional<store::Store> st;
  int i = 0;

  bool open(const std::filesystem::path& path, bool encrypted) {
    auto opened = encrypted ? store::Store::open(path, testDBKey().span()) : store::testing::openUnencrypted(path);
    if (!opened) return false;
    st.emplace(std::move(*opened));
    return !st->tx(Context::background(), [](store::Tx& t) {
      store::Conversation c;
      c.id = "alice";
      c.kind = store::ConvKind::Direct;
      c.title = "alice";
      return t.upsertConversation(c);
    });
  }

  Error commit() {
    ++i;
    return st->tx(Context::background(), [&](store::Tx& t) -> Error {
      if (auto seen = t.markSeen("alice:" + std::to_string(i)); !seen) return seen.error();
      store::Message m;
      m.id = std::to_string(i);
      m.convId = "alice";
      m.senderUser = "alice";
      m.sentTs = i;
      m.body = "hello there";
      if (auto ins = t.insertMessage(m); !ins) return ins.error();
      return t.bumpUnread("alice", i);
    });
  }
};

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One text at a time, beside the relay of one envelope and the commits on a text's way.
void BM_TextOneAtATime(benchmark::State& state) {
  constexpr int kCommitsOnTheWay = 3;  // queued and encrypted at the sender, stored at the receiver
  Pair p;
  BarePair bare;
  CommitStore commits;
  if (!p.start() || !bare.connect(*p.srv) || !commits.open(p.dataDir.path() / "commits.sqlite", true)) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  std::vector<double> ours, ref;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "one-" + std::to_string(n++);
    const auto t0 = Clock::now();
    if (!p.alice->sendText("bob", text)) {
      state.SkipWithError("send failed");
      return;
    }
    {
      std::unique_lock lk(p.mu);
      if (!p.came.wait_for(lk, 60s, [&] { return p.arrived.count(text) > 0; })) {
        state.SkipWithError("the text did not arrive");
        return;
      }
      ours.push_back(std::chrono::duration<double, std::milli>(p.arrived[text] - t0).count());
    }

    Context ctx = Context::background().withTimeout(60s);
    const auto r0 = Clock::now();
    Error err;
    for (int c = 0; c < kCommitsOnTheWay - 1 && !err; ++c) err = commits.commit();
    if (!err) err = bare.send(ctx);
    std::optional<wire::Push> push;
    if (!err) {
      auto got = bare.b.conn->NextPush(ctx);
      if (got)
        push = std::move(*got);
      else
        err = got.error();
    }
    if (!err) err = commits.commit();
    ref.push_back(millisSince(r0));
    if (!err) {
      wire::Request ack;
      ack.mutable_ack()->add_msg_ids(push->deliver().msg_id());
      err = checked(bare.b.conn->Do(ctx, ack));
    }
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours, 0.50);
  state.counters["ours_p99_ms"] = percentile(ours, 0.99);
  state.counters["ref_p50_ms"] = percentile(ref, 0.50);
  state.counters["ref_p99_ms"] = percentile(ref, 0.99);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);
}
BENCHMARK(BM_TextOneAtATime)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// Median and spread (lowest, highest) of the measured runs, the warm-up left out.
struct Runs {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::vector<double> measured() const { return v.size() > 1 ? std::vector<double>(v.begin() + 1, v.end()) : v; }
  double median() const { return percentile(measured(), 0.5); }
  double low() const { return percentile(measured(), 0.0); }
  double high() const { return percentile(measured(), 1.0); }
};

void report(benchmark::State& state, const std::string& name, const Runs& r) {
  state.counters[name + "_ms"] = r.median();
  state.counters[name + "_lo"] = r.low();
  state.counters[name + "_hi"] = r.high();
}

// The stand-in with alice and bob, a session both ways (so texts go out as ordinary ratchet messages), and bob
// offline: what alice sends waits at the server.
struct Offline : TwoClients {
  using TwoClients::TwoClients;
  bool start() {
    if (!TwoClients::start()) return false;
    if (!alice->sendText("bob", "hello") || !bob->waitMessage("hello", 30s)) return false;
    if (!bob->sendText("alice", "hello back") || !alice->waitMessage("hello back", 30s)) return false;
    bob->stop();
    return true;
  }
};

// A burst of texts until the server has taken every one, beside a bare client that commits each once and sends
// it, awaiting the answer.
void BM_TextBurst(benchmark::State& state) {
  Offline p;
  BareDevice carol{newAccount("carol"), identity::NewDevice(), nullptr};
  BareDevice dave{newAccount("dave"), identity::NewDevice(), nullptr};
  CommitStore commits;
  if (!p.start() || carol.connect(*p.srv, true) || dave.connect(*p.srv, true) ||
      !commits.open(p.dataDir.path() / "burst-ref.sqlite", true)) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> sent;  // ids shown as sent, whenever their event came
  p.alice->setOnEvent([&](const apipb::Event& e) {
    if (!e.has_message_updated() || e.message_updated().message().status() != apipb::STATUS_SENT) return;
    std::lock_guard lk(mu);
    sent.insert(e.message_updated().message().msg_id());
    cv.notify_all();
  });
  const std::string ciphertext(400, 'c');  // about a short padded text with its headers
  Runs ours, ref, sends;
  int round = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      auto m = p.alice->sendText("bob", "burst " + std::to_string(round) + "-" + std::to_string(i));
      if (!m) {
        state.SkipWithError("send failed");
        return;
      }
      ids.push_back(m->id);
    }
    {
      std::unique_lock lk(mu);
      const bool all = cv.wait_for(lk, 300s, [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return sent.count(id) > 0; });
      });
      if (!all) {
        state.SkipWithError("not every text was sent");
        return;
      }
    }
    ours.add(millisSince(t0));

    Context ctx = Context::background().withTimeout(300s);
    // The bare client's burst, with or without a commit before each send.
    auto bare = [&](bool commit, const char* tag) -> Error {
      for (int i = 0; i < kBurst; ++i) {
        if (commit) {
          if (Error err = commits.commit()) return err;
        }
        wire::Request req;
        auto* send = req.mutable_send();
        send->set_msg_id(tag + std::to_string(round) + "-" + std::to_string(i));
        send->add_recipients(dave.account.Username);
        auto* t = send->add_targets();
        t->set_username(dave.account.Username);
        t->set_device_id(dave.device.ID);
        t->set_type(wire::ENVELOPE_RATCHET);
        t->set_ciphertext(ciphertext);
        if (Error err = checked(carol.conn->Do(ctx, req))) return err;
      }
      return Error();
    };
    t0 = Clock::now();
    Error err = bare(true, "b");
    ref.add(millisSince(t0));
    t0 = Clock::now();
    if (!err) err = bare(false, "s");
    sends.add(millisSince(t0));
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    ++round;
  }
  report(state, "ours", ours);
  report(state, "ref", ref);
  report(state, "sends", sends);
  state.counters["vs_ref"] = ours.median() / ref.median();
  state.counters["vs_sends"] = ours.median() / sends.median();
}
BENCHMARK(BM_TextBurst)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sealed message to bob's device as its own Send.
wire::Request sendToBob(const std::string& bobDevice, const std::string& msgId, wire::EnvelopeType type,
                        std::string ciphertext) {
  wire::Request req;
  auto* send = req.mutable_send();
  send->set_msg_id(msgId);
  send->add_recipients("bob");
  auto* target = send->add_targets();
  target->set_username("bob");
  target->set_device_id(bobDevice);
  target->set_type(type);
  target->set_ciphertext(std::move(ciphertext));
  return req;
}

// Alice's next n texts to bob's device, sealed on her sending session as her engine would seal them, each as its
// own Send request. The session's state is stored back, so alice's own later texts follow on.
Result<std::vector<wire::Request>> sealTexts(harness::Client& alice, const std::string& bobDevice, int n, int round) {
  std::vector<wire::Request> out;
  Error err = alice.run([&](const Context& ctx) -> Error {
    EngineTestPeer peer(alice.engine());
    return alice.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
      auto rows = t.sessions("bob", bobDevice);
      if (!rows) return rows.error();
      if (rows->empty()) return Error::msg("no session with bob");
      auto st = session::Unmarshal((*rows)[0].state.span());
      if (!st) return st.error();
      for (int i = 0; i < n; ++i) {
        content::Content c;
        c.mutable_text()->set_body("caught up " + std::to_string(round) + "-" + std::to_string(i));
        c.set_conv_id("bob");
        c.set_sent_by_me(true);
        c.set_sent_ts(1'700'000'000'000 + i);
        const std::string id = peer.newMsgID();
        auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), id);
        auto msg = st->Encrypt(padded.span());
        if (!msg) return msg.error();
        out.push_back(sendToBob(bobDevice, id, wire::ENVELOPE_RATCHET, msg->SerializeAsString()));
      }
      (*rows)[0].state = st->Marshal();
      st->Wipe();
      return t.putSessions("bob", bobDevice, *rows);
    });
  });
  if (err) return err;
  return out;
}

// The kinds of text a catch-up takes in, each with its own floor.
enum class Kind {
  Direct,   // ratchet messages on a running session
  Group,    // sender-key messages
  Opening,  // prekey messages of one session
};

// The floor's store, on the same file system as the client's.
bool openFloorStore(std::optional<store::Store>& st, const std::filesystem::path& path) {
  if (st) return true;
  auto opened = store::Store::open(path, testDBKey().span());
  if (!opened) return false;
  st.emplace(std::move(*opened));
  return true;
}

// The floor's work after decryption: the n texts that `open(k)` opens (still padded) unpadded, parsed and stored
// as message rows of `sender(k)` with their seen marks, 100 to a commit. `next` numbers the rows.
Error storeOpened(store::Store& st, int& next, size_t n, const std::function<Result<base::SecretBytes>(size_t)>& open,
                  const std::function<std::string(size_t)>& sender) {
  constexpr size_t kPerCommit = 100;
  for (size_t from = 0; from < n; from += kPerCommit) {
    Error err = st.tx(Context::background(), [&](store::Tx& t) -> Error {
      for (size_t k = from; k < std::min(n, from + kPerCommit); ++k) {
        auto padded = open(k);
        if (!padded) return padded.error();
        auto plain = cryptox::Unpad(padded->span());
        if (!plain) return plain.error();
        content::Content c;
        if (!c.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) return Error::msg("bad content");
        const std::string id = "f" + std::to_string(next++);
        const std::string from = sender(k);
        if (auto seen = t.markSeen(from + ":" + id); !seen) return seen.error();
        store::Message m;
        m.id = id;
        m.convId = from;
        m.senderUser = from;
        m.sentTs = c.sent_ts();
        m.body = c.text().body();
        if (auto ins = t.insertMessage(m); !ins) return ins.error();
      }
      return Error();
    });
    if (err) return err;
  }
  return Error();
}

// The client-side floor of taking n texts in: decrypting same-chain messages (a session's, or a sender key's,
// held in memory), unpadding and parsing them, and storing each as a message row with its seen mark, 100 to a
// commit, in an encrypted store on the same disk. Opening texts are unwrapped from their prekey message first.
struct Floor {
  explicit Floor(Kind kind = Kind::Direct) : kind(kind) {}

  Kind kind;
  session::testing::Pair pair;
  std::optional<group::SenderKey> ownKey, peerKey;
  std::vector<std::string> sealed;
  std::optional<store::Store> st;
  int next = 0;

  ~Floor() {
    if (ownKey) ownKey->Wipe();
    if (peerKey) peerKey->Wipe();
  }

  Result<std::string> seal(std::span<const uint8_t> padded) {
    if (kind == Kind::Group) {
      auto msg = ownKey->Encrypt("alice", "d1", padded);
      if (!msg) return msg.error();
      return msg->SerializeAsString();
    }
    auto msg = pair.a.Encrypt(padded);
    if (!msg) return msg.error();
    if (kind == Kind::Direct) return msg->SerializeAsString();
    content::PreKeyMessage pk;
    pk.set_spk_id(1);
    pk.set_ek_pub(std::string(32, 'e'));
    *pk.mutable_message() = std::move(*msg);
    return pk.SerializeAsString();
  }

  Result<base::SecretBytes> open(const std::string& bytes) {
    const auto at = std::chrono::system_clock::now();
    switch (kind) {
      case Kind::Direct: {
        content::RatchetMessage msg;
        if (!msg.ParseFromString(bytes)) return Error::msg("bad message");
        return pair.b.Decrypt(&msg, at);
      }
      case Kind::Opening: {
        content::PreKeyMessage pk;
        if (!pk.ParseFromString(bytes)) return Error::msg("bad message");
        return pair.b.Decrypt(&pk.message(), at);
      }
      case Kind::Group: {
        content::SenderKeyMessage msg;
        if (!msg.ParseFromString(bytes)) return Error::msg("bad message");
        return peerKey->DecryptAt("alice", "d1", &msg, at);
      }
    }
    return Error::msg("no such kind");
  }

  bool prepare(const std::filesystem::path& path, int n) {
    if (kind == Kind::Group) {
      if (ownKey) ownKey->Wipe();
      if (peerKey) peerKey->Wipe();
      ownKey = group::NewOwn("g-floor");
      auto d = ownKey->Distribution();
      auto peer = group::FromDistribution(&d);
      if (!peer) return false;
      peerKey = std::move(*peer);
    } else if (!session::testing::setUp(pair)) {
      return false;
    }
    sealed.clear();
    for (int i = 0; i < n; ++i) {
      content::Content c;
      c.mutable_text()->set_body("caught up " + std::to_string(i));
      c.set_sent_ts(1'700'000'000'000 + i);
      auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), "m" + std::to_string(i));
      auto msg = seal(padded.span());
      if (!msg) return false;
      sealed.push_back(std::move(*msg));
    }
    return openFloorStore(st, path);
  }

  Error run() {
    return storeOpened(
        *st, next, sealed.size(), [&](size_t i) { return open(sealed[i]); }, [](size_t) { return "alice"; });
  }
};

// The system calls one thread makes while `work` runs, counted by strace attached to that thread alone; absent
// when strace is missing or cannot attach. `attached` is called once the count runs (or failed to start).
struct Syscalls {
  double total = 0;
  double syncs = 0;  // fsync and fdatasync
};

std::optional<Syscalls> countSyscalls(pid_t tid, const std::filesystem::path& out,
                                      const std::function<void()>& attached, const std::function<void()>& work) {
  const std::string tidText = std::to_string(tid), outText = out.string();
  const char* argv[] = {"strace", "-c", "-o", outText.c_str(), "-p", tidText.c_str(), nullptr};
  pid_t strace = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&strace, "strace", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  bool tracing = false;
  if (rc == 0) {
    const auto until = Clock::now() + 5s;
    while (!tracing && Clock::now() < until) {
      std::ifstream status("/proc/self/task/" + tidText + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) tracing = std::stoi(line.substr(10)) != 0;
      }
      if (!tracing) std::this_thread::sleep_for(5ms);
    }
  }
  attached();
  work();
  if (rc != 0) return std::nullopt;
  ::kill(strace, SIGINT);
  int status = 0;
  ::waitpid(strace, &status, 0);
  if (!tracing) return std::nullopt;
  // The summary's rows: "% time  seconds  usecs/call  calls  [errors]  syscall", the last one "total".
  Syscalls counted;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const double calls = std::stod(f[3]);
    if (f.back() == "total") counted.total = calls;
    if (f.back() == "fsync" || f.back() == "fdatasync") counted.syncs += calls;
  }
  return counted;
}

// Bob's start with n texts waiting, until the last MessageAdded; the first and last times from the start.
struct CatchupRun {
  double firstMs = 0, allMs = 0;
};

// Sends the requests in order without waiting for their answers.
Error postAll(harness::Client& from, const std::vector<wire::Request>& reqs) {
  for (const auto& r : reqs) {
    if (Error e = from.engine().post(r)) return e;
  }
  return Error();
}

// `queue` posts n texts for bob, who is offline; then bob starts and takes them in.
Result<CatchupRun> catchUp(TwoClients& p, int n, const std::function<Error()>& queue,
                           const std::function<void(Engine&)>& beforeRun = {}) {
  if (Error e = queue()) return e;
  // Posted without waiting: the stand-in takes them in order; wait until all are queued for bob.
  const auto until = Clock::now() + 600s;
  while (p.srv->queueLength("bob", p.bob->deviceId()) < static_cast<size_t>(n)) {
    if (Clock::now() > until) return Error::msg("the texts were not queued");
    std::this_thread::sleep_for(20ms);
  }
  std::mutex mu;
  std::condition_variable cv;
  int added = 0;
  Clock::time_point first{}, last{};
  p.bob->setOnEvent([&](const apipb::Event& e) {
    if (!e.has_message_added() || e.message_added().message().mine()) return;
    std::lock_guard lk(mu);
    if (++added == 1) first = Clock::now();
    last = Clock::now();
    if (added == n) cv.notify_all();
  });
  const auto t0 = Clock::now();
  if (Error e = p.bob->start(beforeRun)) return e;
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 900s, [&] { return added >= n; })) return Error::msg("not every text arrived");
  }
  CatchupRun out{std::chrono::duration<double, std::milli>(first - t0).count(),
                 std::chrono::duration<double, std::milli>(last - t0).count()};
  p.bob->setOnEvent(nullptr);
  p.bob->stop();
  return out;
}

// The catch-ups of one kind, each beside its floor in the same loop. `queue(round)` posts the round's n texts;
// `floor` has prepare(store path, n) and run(), as Floor.
template <class F>
void catchupRows(benchmark::State& state, TwoClients& p, F& floor, int n,
                 const std::function<Error(int round)>& queue) {
  Runs ours, first, ref;
  int round = 0;
  for (auto _ : state) {
    auto run = catchUp(p, n, [&] { return queue(round); });
    ++round;
    if (!run) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    ours.add(run->allMs);
    first.add(run->firstMs);
    if (!floor.prepare(p.dataDir.path() / p.floorFile, n)) {
      state.SkipWithError("cannot prepare the floor");
      return;
    }
    const auto t0 = Clock::now();
    if (Error err = floor.run()) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    ref.add(millisSince(t0));
  }

  // One more catch-up, not timed, with the engine thread's system calls counted: the thread is held at its
  // first job until strace has attached to it.
  std::promise<pid_t> tid;
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  Result<CatchupRun> counted = CatchupRun{};
  std::optional<Syscalls> sys;
  std::thread bob([&] {
    counted = catchUp(
        p, n, [&] { return queue(round); },
        [&](Engine& e) {
          e.enqueue([&, goFuture](const Context&) {
            tid.set_value(static_cast<pid_t>(::gettid()));
            goFuture.wait();
          });
        });
  });
  const pid_t engineTid = tid.get_future().get();
  sys = countSyscalls(
      engineTid, p.dataDir.path() / "strace.txt", [&] { go.set_value(); }, [&] { bob.join(); });
  report(state, "ours", ours);
  report(state, "first", first);
  report(state, "ref", ref);
  state.counters["vs_ref"] = ours.median() / ref.median();
  if (counted && sys) {
    state.counters["sys_per_text"] = sys->total / n;
    state.counters["syncs_per_text"] = sys->syncs / n;
  }
}

// A round's texts with the client that sends them.
using SealedTexts = Result<std::pair<harness::Client*, std::vector<wire::Request>>>;

// The rows of one kind of catch-up on clients of type P, which start with bob offline; `seal(p, n, round)` seals
// the round's n texts, which their sender then posts.
template <class P>
void catchupBench(benchmark::State& state, Kind kind, const std::function<SealedTexts(P&, int, int)>& seal) {
  const int n = static_cast<int>(state.range(0));
  P p;
  if (!p.start()) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  Floor floor(kind);
  catchupRows(state, p, floor, n, [&](int round) -> Error {
    auto sealed = seal(p, n, round);
    if (!sealed) return sealed.error();
    return postAll(*sealed->first, sealed->second);
  });
}

// Sealed texts from one sender, or the sealing's error.
SealedTexts from(harness::Client& sender, Result<std::vector<wire::Request>> reqs) {
  if (!reqs) return reqs.error();
  return std::pair{&sender, std::move(*reqs)};
}

SealedTexts sealDirect(Offline& p, int n, int round) {
  return from(*p.alice, sealTexts(*p.alice, p.bob->deviceId(), n, round));
}

void BM_Catchup(benchmark::State& state) { catchupBench<Offline>(state, Kind::Direct, sealDirect); }
BENCHMARK(BM_Catchup)->Arg(1'000)->Arg(10'000)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// An account with a long history: 1,000,000 messages over two years in 500 conversations, taken in up to a
// minute ago, with the replay keys the guard keeps of them (those of the last week of server time, two an
// envelope: its id and, at a scattered place as a hash's would be, its sealed bytes; in the order they came).
constexpr int kHistoryMessages = 1'000'000;

Error fillHistory(const std::filesystem::path& db) {
  auto opened = store::Store::open(db, testDBKey().span());
  if (!opened) return opened.error();
  const int64_t end = base::unixMillis(std::chrono::system_clock::now()) - 60'000;
  const int64_t step = 2LL * 365 * 86'400'000 / kHistoryMessages;
  const int64_t start = end - step * kHistoryMessages;
  const int64_t weekAgo = end - std::chrono::duration_cast<std::chrono::milliseconds>(kReplayHorizon).count();
  Error err = opened->tx(Context::background(), [&](store::Tx& t) -> Error {
    return store::testing::exec(
        t, base::sprintf(
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<499) "
               "INSERT OR IGNORE INTO conversations(conv_id,kind,title) SELECT 'c'||i,1,'c'||i FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<%d) "
               "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,server_ts,body,mine,"
               "undecryptable) SELECT printf('h%%08d',i),'c'||(i%%500),'c'||(i%%500),'d1',%d+i*%d,"
               "%d+i*%d,'message number '||i||' of a long history',0,0 FROM n;"
               "INSERT OR IGNORE INTO seen(msg_id,at) SELECT k,at FROM (SELECT rowid AS r,0 AS o,sender_user||':'||msg_id AS k,"
               "server_ts AS at FROM messages WHERE server_ts>=%d UNION ALL SELECT rowid,1,"
               "sender_user||'#'||printf('%%07d%%057d',(rowid*7919)%%1000003,rowid),server_ts FROM messages "
               "WHERE server_ts>=%d) ORDER BY r,o;",
               kHistoryMessages - 1, start, step, start, step, weekAgo, weekAgo));
  });
  if (err) return err;
  return opened->close();
}

// Bob's account and the floor's store both hold that history.
struct OfflineBigAccount : Offline {
  OfflineBigAccount() { floorFile = "floor-history.sqlite"; }

  bool start() {
    if (!Offline::start()) return false;
    for (const auto& db : {dataDir.path() / "bob" / "db.sqlite", dataDir.path() / floorFile}) {
      if (fillHistory(db)) return false;
    }
    return true;
  }
};

// Catch-up of n texts into the account with a long history, beside the floor in a store with the same history.
void BM_CatchupBigAccount(benchmark::State& state) {
  catchupBench<OfflineBigAccount>(state, Kind::Direct, sealDirect);
}
BENCHMARK(BM_CatchupBigAccount)->Arg(10'000)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alice and bob in a group, bob holding alice's sender key, and bob offline.
struct OfflineGroup : TwoClients {
  std::string groupId;

  bool start() {
    if (!TwoClients::start()) return false;
    Error err = alice->run([&](const Context& ctx) -> Error {
      auto conv = alice->engine().CreateGroup(ctx, "Catch-up", {"bob"});
      if (!conv) return conv.error();
      groupId = conv->id;
      return Error();
    });
    if (err || !alice->sendText(groupId, "hello group") || !bob->waitMessage("hello group", 30s)) return false;
    bob->stop();
    return true;
  }
};

// Alice's next n group texts, sealed under her sender key as her engine would seal them, each as its own
// GroupSend. The advanced key is stored back.
Result<std::vector<wire::Request>> sealGroupTexts(harness::Client& alice, const std::string& groupId, int n,
                                                  int round) {
  std::vector<wire::Request> out;
  Error err = alice.run([&](const Context& ctx) -> Error {
    EngineTestPeer peer(alice.engine());
    return alice.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
      auto own = t.ownSenderKey(groupId);
      if (!own) return own.error();
      auto key = group::Unmarshal(own->state.span());
      if (!key) return key.error();
      for (int i = 0; i < n; ++i) {
        content::Content c;
        c.mutable_text()->set_body("caught up " + std::to_string(round) + "-" + std::to_string(i));
        c.set_conv_id(groupId);
        c.set_sent_ts(1'700'000'000'000 + i);
        const std::string id = peer.newMsgID();
        auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), id);
        auto msg = key->Encrypt(alice.username(), alice.deviceId(), padded.span());
        if (!msg) return msg.error();
        wire::Request req;
        auto* send = req.mutable_group_send();
        send->set_group_id(groupId);
        send->set_msg_id(id);
        send->set_ciphertext(msg->SerializeAsString());
        out.push_back(std::move(req));
      }
      auto next = key->Marshal();
      key->Wipe();
      return t.putOwnSenderKey(groupId, next.span(), own->distributedTo);
    });
  });
  if (err) return err;
  return out;
}

void BM_CatchupGroup(benchmark::State& state) {
  catchupBench<OfflineGroup>(state, Kind::Group, [](OfflineGroup& p, int n, int round) {
    return from(*p.alice, sealGroupTexts(*p.alice, p.groupId, n, round));
  });
}
BENCHMARK(BM_CatchupGroup)->Arg(1'000)->Arg(4'300)->Arg(10'000)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// n texts to bob from a new contact, each sealed by the contact's engine on the session it starts with bob's
// bundle: every one a prekey message, since bob never answers. Each as its own Send.
Result<std::vector<wire::Request>> sealOpeningTexts(harness::Client& from, const std::string& bobDevice, int n) {
  std::vector<wire::Request> out;
  Error err = from.run([&](const Context& ctx) -> Error {
    EngineTestPeer peer(from.engine());
    for (int i = 0; i < n; ++i) {
      content::Content c;
      c.mutable_text()->set_body("first words " + std::to_string(i));
      c.set_sent_ts(1'700'000'000'000 + i);
      const std::string id = peer.newMsgID();
      auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), id);
      auto env = peer.seal(ctx, "bob", bobDevice, padded.span(), id);
      if (!env) return env.error();
      if (env->type() != wire::ENVELOPE_PREKEY) return Error::msg("not an opening message");
      out.push_back(sendToBob(bobDevice, id, env->type(), env->ciphertext()));
    }
    return Error();
  });
  if (err) return err;
  return out;
}

// Bob offline, and a new contact for every round (kept until the end).
struct OfflineOpening : TwoClients {
  std::vector<std::unique_ptr<harness::Client>> contacts;

  bool start() {
    if (!TwoClients::start()) return false;
    bob->stop();
    return true;
  }

  Result<harness::Client*> newContact(int round) {
    const std::string name = "contact" + std::to_string(round);
    contacts.push_back(std::make_unique<harness::Client>(*srv, dataDir.path() / name));
    auto& c = *contacts.back();
    if (Error e = c.setUp(newAccount(name), true)) return e;
    if (Error e = c.start()) return e;
    if (!c.waitConnected()) return Error::msg("the contact did not connect");
    return &c;
  }
};

void BM_CatchupOpening(benchmark::State& state) {
  catchupBench<OfflineOpening>(state, Kind::Opening, [](OfflineOpening& p, int n, int round) -> SealedTexts {
    auto contact = p.newContact(round);
    if (!contact) return contact.error();
    return from(**contact, sealOpeningTexts(**contact, p.bob->deviceId(), n));
  });
}
BENCHMARK(BM_CatchupOpening)->Arg(1'000)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of first texts from many new senders: per sender one key agreement as the responder and its
// ratchet state, then its texts opened on it; every text unpadded, parsed and stored as a message row with its
// seen mark, 100 to a commit, as Floor stores them.
struct SendersFloor {
  SendersFloor(int perSender, const int& withOpk) : perSender(perSender), withOpk(withOpk) {}

  struct Sender {
    base::Bytes dhPub;                // the sender device's key, as its verified record gives it
    std::vector<std::string> sealed;  // its prekey messages
  };
  int perSender;
  const int& withOpk;  // of the round's senders, how many found a one-time prekey in the receiver's bundle
  session::testing::Peer bob;
  std::vector<Sender> senders;
  std::optional<store::Store> st;
  int next = 0;

  bool prepare(const std::filesystem::path& path, int n) {
    senders.clear();
    for (int s = 0; s < n / perSender; ++s) {
      identity::Device device = identity::NewDevice();
      auto init = session::Initiate(device, bob.bundle(s < withOpk));
      if (!init) return false;
      auto a = session::InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(),
                                      init->RemoteRatchetPub);
      if (!a) return false;
      const auto dhPub = device.DH.publicKey();
      Sender out{base::Bytes(dhPub.begin(), dhPub.end()), {}};
      for (int i = 0; i < perSender; ++i) {
        content::Content c;
        c.mutable_text()->set_body("first words " + std::to_string(s) + "-" + std::to_string(i));
        c.set_sent_ts(1'700'000'000'000 + i);
        auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), "m" + std::to_string(i));
        auto msg = a->Encrypt(padded.span());
        if (!msg) return false;
        content::PreKeyMessage pk = init->PreKey;
        *pk.mutable_message() = std::move(*msg);
        out.sealed.push_back(pk.SerializeAsString());
      }
      a->Wipe();
      senders.push_back(std::move(out));
    }
    return openFloorStore(st, path);
  }

  Error run() {
    std::vector<std::pair<size_t, size_t>> texts;  // (sender, text)
    for (size_t s = 0; s < senders.size(); ++s) {
      for (size_t i = 0; i < senders[s].sealed.size(); ++i) texts.emplace_back(s, i);
    }
    std::optional<session::State> state;
    auto wipe = base::ScopeExit([&] {
      if (state) state->Wipe();
    });
    auto open = [&](size_t k) -> Result<base::SecretBytes> {
      const auto [s, i] = texts[k];
      content::PreKeyMessage pk;
      if (!pk.ParseFromString(senders[s].sealed[i])) return Error::msg("bad message");
      if (i == 0) {
        if (state) state->Wipe();
        auto r = session::Respond(bob.device, bob.spk, pk.has_opk() ? &bob.opk : nullptr, senders[s].dhPub,
                                  base::bytesOf(pk.ek_pub()));
        if (!r) return r.error();
        state = session::InitResponder(r->SK.span(), r->AD, r->HKa.span(), r->NHKb.span(), bob.spk);
      }
      return state->Decrypt(&pk.message(), std::chrono::system_clock::now());
    };
    return storeOpened(*st, next, texts.size(), open,
                       [&](size_t k) { return "sender" + std::to_string(texts[k].first); });
  }
};

// Bob offline, and every round new contacts, each a bare device on the stand-in that seals its texts to bob as
// its engine would: on the session it starts with bob's bundle, so every one is a prekey message.
struct OfflineSenders : TwoClients {
  int withOpk = 0;  // of the last round's senders, how many found a one-time prekey in bob's bundle
  uint64_t ids = 0;

  bool start() {
    if (!TwoClients::start()) return false;
    bob->stop();
    return true;
  }

  Error queue(int round, int senders, int perSender) {
    withOpk = 0;
    for (int s = 0; s < senders; ++s) {
      if (Error e = queueFrom("r" + std::to_string(round) + "sender" + std::to_string(s), perSender)) return e;
    }
    return Error();
  }

  Error queueFrom(const std::string& name, int n) {
    const Context ctx = Context::background().withTimeout(60s);
    BareDevice dev{newAccount(name), identity::NewDevice(), nullptr};
    if (Error e = dev.connect(*srv, true)) return e;
    auto close = base::ScopeExit([&] { dev.conn->Close(); });
    wire::Request ask;
    ask.mutable_get_bundle()->set_username("bob");
    ask.mutable_get_bundle()->set_device_id(bob->deviceId());
    auto resp = transport::Check(dev.conn->Do(ctx, ask));
    if (!resp) return resp.error();
    session::Bundle b;
    b.IKSignPub = base::toBytes(resp->bundle().ik_sign_pub());
    b.Device = resp->bundle().device();
    b.SPK = resp->bundle().spk();
    if (resp->bundle().has_opk()) b.OPK = resp->bundle().opk();
    withOpk += b.OPK.has_value();
    auto init = session::Initiate(dev.device, b);
    if (!init) return init.error();
    auto st =
        session::InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(), init->RemoteRatchetPub);
    if (!st) return st.error();
    auto wipe = base::ScopeExit([&] { st->Wipe(); });
    for (int i = 0; i < n; ++i) {
      content::Content c;
      c.mutable_text()->set_body("first words " + name + "-" + std::to_string(i));
      c.set_sent_ts(1'700'000'000'000 + i);
      std::array<uint8_t, 10> r{};  // the count in the bytes the id keeps whole
      const uint64_t k = ++ids;
      std::memcpy(r.data() + 3, &k, 7);
      const std::string id = uuidV7(base::unixMillis(std::chrono::system_clock::now()), r);
      auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), id);
      auto msg = st->Encrypt(padded.span());
      if (!msg) return msg.error();
      content::PreKeyMessage pk = init->PreKey;
      *pk.mutable_message() = std::move(*msg);
      if (Error e = checked(
              dev.conn->Do(ctx, sendToBob(bob->deviceId(), id, wire::ENVELOPE_PREKEY, pk.SerializeAsString())))) {
        return e;
      }
    }
    return Error();
  }
};

void BM_CatchupManySenders(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0)), perSender = static_cast<int>(state.range(1));
  OfflineSenders p;
  if (!p.start()) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  SendersFloor floor(perSender, p.withOpk);
  catchupRows(state, p, floor, senders * perSender, [&](int round) { return p.queue(round, senders, perSender); });
}
BENCHMARK(BM_CatchupManySenders)
    ->Args({200, 1})
    ->Args({100, 10})
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The many new senders' texts whose bundle held a one-time prekey: those whose first prekey message names one.
int spentOpks(const std::vector<wire::Envelope>& envs) {
  std::set<std::string> seen;
  int n = 0;
  for (const auto& e : envs) {
    if (!seen.insert(e.from_user()).second) continue;
    content::PreKeyMessage pk;
    n += pk.ParseFromString(e.ciphertext()) && pk.has_opk();
  }
  return n;
}

// Bob and whoever writes to him on the scripted server, in process.
struct InProcess {
  FakeHub hub;
  test::Dev bob{hub, newAccount("bob"), test::t0()};
  std::unique_ptr<test::Dev> alice;
  std::string conv = "bob";                         // alice's conversation with bob, or their group
  std::vector<std::unique_ptr<test::Dev>> senders;  // the round's new contacts
  std::vector<wire::Envelope> envs;                 // the round's envelopes, queued for bob
  int withOpk = 0;
  int round = 0;

  // Alice with a session both ways, or in a group whose sender key bob holds.
  bool start(Kind kind) {
    if (kind == Kind::Opening) return true;
    alice = std::make_unique<test::Dev>(hub, newAccount("alice"), test::t0());
    alice->startDirect("bob");
    if (kind == Kind::Group) conv = alice->createGroup("Catch-up", {"bob"});
    alice->send(conv, "hello");
    alice->peer().flush(test::bg());
    bob.deliver();
    if (kind == Kind::Direct) {
      bob.send("alice", "hello back");
      bob.peer().flush(test::bg());
      alice->deliver();
    }
    return bob.messages(kind == Kind::Group ? conv : "alice").size() == (kind == Kind::Direct ? 2u : 1u);
  }

  // n texts from `from` to `to`, sealed and queued. The sender's clock moves on a millisecond a text, as a
  // real sender's does between texts: a frozen clock would give every message id (a time, then random bytes)
  // the same time, so that the receiver's rows would land at random places in its indexes instead of at
  // their ends, which no real sender's texts do.
  static void write(test::Dev& from, const std::string& to, int n, const std::string& label) {
    for (int i = 0; i < n; ++i) {
      from.clock->advance(std::chrono::milliseconds(1));
      from.send(to, label + "-" + std::to_string(i));
    }
    from.peer().flush(test::bg());
  }

  // The round's n texts: alice's, or from a new contact, or from `count` new contacts with n / count each.
  void queue(Kind kind, int n, int count = 1) {
    senders.clear();
    const std::string r = std::to_string(round++);
    if (kind != Kind::Opening) {
      write(*alice, conv, n, "caught up " + r);
    } else {
      for (int s = 0; s < count; ++s) {
        const std::string name = "r" + r + "contact" + std::to_string(s);
        senders.push_back(std::make_unique<test::Dev>(hub, newAccount(name), test::t0()));
        senders.back()->startDirect("bob");
        write(*senders.back(), "bob", n / count, "first words " + name);
      }
    }
    envs = hub.take("bob", bob.id);
    withOpk = spentOpks(envs);
  }

  // Hands the round's envelopes to bob as a connection brings them; the texts he showed.
  size_t catchUp() {
    constexpr size_t kArriving = 1'000;
    bob.take();
    for (size_t from = 0; from < envs.size(); from += kArriving) {
      bob.arrive(std::vector<wire::Envelope>(
          envs.begin() + static_cast<std::ptrdiff_t>(from),
          envs.begin() + static_cast<std::ptrdiff_t>(std::min(envs.size(), from + kArriving))));
    }
    return bob.ofCase(apipb::Event::kMessageAdded).size();
  }
};

// In-process catch-ups of n texts, `queue` making each round's, beside the floor in the same loop.
template <class F>
void inProcessRows(benchmark::State& state, InProcess& p, F& floor, int n, const std::function<void()>& queue) {
  Runs ours, ref;
  for (auto _ : state) {
    queue();
    if (p.envs.size() != static_cast<size_t>(n)) {
      state.SkipWithError("the texts were not queued");
      return;
    }
    const auto t0 = Clock::now();
    const size_t shown = p.catchUp();
    ours.add(millisSince(t0));
    if (shown != static_cast<size_t>(n)) {
      state.SkipWithError("not every text was shown");
      return;
    }
    if (!floor.prepare(p.bob.dir.path() / "floor.sqlite", n)) {
      state.SkipWithError("cannot prepare the floor");
      return;
    }
    const auto f0 = Clock::now();
    if (Error err = floor.run()) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    ref.add(millisSince(f0));
  }
  report(state, "ours", ours);
  report(state, "ref", ref);
  state.counters["vs_ref"] = ours.median() / ref.median();
}

void BM_CatchupInProcess(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  InProcess p;
  if (!p.start(kind)) {
    state.SkipWithError("cannot set the clients up");
    return;
  }
  Floor floor(kind);
  inProcessRows(state, p, floor, n, [&] { p.queue(kind, n); });
}
BENCHMARK(BM_CatchupInProcess)
    ->Args({static_cast<int>(Kind::Direct), 1'000})
    ->Args({static_cast<int>(Kind::Group), 1'000})
    ->Args({static_cast<int>(Kind::Opening), 1'000})
    ->Args({static_cast<int>(Kind::Direct), 4'300})
    ->Args({static_cast<int>(Kind::Group), 4'300})
    ->Args({static_cast<int>(Kind::Direct), 10'000})
    ->Args({static_cast<int>(Kind::Group), 10'000})
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CatchupManySendersInProcess(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0)), perSender = static_cast<int>(state.range(1));
  InProcess p;
  SendersFloor floor(perSender, p.withOpk);
  inProcessRows(state, p, floor, senders * perSender, [&] { p.queue(Kind::Opening, senders * perSender, senders); });
}
BENCHMARK(BM_CatchupManySendersInProcess)
    ->Args({200, 1})
    ->Args({100, 10})
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double cpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The crypto of one text: encrypt on one side, decrypt on the other, with the state's JSON round trips the
// engine makes for each message; beside the same on the states kept in memory.
void BM_RatchetPerText(benchmark::State& state) {
  const bool turn = state.range(0) != 0;
  session::testing::Pair ours, ref;
  if (!session::testing::setUp(ours) || !session::testing::setUp(ref)) {
    state.SkipWithError("no session");
    return;
  }
  auto padded = padWithMsgID(base::bytesOf(std::string(60, 't')), "01890a5d-ac96-774b-bcce-b302099a8057");
  double oursUs = 0, refUs = 0;
  for (auto _ : state) {
    double t0 = cpuMicros();
    auto a = session::Unmarshal(ours.a.Marshal().span());
    auto msg = a->Encrypt(padded.span());
    ours.a = std::move(*a);
    auto b = session::Unmarshal(ours.b.Marshal().span());
    auto plain = b->Decrypt(&*msg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(plain);
    ours.b = std::move(*b);
    if (turn) std::swap(ours.a, ours.b);  // the other side answers: each message turns the ratchet
    double t1 = cpuMicros();
    auto refMsg = ref.a.Encrypt(padded.span());
    auto refPlain = ref.b.Decrypt(&*refMsg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(refPlain);
    if (turn) std::swap(ref.a, ref.b);
    double t2 = cpuMicros();
    if (!plain || !refPlain) {
      state.SkipWithError("decrypt failed");
      return;
    }
    oursUs += t1 - t0;
    refUs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = oursUs / n;
  state.counters["ref_us"] = refUs / n;
  state.counters["vs_ref"] = oursUs / refUs;
  state.SetLabel(turn ? "ratchet turn" : "same chain");
}
BENCHMARK(BM_RatchetPerText)->ArgName("turn")->Arg(0)->Arg(1);

// One store transaction of the kind each received text commits, on disk, encrypted and plain alternately.
void BM_StoreCommitPerText(benchmark::State& state) {
  TempDir dir{false};
  CommitStore enc, plain;
  if (!enc.open(dir.path() / "enc.sqlite", true) || !plain.open(dir.path() / "plain.sqlite", false)) {
    state.SkipWithError("no store");
    return;
  }
  std::vector<double> ours, ref;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Error err = enc.commit();
    ours.push_back(millisSince(t0));
    t0 = Clock::now();
    if (!err) err = plain.commit();
    ref.push_back(millisSince(t0));
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours, 0.50);
  state.counters["ref_p50_ms"] = percentile(ref, 0.50);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);
}
BENCHMARK(BM_StoreCommitPerText)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the memory of a large catch-up ----

// The process's heap in use (every arena's blocks and those mapped on their own), its resident size, and the
// part of the heap that SQLite holds (mostly its page caches), MiB.
struct Memory {
  double heap = 0, rss = 0, sqlite = 0;
};

Memory memoryNow() {
  constexpr double kMiB = 1 << 20;
  const struct mallinfo2 mi = ::mallinfo2();
  Memory m;
  m.heap = static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB;
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  m.rss = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMiB;
  m.sqlite = static_cast<double>(sqlite3_memory_used()) / kMiB;
  return m;
}

// The highest of each, sampled every 10 ms on a thread of its own until it goes.
class PeakMemory {
 public:
  PeakMemory() : peak_(memoryNow()), thread_([this] { sample(); }) {}
  ~PeakMemory() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Memory peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  void sample() {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, 10ms, [&] { return stop_; })) {
      lk.unlock();
      const Memory now = memoryNow();
      lk.lock();
      peak_.heap = std::max(peak_.heap, now.heap);
      peak_.rss = std::max(peak_.rss, now.rss);
      peak_.sqlite = std::max(peak_.sqlite, now.sqlite);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Memory peak_;
  std::thread thread_;
};

// Bob's catch-up of n queued texts, with the process's memory before his start, at its highest during the
// catch-up, and 3 s after his last text (the client idle, still connected; past the pause after which a large
// catch-up gives its memory back).
struct MemoryRun {
  Memory before, peak, after;
};

Result<MemoryRun> catchUpMemory(Offline& p, int n, int round) {
  auto reqs = sealTexts(*p.alice, p.bob->deviceId(), n, round);
  if (!reqs) return reqs.error();
  for (const auto& r : *reqs) {
    if (Error e = p.alice->engine().post(r)) return e;
  }
  reqs->clear();
  const auto until = Clock::now() + 900s;
  while (p.srv->queueLength("bob", p.bob->deviceId()) < static_cast<size_t>(n)) {
    if (Clock::now() > until) return Error::msg("the texts were not queued");
    std::this_thread::sleep_for(50ms);
  }
  std::mutex mu;
  std::condition_variable cv;
  int added = 0;
  p.bob->setOnEvent([&](const apipb::Event& e) {
    if (!e.has_message_added() || e.message_added().message().mine()) return;
    std::lock_guard lk(mu);
    if (++added == n) cv.notify_all();
  });
  MemoryRun out;
#ifdef __GLIBC__
  ::malloc_trim(0);  // what the rounds before left free
#endif
  out.before = memoryNow();
  {
    PeakMemory peak;
    if (Error e = p.bob->start()) return e;
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 900s, [&] { return added >= n; })) return Error::msg("not every text arrived");
    }
    out.peak = peak.peak();
  }
  std::this_thread::sleep_for(3s);
  out.after = memoryNow();
  p.bob->setOnEvent(nullptr);
  p.bob->stop();
  return out;
}

// The receiver's memory over a catch-up of n queued texts: ours (the stand-in pushing the queue in pieces as
// acknowledgements come, the client giving memory back once the deliveries pause) beside the reference
// behaviour in the same loop (the stand-in pushing the whole queue at authentication, nothing given back).
// The stand-in and the sender share the process, so the figures are the process's growth from just before
// the receiver's start; the receiver keeps no list of its events. The stand-in frees each queued envelope as
// it is acknowledged (about 0.9 KiB each), which takes the heap below its start by the end.
void BM_CatchupMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Offline ours(true, testserver::kPushWindow), ref(true, std::numeric_limits<size_t>::max());
  if (!ours.start() || !ref.start()) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  ref.bob->adjustDeps = [](Deps& d) { d.ReleaseMemoryAfter = std::numeric_limits<size_t>::max(); };
  ours.bob->keepEvents = ref.bob->keepEvents = false;
  std::vector<double> peak[2], after[2], heapPeak[2], heapAfter[2], sqlitePeak[2], sqliteAfter[2];
  int round = 0;
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      auto run = catchUpMemory(which == 0 ? ours : ref, n, round);
      if (!run) {
        state.SkipWithError(run.error().text().c_str());
        return;
      }
      peak[which].push_back(run->peak.rss - run->before.rss);
      after[which].push_back(run->after.rss - run->before.rss);
      heapPeak[which].push_back(run->peak.heap - run->before.heap);
      heapAfter[which].push_back(run->after.heap - run->before.heap);
      sqlitePeak[which].push_back(run->peak.sqlite - run->before.sqlite);
      sqliteAfter[which].push_back(run->after.sqlite - run->before.sqlite);
    }
    ++round;
  }
  // Growth in MiB, median of every run (none is a warm-up: each starts from what the one before left) with
  // the highest: resident at the peak and after, heap in use likewise.
  for (int which = 0; which < 2; ++which) {
    const std::string who = which == 0 ? "ours" : "ref";
    state.counters[who + "_rss_peak"] = percentile(peak[which], 0.5);
    state.counters[who + "_rss_peak_hi"] = percentile(peak[which], 1.0);
    state.counters[who + "_rss_after"] = percentile(after[which], 0.5);
    state.counters[who + "_rss_after_hi"] = percentile(after[which], 1.0);
    state.counters[who + "_heap_peak"] = percentile(heapPeak[which], 0.5);
    state.counters[who + "_heap_after"] = percentile(heapAfter[which], 0.5);
    state.counters[who + "_sqlite_peak"] = percentile(sqlitePeak[which], 0.5);
    state.counters[who + "_sqlite_after"] = percentile(sqliteAfter[which], 0.5);
  }
}
BENCHMARK(BM_CatchupMemory)->Arg(10'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
