// Random schedules of group life played against whole clients over the stand-in server, every store on disk, with
// a small model beside them that says what bob must end up showing for each group text. What a group text
// depends on (its group's state, its sender's membership, its sender key) may come late or fail for a while;
// bob restarts or is killed with SIGKILL; his clock jumps past the ten-minute wait; members and strangers flood
// his waiting table within and past their shares; a member sends messages whose iteration lies far ahead of its
// chain; a group the server never had is announced to him.
//
// The model is deliberately simpler than the engine and shares none of its code: for each text it keeps the
// endings bob may show — opened (once, in its key's order), a placeholder (its wait ran out, or a bound gave it
// up), or nothing at all (its sender is settled as not a member) — and a text bob neither opened nor showed as a
// placeholder is lost without a trace unless its ending may be nothing. The chain work of the whole run is held
// to what the texts sent can cost: each text once per receiving device, and each far-ahead message at most
// 2,000 steps past what its key gave up.
//
// Seeds: the fixed ones below run in CI; QUORL_MODEL_SEEDS="first:count" plays more (scripts/model-test). A failing
// seed prints its schedule; every seed that found a fault is kept in kFixedSeeds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::eventually;

// ---- the model ----

// One group text sent in the schedule and the endings bob may show for it.
struct Text {
  std::string msgId, group, user, device, body;
  uint32_t keyId = 0;
  int seq = 0;  // its place among the texts sent under its key
  bool mayOpen = true, mayPlaceholder = false, mayVanish = false;
  bool hostile = false;
  std::chrono::minutes age{0};  // time passed on bob's clock while it had not shown
  std::string why;              // why more than opening is allowed
};

// What the waiting table must hold for members, with `rows` its bound: each sender a fifth (all groups together),
// each stored group two fifths, within which each sender keeps a reserve of a fiftieth of it, and the groups not
// stored a quarter together, of which each such group is sure of 4.3 % (4,300 texts of a 100,000-row table).
// Every text sent while something it depends on is held back is counted as waiting in every share it could be
// in, whether or not the model expects it to find room there: a text the model judges past its sender's share
// (counted there with texts that in fact went straight through) may still find room and take its group's.
// Counting more than waits only makes the model allow more.
class Model {
 public:
  explicit Model(int64_t rows) : rows_(rows > 0 ? rows : 100'000) {}

  std::map<std::string, std::set<std::string>> members;  // the server's truth: group -> users

  // A text sent by a member, `exposed` when something it depends on was held back as it went, `stored` when bob
  // had the group's state at that moment. A text of a group bob has not stored yet waits for its state, held back
  // or not: its server check may still be on its way when a fault begins.
  void sent(Text t, bool exposed, bool stored) {
    exposed = exposed || !stored;
    if (!members[t.group].count(t.user)) {
      t.mayOpen = false;
      t.mayVanish = true;
      t.mayPlaceholder = true;
      t.why = "sent by a non-member";
    } else if (exposed && !room(t.group, t.user, stored)) {
      t.mayPlaceholder = true;
      t.why = "past its share while held back";
    }
    if (tainted_.count(keyOf(t))) {
      t.mayPlaceholder = true;
      t.why = "its key's own signer moved its chain far ahead";
    }
    // Strangers' junk in a stored group goes once the server says they are not in it, which may come before this
    // text or after: its room is judged with the junk still there.
    if (exposed) take(t.group, t.user, stored);
    index_[t.msgId] = texts.size();
    texts.push_back(std::move(t));
  }

  // A message whose signature holds and whose body cannot open, far ahead of its chain.
  void hostile(Text t, bool exposed, bool stored) {
    exposed = exposed || !stored;
    t.hostile = true;
    t.mayOpen = false;
    t.mayPlaceholder = t.mayVanish = true;
    t.why = "far ahead, its body does not open";
    if (exposed) take(t.group, t.user, stored);
    tainted_.insert(keyOf(t));
    index_[t.msgId] = texts.size();
    texts.push_back(std::move(t));
  }

  // A text in a group the server does not have: it must never open, and with the group never stored, no
  // placeholder can show for it either. It waits for its group's check, in its sender's share too, until the
  // server's word drops it: that may come well after a settle, when the check is at its longest back-off.
  void phantom(Text t, bool ages) {
    t.mayOpen = t.mayPlaceholder = false;
    t.mayVanish = true;
    t.why = "its group does not exist at the server";
    junk_.push_back({t.group, false, ages, {}, t.user});
    index_[t.msgId] = texts.size();
    texts.push_back(std::move(t));
  }

  // Junk from strangers that never opens: it only takes room until its wait runs out. Its wait starts when bob
  // takes it in; where the run could not see that happen (`ages` false), it takes room for the whole run.
  void junk(const std::vector<std::string>& groups, bool stored, bool ages) {
    for (const auto& group : groups) junk_.push_back({group, stored, ages, {}, {}});
  }

  // Everything held back came and was settled: the rows of members' texts are free again.
  void settled() {
    bySender_.clear();
    byGroup_.clear();
    byGroupSender_.clear();
    members_ = unknown_ = 0;
  }

  // Bob's clock moved on by `d`: the texts not yet shown may reach the end of their wait.
  void passed(std::chrono::minutes d, const std::set<std::string>& shown) {
    for (auto& t : texts) {
      if (shown.count(t.msgId)) continue;
      t.age += d;
      if (t.age >= 10min && !t.mayPlaceholder) {
        t.mayPlaceholder = true;
        t.why = "its wait ran out";
      }
    }
    for (auto& j : junk_) {
      if (j.ages) j.age += d;
    }
    std::erase_if(junk_, [](const Junk& j) { return j.age >= 10min; });
  }

  void removed(const std::string& group, const std::string& user, const std::set<std::string>& shown) {
    members[group].erase(user);
    for (auto& t : texts) {
      if (t.group == group && t.user == user && !shown.count(t.msgId)) {
        t.mayPlaceholder = t.mayVanish = true;
        t.why = "its sender was removed before it showed";
      }
    }
  }

  void added(const std::string& group, const std::string& user) {
    members[group].insert(user);
    // A text refused as a non-member's may meet the server's record after the add and open after all.
    for (auto& t : texts) {
      if (t.group == group && t.user == user && !t.mayOpen && !t.hostile) t.mayOpen = true;
    }
  }

  Text* find(const std::string& msgId) {
    auto it = index_.find(msgId);
    return it == index_.end() ? nullptr : &texts[it->second];
  }

  std::vector<Text> texts;

 private:
  struct Junk {
    std::string group;
    bool stored;
    bool ages;
    std::chrono::minutes age;
    std::string user;  // a member's text in a group the server does not have; strangers' junk: empty
  };
  static std::string keyOf(const Text& t) { return t.group + "/" + t.device + "/" + std::to_string(t.keyId); }

  // Junk in `group` (every group: empty) that takes room.
  int64_t junkIn(const std::string& group) const {
    return std::count_if(junk_.begin(), junk_.end(), [&](const Junk& j) { return group.empty() || j.group == group; });
  }
  int64_t junkUnknown() const {
    return std::count_if(junk_.begin(), junk_.end(), [](const Junk& j) { return !j.stored; });
  }

  bool room(const std::string& group, const std::string& user, bool stored) const {
    const int64_t senderShare = rows_ / 5, groupShare = 2 * rows_ / 5, reserve = groupShare / 50;
    const int64_t unknownShare = rows_ / 4;
    auto at = [](const auto& m, const auto& k) -> int64_t {
      auto it = m.find(k);
      return it == m.end() ? 0 : it->second;
    };
    const int64_t junkFromUser =
        std::count_if(junk_.begin(), junk_.end(), [&](const Junk& j) { return !j.user.empty() && j.user == user; });
    if (at(bySender_, user) + junkFromUser >= senderShare) return false;
    if (members_ + junkIn("") >= rows_) return false;
    // A new group's state may come after its texts: at least 4,300 of every 100,000 rows are kept for the texts
    // of one group not stored yet, whoever sends them (strangers' texts in it included).
    if (!stored) {
      return unknown_ + junkUnknown() < unknownShare && at(byGroup_, group) + junkIn(group) < rows_ * 43 / 1000;
    }
    return at(byGroup_, group) + junkIn(group) < groupShare || at(byGroupSender_, group + "/" + user) < reserve;
  }
  void take(const std::string& group, const std::string& user, bool stored) {
    ++bySender_[user];
    ++byGroup_[group];
    ++byGroupSender_[group + "/" + user];
    ++members_;
    if (!stored) ++unknown_;
  }

  int64_t rows_;
  std::map<std::string, int64_t> bySender_, byGroup_, byGroupSender_;
  int64_t members_ = 0, unknown_ = 0;
  std::vector<Junk> junk_;
  std::set<std::string> tainted_;
  std::map<std::string, size_t> index_;
};

// ---- the run ----

// The devices that send: alice's two (she creates every group; bob has never looked her second one up when the
// run starts), carol and dave (known to bob from a direct text, added to and removed from groups), and mallory,
// a member of the first group who sends far-ahead messages.
enum Dev { kAlice, kAlice2, kCarol, kDave, kMallory, kDevices };
const char* const kUser[kDevices] = {"alice", "alice", "carol", "dave", "mallory"};

class Run {
 public:
  explicit Run(uint64_t seed) : seed_(seed), rng_(seed) {}

