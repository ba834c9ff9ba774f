// The engine's incoming path over a session set up between two devices (alice and bob, on real stores, with
// the in-memory server of the engine tests). Each input reaches bob as one of:
//   0: a Content of the input's bytes, padded with its message id and sealed by alice on the session;
//   1: the input's bytes sealed by alice as they are (padding and message id left to the input);
//   2: an Envelope decoded from the input, sent as from alice's device when the first byte says so.
// Then both sides exchange whatever they queued (receipts, session resets) until they are quiet, as a
// connected pair would, so that the next input finds a working session again.
#include <cstdlib>

#include "core/engine/engine_testing.h"
#include "core/engine/internal.h"
#include "fuzz/input.h"

using namespace quorl;
using namespace quorl::engine;
using test::bg;

namespace {

struct Pair {
  FakeHub hub;
  test::Dev alice{hub, newAccount("alice"), test::t0()};
  test::Dev bob{hub, newAccount("bob"), test::t0()};

  // Passes what each side queued to the other until neither has anything more.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      alice.peer().flush(bg());
      bob.peer().flush(bg());
      if (alice.deliver() + bob.deliver() == 0) break;
    }
    alice.events.clear();
    bob.events.clear();
    alice.net->requests.clear();
    bob.net->requests.clear();
  }
};

Pair& pair() {
  static Pair* p = [] {
    auto* made = new Pair;
    made->alice.startDirect("bob");
    made->alice.send("bob", "hello bob");
    made->bob.startDirect("alice");
    made->settle();
    made->bob.send("alice", "hello alice");
    made->settle();
    if (made->bob.messages("alice").empty() || made->alice.messages("bob").size() < 2) std::abort();
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pair& p = pair();
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte() % 3;
  if (mode == 2) {
    const bool fromAlice = in.byte() & 1;
    auto bytes = in.rest();
    quorl::wire::v1::Envelope env;
    if (!env.ParseFromArray(bytes.data(), int(bytes.size()))) return 0;
    if (fromAlice) {
      env.set_from_user(p.alice.user);
      env.set_from_device(p.alice.id);
    }
    p.bob.peer().envelope(bg(), env);
  } else {
    const std::string msgId = p.alice.peer().newMsgID();
    auto bytes = in.rest();
    base::SecretBytes padded = mode == 0 ? padWithMsgID(bytes, msgId) : base::SecretBytes(bytes);
    auto env = p.alice.peer().seal(bg(), p.bob.user, p.bob.id, padded.span(), msgId);
    if (!env) std::abort();
    p.bob.peer().envelope(bg(), *env);
  }
  p.settle();
  return 0;
}