  ~Run() {
    for (auto& c : devs_) c.reset();
    bob_.reset();
    srv_.reset();
  }

  // Plays the seed's schedule; returns what went wrong, empty when nothing did.
  std::string play() {
    rows_ = pick({600, 600, 600, 0});
    model_ = std::make_unique<Model>(rows_);
    if (std::string e = setUp(); !e.empty()) return "set-up: " + e;
    const uint64_t stepsBefore = group::ChainStepsTaken();
    const int actions = 14 + static_cast<int>(rng_() % 10);
    for (int i = 0; i < actions; ++i) step();
    note("final settle");
    settle();
    // The senders' later texts open however their earlier ones ended.
    for (const auto& [group, users] : model_->members) {
      for (int d = 0; d < kDevices; ++d) {
        if (users.count(kUser[d]) && (d != kMallory || group == groups_[0])) sendTexts(d, group, 2, "tail");
      }
    }
    settle();
    stepsUsed_ = group::ChainStepsTaken() - stepsBefore;
    return check();
  }

  std::string schedule() const { return schedule_.str(); }

  // How strict the model was: the texts that had to open, those that might be placeholders, those that might
  // show nothing.
  std::string strictness() const {
    if (!model_) return "";
    size_t open = 0, placeholder = 0, vanish = 0;
    for (const auto& t : model_->texts) {
      open += t.mayOpen && !t.mayPlaceholder && !t.mayVanish;
      placeholder += t.mayPlaceholder && !t.mayVanish;
      vanish += t.mayVanish;
    }
    return std::to_string(model_->texts.size()) + " texts: " + std::to_string(open) + " must open, " +
           std::to_string(placeholder) + " may be placeholders, " + std::to_string(vanish) + " may vanish";
  }

 private:
  template <typename T>
  T pick(std::initializer_list<T> xs) {
    return *(xs.begin() + rng_() % xs.size());
  }
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  void note(const std::string& s) { schedule_ << "  " << s << "\n"; }

  std::string setUp() {
    auto s = harness::quietServer(serverDir_.path());
    if (!s) return s.error().text();
    srv_ = std::move(*s);
    for (int d = 0; d < kDevices; ++d) {
      devs_[d] = std::make_unique<harness::Client>(*srv_, dataDir_.path() / ("dev" + std::to_string(d)));
      Error err = d == kAlice    ? devs_[d]->setUp(aliceAcct_, true)
                  : d == kAlice2 ? devs_[d]->setUp(sameAccount(aliceAcct_), false)
                                 : devs_[d]->setUp(newAccount(kUser[d]), true);
      if (err) return err.text();
    }
    bob_ = std::make_unique<harness::Client>(*srv_, dataDir_.path() / "bob");
    if (Error err = bob_->setUp(newAccount("bob"), true)) return err.text();
    bob_->adjustDeps = [this](Deps& d) {
      d.Clock = clock_;
      d.Timers = std::make_shared<harness::FastTimers>(20);  // retries and back-offs come soon
      d.KeyWaitRows = rows_;
    };
    for (auto& c : devs_) {
      if (Error err = c->start()) return err.text();
    }
    if (std::string e = startBob(); !e.empty()) return e;
    for (auto& c : devs_) {
      if (!c->waitConnected(30s)) return "a sender did not connect";
    }
    // Bob knows carol's and dave's devices from a direct text each.
    for (int d : {kCarol, kDave}) {
      if (Error err = devs_[d]->startDirect("bob")) return err.text();
      auto m = devs_[d]->sendText("bob", "hello from " + std::string(kUser[d]));
      if (!m) return m.error().text();
      if (!bob_->waitMessage("hello from " + std::string(kUser[d]), 60s)) return "bob did not get a direct text";
    }
    std::string g = createGroup(kAlice, {"bob", "mallory"});
    if (g.empty()) return "the first group was not made";
    return "";
  }

  std::string startBob() {
    Error err = bob_->start([this](Engine& e) {
      EngineTestPeer(e).setFailEnvelope([this](const wire::Envelope& env) -> Error {
        std::lock_guard lk(holdMu_);
        if (env.type() == wire::ENVELOPE_GROUP) {
          reached_.insert(env.msg_id());
          return Error();
        }
        return held_.count(env.from_user()) ? Error::msg("held back by the test") : Error();
      });
    });
    if (err) return err.text();
    return bob_->waitConnected(30s) ? "" : "bob did not connect";
  }

  // ---- what the client shows ----

  // The latest member list a client was shown for a group, and whether it was active.
  static std::optional<std::pair<std::set<std::string>, bool>> view(harness::Client& c, const std::string& group) {
    std::optional<std::pair<std::set<std::string>, bool>> out;
    for (const auto& e : c.events()) {
      if (!e.has_group_updated() || e.group_updated().group().group_id() != group) continue;
      const auto& g = e.group_updated().group();
      out.emplace(std::set<std::string>(g.members().begin(), g.members().end()), g.active());
    }
    return out;
  }

  bool sees(harness::Client& c, const std::string& group, const std::set<std::string>& members,
            std::chrono::seconds limit) {
    return eventually(
        [&] {
          auto v = view(c, group);
          return v && v->second && v->first == members;
        },
        limit);
  }

  bool bobStored(const std::string& group) {
    auto v = view(*bob_, group);
    return v && v->second;
  }

  // The texts bob has shown, here or (before a kill) in a process that is gone: what his store keeps.
  std::set<std::string> shownToBob() {
    std::set<std::string> out;
    for (const auto& e : bob_->events()) {
      if (e.has_message_added()) out.insert(e.message_added().message().msg_id());
    }
    if (kills_ > 0) {
      for (const auto& g : groups_) {
        for (const auto& m : bob_->messages(g)) out.insert(m.id);
      }
    }
    return out;
  }

  // Waits until bob's engine has reached every group message pushed under `ids`: a wait in his table starts only
  // then, and time that passes before does not count towards it (a pass of time runs on his engine's thread,
  // after the intake that reached the last of them). False when some had not come at the limit.
  bool takenIn(const std::set<std::string>& ids) {
    return eventually(
        [&] {
          std::lock_guard lk(holdMu_);
          return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return reached_.count(id); });
        },
        120s);
  }

  bool exposed() {
    std::lock_guard lk(holdMu_);
    return faults_ || !held_.empty();
  }

  // ---- actions ----

  void step() {
    const int a = below(100);
    if (a < 30) return sendAction();
    if (a < 36) return newKeyAction();
    if (a < 44) return faultAction(wire::Request::kGetDevices, "bob's device lookups fail");
    if (a < 50) return faultAction(wire::Request::kGetGroup, "bob's group checks fail");
    if (a < 58) return holdAction();
    if (a < 66) {
      note("settle");
      return settle();
    }
    if (a < 71) return restartAction();
    if (a < 77) return passAction();
    if (a < 83) return membershipAction();
    if (a < 88) return createAction();
    if (a < 92) return junkAction();
    if (a < 96) return hostileAction();
    if (a < 98) return phantomAction();
    return removedWritesAction();
  }

  void sendAction() {
    const std::string& group = groups_[below(static_cast<int>(groups_.size()))];
    std::vector<int> senders;
    for (int d = 0; d < kDevices; ++d) {
      if (model_->members[group].count(kUser[d]) && !(d == kMallory && group != groups_[0])) senders.push_back(d);
    }
    if (senders.empty()) return;
    const int d = senders[below(static_cast<int>(senders.size()))];
    int n = 1 + below(12);
    // A flood past the sender's fifth of a cut table, while something holds it back.
    if (rows_ > 0 && below(5) == 0) n = static_cast<int>(rows_ / 5) + 20;
    sendTexts(d, group, n, "text");
  }

  // `n` texts from device `d` in `group`: the first through the engine (which sends its key where it is missing),
  // the rest sealed under the same key as its engine would and posted at once.
  void sendTexts(int d, const std::string& group, int n, const std::string& what) {
    auto& c = *devs_[d];
    std::ostringstream line;
    line << what << " x" << n << " from " << kUser[d] << "#" << d << " in " << short_(group)
         << (exposed() ? " (held back)" : "");
    if (!sees(c, group, model_->members[group], 30s)) {
      note(line.str() + ": skipped, the sender has not got the group yet");
      return;
    }
    const bool held = exposed();
    const bool stored = bobStored(group);
    const std::string firstText = body();
    auto first = c.sendText(group, firstText);
    if (!first) {
      note(line.str() + ": first send failed: " + first.error().text());
      return;
    }
    if (!eventually(
            [&] {
              for (const auto& m : c.messages(group)) {
                if (m.id == first->id) return m.status == store::MessageStatus::Sent;
              }
              return false;
            },
            60s)) {
      note(line.str() + ": the first text was not sent");
      return;
    }
    std::vector<wire::Request> reqs;
    std::vector<Text> texts;
    Error err = withOwnKey(c, group, [&](group::SenderKey& key, EngineTestPeer& peer) -> Result<bool> {
      texts.push_back(textOf(d, group, first->id, firstText, key.KeyID));
      for (int i = 1; i < n; ++i) {
        const std::string msgId = peer.newMsgID();
        const std::string text = body();
        auto msg = seal(key, c, group, msgId, text);
        if (!msg) return msg.error();
        reqs.push_back(groupSend(group, msgId, *msg));
        texts.push_back(textOf(d, group, msgId, text, key.KeyID));
      }
      return true;
    });
    if (!err && texts.empty()) err = Error::msg("no own key");
    if (err) {
      note(line.str() + ": sealing failed: " + err.text());
      return;
    }
    if (Error e = harness::postGroupSends(*srv_, c, reqs)) note(line.str() + ": posting failed: " + e.text());
    for (auto& t : texts) model_->sent(std::move(t), held, stored);
    note(line.str());
  }

  Text textOf(int d, const std::string& group, const std::string& msgId, const std::string& body, uint32_t keyId) {
    Text t;
    t.msgId = msgId;
    t.group = group;
    t.user = kUser[d];
    t.device = devs_[d]->deviceId();
    t.body = body;
    t.keyId = keyId;
    t.seq = ++seq_[t.group + "/" + t.device + "/" + std::to_string(keyId)];
    return t;
  }

  std::string body() { return "s" + std::to_string(seed_) + " t" + std::to_string(++bodies_); }

  // A text sealed under `key` as device `c`'s engine seals it.
  Result<content::SenderKeyMessage> seal(group::SenderKey& key, harness::Client& c, const std::string& group,
                                         const std::string& msgId, const std::string& text) {
    content::Content cc;
    cc.mutable_text()->set_body(text);
    cc.set_conv_id(group);
    cc.set_sent_ts(1'700'000'000'000 + ++sentTs_);
    auto padded = padWithMsgID(base::bytesOf(cc.SerializeAsString()), msgId);
    return key.Encrypt(c.username(), c.deviceId(), padded.span());
  }

  static wire::Request groupSend(const std::string& group, const std::string& msgId,
                                 const content::SenderKeyMessage& msg) {
    wire::Request req;
    req.mutable_group_send()->set_group_id(group);
    req.mutable_group_send()->set_msg_id(msgId);
    req.mutable_group_send()->set_ciphertext(msg.SerializeAsString());
    return req;
  }

  // A group message as the stand-in delivers it.
  static wire::Push delivery(const std::string& msgId, const std::string& user, const std::string& device,
                             const std::string& group, const std::string& ciphertext, int64_t ts) {
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id(msgId);
    env->set_from_user(user);
    env->set_from_device(device);
    env->set_type(wire::ENVELOPE_GROUP);
    env->set_group_id(group);
    env->set_ciphertext(ciphertext);
    env->set_server_ts(1'700'000'000'000 + ts);
    return p;
  }

  // Runs `fn` on device `c`'s thread with its own sender key of `group` (none: nothing runs); `fn` may move
  // the key on and says whether to keep it so.
  Error withOwnKey(harness::Client& c, const std::string& group,
                   const std::function<Result<bool>(group::SenderKey&, EngineTestPeer&)>& fn) {
    return c.run([&](const Context& ctx) -> Error {
      EngineTestPeer peer(c.engine());
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto own = t.ownSenderKey(group);
        if (!own) return own.error().is(store::ErrNotFound) ? Error() : own.error();
        auto key = group::Unmarshal(own->state.span());
        if (!key) return key.error();
        auto keep = fn(*key, peer);
        auto next = key->Marshal();
        key->Wipe();
        if (!keep) return keep.error();
        return *keep ? t.putOwnSenderKey(group, next.span(), own->distributedTo) : Error();
      });
    });
  }
  static std::string short_(const std::string& group) { return group.substr(0, 6); }

  // The next group text of device `d` goes out under a new sender key, as after a change of the group's devices.
  void newKeyAction() {
    const std::string& group = groups_[below(static_cast<int>(groups_.size()))];
    const int d = below(kDevices);
    if (!model_->members[group].count(kUser[d])) return;
    newKey(d, group);
  }
  void newKey(int d, const std::string& group) {
    auto& c = *devs_[d];
    Error err = c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto own = t.ownSenderKey(group);
        if (!own) return own.error().is(store::ErrNotFound) ? Error() : own.error();
        return t.putOwnSenderKey(group, own->state.span(), "");
      });
    });
    note("new key for " + std::string(kUser[d]) + "#" + std::to_string(d) + " in " + short_(group) +
         (err ? ": " + err.text() : ""));
  }

  void faultAction(testserver::Case kind, const std::string& what) {
    testserver::Fault f;
    f.kind = kind;
    f.username = "bob";
    f.count = 1'000'000;
    srv_->inject(f);
    std::lock_guard lk(holdMu_);
    faults_ = true;
    note(what);
  }

  // Bob's engine refuses one user's pairwise envelopes (keys, group states) for now: they wait in his retry list.
  void holdAction() {
    const std::string user = pick<std::string>({"alice", "carol", "dave", "mallory"});
    {
      std::lock_guard lk(holdMu_);
      held_.insert(user);
    }
    note("hold " + user + "'s keys and states");
  }

  // Clears every fault and hold, then waits for what depended on them: every text that may not vanish shows.
  void settle() {
    srv_->clearFaults();
    {
      std::lock_guard lk(holdMu_);
      held_.clear();
      faults_ = false;
    }
    size_t due = 0;
    for (const auto& t : model_->texts) due += !t.mayVanish;
    // A sender key or state that waited in bob's retry list comes at its next retry, up to 30 s after the fault
    // cleared (the retry's longest back-off), and on a machine three times busier than its cores everything after
    // takes three times as long.
    const auto limit = std::chrono::milliseconds(120'000 + 60 * due);
    const bool done = eventually(
        [&] {
          auto shown = shownToBob();
          for (const auto& t : model_->texts) {
            if (!t.mayVanish && !shown.count(t.msgId)) return false;
          }
          return srv_->queueLength("bob", bob_->deviceId()) == 0;
        },
        limit);
    if (!done) {
      note("  (settle: not everything showed within " + std::to_string(limit.count() / 1000) + " s; " +
           std::to_string(srv_->queueLength("bob", bob_->deviceId())) + " envelopes still queued for bob)");
    }
    model_->settled();
  }

  // Half the time bob stops and starts again; otherwise a copy of this process runs him from his files and is
  // killed with SIGKILL at a random moment, and he starts again here from what it left.
  void restartAction() {
    bob_->stop();
    if (below(2)) {
      std::string e = startBob();
      note("restart bob" + (e.empty() ? "" : ": " + e));
      return;
    }
    const auto after = std::chrono::milliseconds(100 + below(1500));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only this thread lives on in the copy; bob's own threads start afresh. Whatever it reaches is cut short.
      (void)startBob();
      std::this_thread::sleep_for(60s);
      ::_exit(0);
    }
    std::string line = "bob killed after " + std::to_string(after.count()) + " ms";
    if (pid < 0) {
      note(line + ": fork failed");
    } else {
      std::this_thread::sleep_for(after);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ++kills_;
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        line += " (it ended on its own: " + std::to_string(status) + ")";
    }
    std::string e = startBob();
    note(line + (e.empty() ? "" : ": " + e));
  }

  // Six minutes pass on bob's clock and he looks at what waits, as his minute tick does: two in a row end a wait.
  void passAction() {
    auto shown = shownToBob();
    Error err = bob_->run([&](const Context& ctx) {
      clock_->advance(6min);
      EngineTestPeer(bob_->engine()).expireHeld(ctx);
      return Error();
    });
    model_->passed(6min, shown);
    note("six minutes pass" + (err ? ": " + err.text() : ""));
  }

  // Alice (from either device) adds carol or dave, or removes one of them.
  void membershipAction() {
    const std::string& group = groups_[below(static_cast<int>(groups_.size()))];
    const int by = pick({kAlice, kAlice2});
    const std::string user = pick<std::string>({"carol", "dave"});
    const bool adding = !model_->members[group].count(user);
    std::string line =
        std::string(adding ? "add " : "remove ") + user + " in " + short_(group) + " by alice#" + std::to_string(by);
    auto& c = *devs_[by];
    if (!sees(c, group, model_->members[group], 30s)) {
      note(line + ": skipped, that device has not got the group yet");
      return;
    }
    auto shown = shownToBob();
    Error err = c.run([&](const Context& ctx) {
      return adding ? c.engine().AddMember(ctx, group, user) : c.engine().RemoveMember(ctx, group, user);
    });
    if (err) {
      note(line + ": " + err.text());
      return;
    }
    if (adding) {
      model_->added(group, user);
    } else {
      model_->removed(group, user, shown);
    }
    note(line);
  }

  std::string createGroup(int by, std::vector<std::string> others) {
    auto& c = *devs_[by];
    std::string id;
    Error err = c.run([&](const Context& ctx) -> Error {
      auto r = c.engine().CreateGroup(ctx, "g" + std::to_string(groups_.size()), others);
      if (!r) return r.error();
      id = r->id;
      return Error();
    });
    std::string line = "create group by alice#" + std::to_string(by) + " with";
    for (const auto& o : others) line += " " + o;
    if (err) {
      note(line + ": " + err.text());
      return "";
    }
    groups_.push_back(id);
    std::set<std::string> m(others.begin(), others.end());
    m.insert("alice");
    model_->members[id] = m;
    note(line + ": " + short_(id));
    return id;
  }

  void createAction() {
    if (groups_.size() >= 4) return;
    std::vector<std::string> others{"bob"};
    for (const char* u : {"carol", "dave"}) {
      if (below(2)) others.push_back(u);
    }
    createGroup(pick({kAlice, kAlice2}), others);
  }

  // Strangers' well-formed group messages of keys nobody has: in groups bob does not have, or in his first group.
  void junkAction() {
    const bool known = below(3) == 0;
    const int n = rows_ > 0 ? pick({20, 100, 200}) : 50;
    const bool storedBefore = known && bobStored(groups_[0]);
    testserver::Select toBob;
    toBob.username = "bob";
    std::set<std::string> ids;
    std::vector<std::string> wheres;
    for (int i = 0; i < n; ++i) {
      char group[35];
      std::snprintf(group, sizeof group, "g-%032x", 4096 + below(8));
      content::SenderKeyMessage m;
      m.set_key_id(0x5eed0000u + static_cast<uint32_t>(i % 3));
      m.set_iteration(static_cast<uint32_t>(i));
      m.set_ciphertext(std::string(48, '\x42'));
      m.set_sig(std::string(64, '\x17'));
      wheres.push_back(known ? groups_[0] : std::string(group));
      const std::string msgId = "junk-" + std::to_string(++junk_);
      ids.insert(msgId);
      srv_->push(toBob, delivery(msgId, pick<std::string>({"trudy", "oscar", "eve"}),
                                 std::string(32, static_cast<char>('a' + i % 5)), wheres.back(), m.SerializeAsString(),
                                 junk_));
    }
    const bool ages = takenIn(ids);
    // Junk in a group bob has not stored takes that group's share; where he stored it while the junk came in, the
    // junk may be in either.
    const bool stored = storedBefore && bobStored(groups_[0]);
    model_->junk(wheres, stored, ages);
    note("strangers push " + std::to_string(n) + " junk texts " + (known ? "into the first group" : "elsewhere") +
         (ages ? "" : " (not all taken in yet)"));
  }

  // Mallory, a member of the first group, sends under a new key (held back from bob half the time) one text and
  // then messages signed with her key that claim iterations far ahead of her chain; their bodies do not open.
  void hostileAction() {
    const std::string& group = groups_[0];
    const uint32_t gap = pick<uint32_t>({2'500, 5'000, 99'990});
    const int n = 1 + below(4);
    if (below(2)) {
      std::lock_guard lk(holdMu_);
      held_.insert("mallory");
    }
    newKey(kMallory, group);
    sendTexts(kMallory, group, 1, "text");
    auto& c = *devs_[kMallory];
    const bool held = exposed(), stored = bobStored(group);
    std::vector<wire::Request> reqs;
    std::vector<Text> texts;
    Error err = withOwnKey(c, group, [&](group::SenderKey& key, EngineTestPeer& peer) -> Result<bool> {
      const uint32_t from = key.Iteration;
      for (int i = 0; i < n; ++i) {
        // The chain key stays where it is, so the body is sealed under a key no receiver derives there.
        key.Iteration = from + gap + static_cast<uint32_t>(i);
        const std::string msgId = peer.newMsgID();
        auto msg = seal(key, c, group, msgId, std::string(64, 'x'));
        if (!msg) return msg.error();
        reqs.push_back(groupSend(group, msgId, *msg));
        texts.push_back(textOf(kMallory, group, msgId, "", key.KeyID));
      }
      return false;
    });
    std::string line = std::to_string(n) + " far-ahead messages from mallory, gap " + std::to_string(gap);
    if (!err) err = harness::postGroupSends(*srv_, c, reqs);
    for (auto& t : texts) model_->hostile(std::move(t), held, stored);
    note(line + (held ? " (held back)" : "") + (err ? ": " + err.text() : ""));
    // Her later texts go under a new key: what she did to her own chain is hers.
    newKey(kMallory, group);
  }

  // Alice signs the state of a group the server never had, naming bob, sends it and a sender key for it to bob
  // as her device would, and then texts in it: bob must find out the group does not exist and show none of it.
  void phantomAction() {
    auto& c = *devs_[kAlice];
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng_()),
                  static_cast<unsigned long long>(rng_()));
    const std::string group = "g-" + std::string(hex);
    const int n = 1 + below(5);
    std::vector<wire::Push> pushes;
    std::vector<Text> texts;
    Error err = c.run([&](const Context& ctx) -> Error {
      EngineTestPeer peer(c.engine());
      auto pairwise = [&](const content::Content& cc) -> Error {
        const std::string msgId = peer.newMsgID();
        auto padded = padWithMsgID(base::bytesOf(cc.SerializeAsString()), msgId);
        auto env = peer.seal(ctx, "bob", bob_->deviceId(), padded.span(), msgId);
        if (!env) return env.error();
        env->set_server_ts(1'700'000'000'000 + ++sentTs_);
        pushes.emplace_back();
        *pushes.back().mutable_deliver() = *env;
        return Error();
      };
      content::Content state;
      *state.mutable_group_ctrl()->mutable_state() = peer.signGroupState(group, "phantom", {"alice", "bob"}, 1);
      if (Error e = pairwise(state)) return e;
      group::SenderKey key = group::NewOwn(group);
      content::Content dist;
      content::SenderKeyDistribution d = key.Distribution();
      dist.mutable_group_ctrl()->mutable_sender_key()->Swap(&d);
      if (Error e = pairwise(dist)) return e;
      for (int i = 0; i < n; ++i) {
        const std::string msgId = peer.newMsgID();
        const std::string text = body();
        auto msg = seal(key, c, group, msgId, text);
        if (!msg) return msg.error();
        pushes.push_back(delivery(msgId, c.username(), c.deviceId(), group, msg->SerializeAsString(), sentTs_));
        texts.push_back(textOf(kAlice, group, msgId, text, key.KeyID));
      }
      key.Wipe();
      return Error();
    });
    std::string line = "alice sends the state of a group the server does not have and " + std::to_string(n) +
                       " texts in it: " + short_(group);
    if (err) {
      note(line + ": " + err.text());
      return;
    }
    testserver::Select toBob;
    toBob.username = "bob";
    std::set<std::string> ids;
    for (const auto& p : pushes) {
      srv_->push(toBob, p);
      // The state and key may wait in bob's retry list while his lookups fail; the texts are taken in at once.
      if (p.deliver().type() == wire::ENVELOPE_GROUP) ids.insert(p.deliver().msg_id());
    }
    const bool ages = takenIn(ids);
    for (auto& t : texts) model_->phantom(std::move(t), ages);
    phantoms_.push_back(group);
    note(line + (ages ? "" : " (not all taken in yet)"));
  }

  // A member removed from a group, once bob has the removal, still sends under her old key (pushed to bob as the
  // server would deliver it): bob must never open it.
  void removedWritesAction() {
    for (const std::string& group : groups_) {
      for (int d : {kCarol, kDave}) {
        if (model_->members[group].count(kUser[d])) continue;
        auto v = view(*bob_, group);
        if (!v || v->first.count(kUser[d])) continue;
        auto& c = *devs_[d];
        std::optional<wire::Push> p;
        std::string msgId, text = body();
        uint32_t keyId = 0;
        Error err = withOwnKey(c, group, [&](group::SenderKey& key, EngineTestPeer& peer) -> Result<bool> {
          keyId = key.KeyID;
          msgId = peer.newMsgID();
          auto msg = seal(key, c, group, msgId, text);
          if (!msg) return msg.error();
          p = delivery(msgId, c.username(), c.deviceId(), group, msg->SerializeAsString(), sentTs_);
          return false;
        });
        if (err || !p) continue;
        testserver::Select toBob;
        toBob.username = "bob";
        srv_->push(toBob, *p);
        model_->sent(textOf(d, group, msgId, text, keyId), exposed(), true);
        note("removed " + std::string(kUser[d]) + " writes in " + short_(group));
        return;
      }
    }
  }

  // ---- the check ----

  std::string check() {
    std::ostringstream out;
    int faults = 0;
    std::map<std::string, int> counts;
    auto fault = [&](const std::string& what, const std::string& s) {
      ++faults;
      ++counts[what];
      out << "  " << what << ": " << s << "\n";
    };
    // Faults of single texts, gathered per kind and key: the places under the key, and why more was allowed.
    std::map<std::pair<std::string, std::string>, std::vector<int>> perText;
    auto textFault = [&](const std::string& what, const Text& t) {
      ++counts[what];
      ++faults;
      perText[{what, t.user + " in " + short_(t.group) + " key " + std::to_string(t.keyId) +
                         (t.why.empty() ? "" : " (" + t.why + ")")}]
          .push_back(t.seq);
    };
    // Each text's endings as bob was shown them, in order.
    std::map<std::string, std::vector<std::pair<size_t, const apipb::Message*>>> shown;
    const auto events = bob_->events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (!events[i].has_message_added()) continue;
      const auto& m = events[i].message_added().message();
      shown[m.msg_id()].push_back({i, &m});
    }
    // And as his store keeps them: what he finds after any restart.
    std::map<std::string, store::Message> stored;
    for (const auto& g : groups_) {
      for (auto& m : bob_->messages(g)) stored[m.id] = std::move(m);
    }
    for (const auto& g : phantoms_) {
      for (auto& m : bob_->messages(g)) stored[m.id] = std::move(m);
    }
    std::map<std::string, std::vector<std::pair<size_t, int>>> opened;  // key -> (event, place)
    for (const auto& t : model_->texts) {
      auto it = shown.find(t.msgId);
      auto kept = stored.find(t.msgId);
      if (kept == stored.end()) {
        if (it != shown.end()) {
          textFault("shown but not kept", t);
        } else if (!t.mayVanish) {
          textFault("lost without a trace", t);
        }
        continue;
      }
      const store::Message& m = kept->second;
      if (it == shown.end()) {
        // Shown before a kill, by the process that was killed, or never shown at all.
        if (kills_ == 0) textFault("kept but never shown", t);
      } else {
        if (it->second.size() > 1) textFault("shown more than once", t);
        const auto& [at, e] = it->second.front();
        if (e->undecryptable() != m.undecryptable || (!m.undecryptable && e->text() != m.body)) {
          textFault("kept otherwise than shown", t);
        } else if (!m.undecryptable) {
          opened[t.group + "/" + t.device + "/" + std::to_string(t.keyId)].push_back({at, t.seq});
        }
      }
      if (m.undecryptable) {
        if (!t.mayPlaceholder) textFault("a placeholder for a text that must open", t);
      } else if (!t.mayOpen) {
        textFault("opened a text that must not open", t);
      } else if (m.body != t.body || m.senderUser != t.user || m.convId != t.group) {
        textFault("kept with other content", t);
      }
    }
    for (auto& [k, seqs] : perText) {
      std::sort(seqs.begin(), seqs.end());
      out << "  " << k.first << ": " << k.second << ": " << seqs.size() << " of them, #";
      for (size_t i = 0; i < seqs.size(); ++i) {
        size_t j = i;
        while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
        out << (i ? ", " : "") << seqs[i];
        if (j > i) out << "-" << seqs[j];
        i = j;
      }
      out << "\n";
    }
    for (auto& [key, xs] : opened) {
      std::sort(xs.begin(), xs.end());
      for (size_t i = 1; i < xs.size(); ++i) {
        if (xs[i].second < xs[i - 1].second) {
          fault("out of its key's order",
                key + " #" + std::to_string(xs[i].second) + " after #" + std::to_string(xs[i - 1].second));
        }
      }
    }
    // The chain work: one step to seal each text and one for each device that reads it, one more per key and
    // device, and for each far-ahead message 2,000 steps plus what bob gave up of its key (at most the texts
    // sent under it). Only bob gives anything up, and every gap is past 2,000, so the others walk none of it.
    std::map<std::string, uint64_t> perKey;
    for (const auto& t : model_->texts) ++perKey[t.group + "/" + t.device + "/" + std::to_string(t.keyId)];
    constexpr uint64_t kReaders = kDevices + 1;
    uint64_t budget = 1'000;
    for (const auto& t : model_->texts) {
      budget += 1 + kReaders;
      if (t.hostile) budget += group::kMaxSkip + perKey[t.group + "/" + t.device + "/" + std::to_string(t.keyId)];
    }
    budget += kReaders * perKey.size();
    if (stepsUsed_ > budget) {
      fault("chain steps", std::to_string(stepsUsed_) + " over the bound " + std::to_string(budget));
    }
    for (const auto& g : phantoms_) {
      auto v = view(*bob_, g);
      if (v && v->second) {
        fault("a group the server does not have is listed", g);
      }
    }
    if (faults == 0) return "";
    std::ostringstream head;
    head << faults << " faults (";
    for (const auto& [k, n] : counts) head << k << ": " << n << "; ";
    head << model_->texts.size() << " texts, table rows " << rows_ << ", chain steps " << stepsUsed_ << ")\n";
    return head.str() + out.str();
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  int64_t rows_ = 0;
  std::unique_ptr<Model> model_;
  std::ostringstream schedule_;
  TempDir serverDir_;
  TempDir dataDir_{false};
  std::unique_ptr<testserver::Server> srv_;
  std::unique_ptr<harness::Client> devs_[kDevices];
  std::unique_ptr<harness::Client> bob_;
  identity::Identity aliceAcct_ = newAccount("alice");
  std::shared_ptr<harness::SkewedClock> clock_ = std::make_shared<harness::SkewedClock>();
  std::mutex holdMu_;
  std::set<std::string> held_;     // under holdMu_
  std::set<std::string> reached_;  // group messages bob's engine began to take in; under holdMu_
  bool faults_ = false;            // under holdMu_
  std::vector<std::string> groups_, phantoms_;
  std::map<std::string, int> seq_;
  int64_t sentTs_ = 0;
  int bodies_ = 0, junk_ = 0;
  uint64_t stepsUsed_ = 0;
  int kills_ = 0;
};

void playSeed(uint64_t seed) {
  const auto start = std::chrono::steady_clock::now();
  std::string faults, schedule, strictness;
  {
    Run run(seed);
    faults = run.play();
    schedule = run.schedule();
    strictness = run.strictness();
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("seed %llu: %s (%lld s; %s)\n", static_cast<unsigned long long>(seed), faults.empty() ? "ok" : "FAULTS",
              static_cast<long long>(took.count()), strictness.c_str());
  if (std::getenv("QUORL_MODEL_VERBOSE") && faults.empty()) std::printf("%s", schedule.c_str());
  EXPECT_TRUE(faults.empty()) << "seed " << seed << "\n" << faults << "schedule:\n" << schedule;
}

// Seeds played in CI; every seed that once found a fault stays here, with what it found.
constexpr uint64_t kFixedSeeds[] = {
    1,   // 189 texts, all must open, one SIGKILL
    2,   // a new member's key ignored while her add was held back: her texts after the add never open
    3,   // a new member's texts shown as placeholders at once while his add was held back, his later ones lost
    4,   // far-ahead messages that waited for their key walked their whole gap
    8,   // 488 texts, floods within and past the shares
    9,   // the same walk at a gap of 5,000
    12,  // groups not stored yet (a new one, and one whose check failed): texts past their fiftieth vanished
    15,  // 342 texts, floods and a group the server never had
    31,  // far-ahead walks at a gap of 99,990
    34,  // texts of a group whose new state waited for a failed check dropped, also those whose wait ran out
    39,  // 867 texts, mostly floods past the shares
    40,  // after a SIGKILL, the thirteenth text of a group not stored yet vanished (its fiftieth is 12)
    46,  // texts in a stored group lost while its check failed, within and past the shares
    // Found on the waits being built (texts waiting for group state and membership), before the bounded walks:
    1000,  // (the model's own mistake: strangers' texts counted in the share of a group bob had not stored yet)
    1001,  // (the same)
    1023,  // far-ahead messages that waited walked their gaps
    1034,  // the same, at gaps of 2,500 and 5,000; and, on a busy machine, older keys that came late pushed out
           // the sender's current one
    1066,  // (the model's own mistake: strangers' texts in a group not stored yet did not count in its share)
    1076,  // (the same)
    // Found by the long run on the merged tree:
    5029,  // (the model's own mistake: strangers' junk in a stored group held room after the server's word
           // dropped it, so the model thought the sender's own fifth had room left)
    6134,  // (the model's own mistake: 140 texts sent at once into a group bob had not stored, nothing held back
           // yet, counted as opening straight away; its check was still on its way when group checks began to
           // fail, so they waited within the share of a group not stored, and those past it became placeholders)
    6265,  // (the model's own mistake: alice's texts in groups the server does not have waited in her share until
           // the server's word dropped them, after the settle, and the model counted them nowhere)
    6333,  // (the same)
    6426,  // (the model's own mistakes: strangers' junk pushed into a group bob had not stored yet was counted
           // from its push, so six minutes that passed before bob took it in aged it; and junk "elsewhere" bore
           // group ids bob drops unread)
    6573,  // (the model's own mistake: alice's texts judged past her fifth, counted there with texts that went
           // straight through, were counted in no share, while in fact they filled the share of a group not stored
           // yet and carol's first text went past it)
    7187,  // a group whose check failed while strangers' junk filled the share of groups not stored: all its
           // texts were given up, so nothing waited for it and its check was not tried again before the next
           // connection; what was given up never showed
    7387,  // (the same)
};

class GroupModelTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(GroupModelTest, EngineAgreesWithTheModel) { playSeed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, GroupModelTest, ::testing::ValuesIn(kFixedSeeds));

// QUORL_MODEL_SEEDS="first:count" plays that many seeds from `first` (scripts/model-test); absent, nothing.
// QUORL_MODEL_VERBOSE=1 prints the schedule of passing seeds too.
TEST(GroupModelSeeds, FromTheEnvironment) {
  const char* seeds = std::getenv("QUORL_MODEL_SEEDS");
  if (!seeds) GTEST_SKIP() << "QUORL_MODEL_SEEDS not set";
  unsigned long long first = 0, count = 0;
  ASSERT_EQ(std::sscanf(seeds, "%llu:%llu", &first, &count), 2) << "QUORL_MODEL_SEEDS=first:count, got " << seeds;
  for (unsigned long long s = first; s < first + count; ++s) playSeed(s);
}

}  // namespace
}  // namespace quorl::engine
