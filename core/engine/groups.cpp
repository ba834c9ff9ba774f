// Groups: the creator's operations (server first, then a signed state to every member device), the signed
// states and pending groups received from peers, the server's member list that can only shrink what is
// known, and group messaging under the sending device's own sender key.

#include <algorithm>

#include <unicode/uchar.h>

#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/group/senderkey.h"
#include "core/identity/identity.h"
#include "core/transport/auth.h"
#include "proto/fields.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;
using base::SecretBytes;

namespace {

// Holds the ids of the groups waiting for the server's word, in the order they first came. Each
// group's state lies under its own pendingKey, so the two must change in the same transaction.
constexpr std::string_view kPendingIndex = "pending_groups";

// An entry is cleared by writing an empty value under this key, so every reader has to treat empty
// the same as missing.
std::string pendingKey(std::string_view groupId) { return "pending_group:" + std::string(groupId); }

bool isNotFound(const Error& err) { return err.is(store::ErrNotFound); }

Error groupUnavailable() { return errorf("%w: group unavailable", Error(ErrPermanentSendFailure)); }

std::vector<std::string> membersOf(const store::Group& g) {
  return g.members ? *g.members : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class Repeated>
bool containsRepeated(const Repeated& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::array<uint8_t, 32> stateMembersHash(const content::GroupState& s) {
  return sig::MembersHash(std::vector<std::string>(s.members().begin(), s.members().end()));
}

// Verify returns an Error, so the negation turns "no error" into true. The list of signed fields
// must match signGroupState in content and order, or every state would fail here. The signer's
// device is not in the list; applyGroupCtrl compares it with the sending device first.
bool verifyState(const content::GroupState& s, const wire::DeviceRecord& rec) {
  const auto hash = stateMembersHash(s);
  return !sig::Verify(bytes(rec.device_key_pub()), bytes(s.sig()), labels::kGroupState,
                      {s.group_id(), s.name(), s.creator(), hash, sig::U64(s.version())});
}

}  // namespace

// A missing entry and an emptied one both give false. A store failure of another kind is passed
// on, so a caller never mistakes it for "not pending".
Result<bool> isPendingGroup(store::Tx& t, std::string_view groupId) {
  auto v = t.getKV(pendingKey(groupId));
  if (!v) return isNotFound(v.error()) ? Result<bool>(false) : v.error();
  return v->size() != 0;
}

// ---- pure helpers ----

std::optional<std::vector<std::string>> without(const std::optional<std::vector<std::string>>& list,
                                                std::string_view s) {
  // No list stays no list, distinct from an empty one. A caller that passes a plain vector gets a
  // filled optional back and may dereference it at once.
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (e != s) out.push_back(e);
  }
  return out;
}

// Strips Unicode white space from both ends, not only ASCII blanks. Bytes that do not decode stop
// the trimming and stay in the name; CreateGroup refuses invalid UTF-8 afterwards.
std::string trimGroupName(std::string_view name) {
  // Gives the byte length of the white space character the text starts with, or 0 for any other
  // character and for bytes that do not decode.
  auto spaceAt = [](std::string_view s) -> size_t {
    auto d = base::decodeUtf8(s);
    return d && u_isUWhiteSpace(static_cast<UChar32>(d->value)) ? d->length : 0;
  };
  while (!name.empty()) {
    size_t n = spaceAt(name);
    if (n == 0) break;
    name.remove_prefix(n);
  }
  while (!name.empty()) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. For U+3000,
    // stored as E3 80 80, start moves from the last byte back by two and stops at E3, so spaceAt
    // then sees all three bytes.
    size_t start = name.size() - 1;
    while (start > 0 && name.size() - start < 4 && (static_cast<uint8_t>(name[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceAt(name.substr(start));
    // The character found must end exactly where the name ends. With a blank followed by a stray
    // 80 byte, start lands on the blank and n is 1, which leaves one byte over, so trimming stops
    // instead of cutting in the wrong place.
    if (n == 0 || start + n != name.size()) break;
    name.remove_suffix(n);
  }
  return std::string(name);
}

Result<std::vector<std::string>> normalizeMembers(std::string_view own, const std::vector<std::string>& names) {
  // The own name goes in whether or not the caller gave it, so a list built here can never leave
  // this user out. It is taken as it stands, while the other names are normalised.
  std::vector<std::string> out{std::string(own)};
  for (const auto& n : names) {
    auto u = identity::NormalizeUsername(n);
    // One bad name fails the whole call; nothing is dropped quietly from a list that is going to
    // be signed.
    if (!u) return errorf("%w: invalid member %q", Error(base::ErrInvalidArgument), n);
    out.push_back(std::move(*u));
  }
  out = uniqueSorted(std::move(out));
  // The limit applies to what uniqueSorted returns, own name included, and not to the number of
  // names passed in.
  if (out.size() > kMaxGroupMembers) {
    return errorf("%w: at most %d members", Error(base::ErrInvalidArgument), static_cast<int>(kMaxGroupMembers));
  }
  return out;
}

// Gives the reason for a refusal, or nullopt when the state is within limits. The member count is
// checked first, which bounds the loop over the names below.
std::optional<std::string_view> groupStateBeyondLimits(const content::GroupState& state) {
  if (static_cast<size_t>(state.members_size()) > kMaxGroupMembers) return "too many members";
  if (base::codePoints(state.name()) > kMaxGroupName) return "name too long";
  for (const auto& m : state.members()) {
    auto u = identity::NormalizeUsername(m);
    // A name that normalising would change is refused, not corrected: members are compared
    // elsewhere as exact strings, and a corrected list would no longer be the one that was signed.
    if (!u || *u != m) return "invalid member";
  }
  return std::nullopt;
}

// Keeps only the stored members the server still lists. With a, b, c stored and a, c, d from the
// server the result is a, c: d needs a signed state to get in. The version stays as it was, and
// nullopt means there is nothing to write.
std::optional<store::Group> applyServerMembers(const wire::GroupInfo* server, std::string_view own,
                                               const store::Group& stored) {
  if (!server || server->creator() != stored.creator) return std::nullopt;
  store::Group next = stored;
  std::vector<std::string> kept;
  for (const auto& m : membersOf(stored)) {
    if (containsRepeated(server->members(), m)) kept.push_back(m);
  }
  // The flag can only go from true to false here. A group already inactive stays so even if the
  // server lists this user; only storeGroupState can make it active again.
  next.active = stored.active && contains(kept, own);
  const bool changed = kept != membersOf(stored) || next.active != stored.active;
  if (!changed) return std::nullopt;
  next.members = std::move(kept);
  return next;
}

// Names a set of devices by one digest, which sendGroup stores beside its key to see later whether
// the set has changed. Devices 2 of bob and 1 of alice become "alice/1", a line break and "bob/2"
// before hashing.
std::string targetsHash(const std::vector<Target>& targets) {
  std::vector<std::string> texts;
  texts.reserve(targets.size());
  for (const auto& t : targets) texts.push_back(t.user + "/" + t.dev);
  // Sorting makes the digest independent of the order in which users and devices were collected;
  // without it the same set could look changed and cost a new key.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  return base::hexEncode(cryptox::SHA256(bytes(joined)));
}

// ---- the creator's operations ----

content::GroupState Engine::signGroupState(const std::string& id, const std::string& name,
                                           const std::vector<std::string>& members, uint64_t version) {
  content::GroupState s;
  s.set_group_id(id);
  s.set_name(name);
  s.set_creator(self_.Username);
  for (const auto& m : members) s.add_members(m);
  s.set_version(version);
  s.set_signer_device(self_.Device.ID);
  // These are the fields verifyState rebuilds on the receiving side, in the same order. Adding or
  // moving one here alone would make peers ignore every state from this device.
  s.set_sig(str(sig::Sign(self_.Device.Key, labels::kGroupState,
                          {id, name, self_.Username, sig::MembersHash(members), sig::U64(version)})));
  return s;
}

// Signs a request to the server, under a label separate from that of the states sent to members.
// The operation's name is part of what is signed, so a signature for "create" does not fit an
// "update". Members and version must be exactly those put in the request.
std::string Engine::groupOpSig(const std::string& id, std::string_view op, const std::vector<std::string>& members,
                               uint64_t version) {
  return str(sig::Sign(self_.Device.Key, labels::kGroupOp,
                       {id, std::string(op), sig::MembersHash(members), sig::U64(version)}));
}

Result<store::Conversation> Engine::CreateGroup(const Context& ctx, std::string_view name,
                                                const std::vector<std::string>& members) {
  const std::string trimmed = trimGroupName(name);
  // Runs on the trimmed name, so one made of blanks alone counts as empty. The upper limit is in
  // code points, not bytes, and the encoding is checked before they are counted.
  if (trimmed.empty() || !base::validUtf8(trimmed) || base::codePoints(trimmed) > kMaxGroupName) {
    return errorf("%w: group name must be 1..%d characters", Error(base::ErrInvalidArgument),
                  static_cast<int>(kMaxGroupName));
  }
  auto list = normalizeMembers(self_.Username, members);
  if (!list) return list.error();
  // The list already holds the own name, so a size of 2 means one other member. Naming only
  // oneself ends here.
  if (list->size() < 2) return errorf("%w: a group needs at least one other member", Error(base::ErrInvalidArgument));
  // Only the error matters here; the devices themselves are not used. A failed lookup stops the
  // creation before the server is asked for anything.
  if (auto devices = fetchDevices(ctx, *list); !devices) return devices.error();
  // Refused before the server hears of the group: its state could reach no unverified member.
  if (Error e = tx(ctx, [&](store::Tx& t) { return requireAllVerified(t, *list); })) return e;

  std::array<uint8_t, 16> raw{};
  random_(raw);
  // Sixteen random bytes give 32 hex digits, so an id is 34 characters long with its prefix.
  const std::string id = "g-" + base::hexEncode(raw);
  wire::Request req;
  auto* gc = req.mutable_group_create();
  gc->set_group_id(id);
  for (const auto& m : *list) gc->add_members(m);
  gc->set_version(1);
  gc->set_sig(groupOpSig(id, "create", *list, 1));
  // Nothing has been stored locally yet, so a refusal by the server leaves no half-made group
  // behind.
  if (auto resp = call(ctx, req); !resp) return resp.error();

  return publishGroupState(ctx, signGroupState(id, trimmed, *list, 1), *list);
}

// Stores the creator's state on this device and queues it for the others in one change, so neither
// can happen without the other. The own name may be among the recipients; it is taken out before
// queueing.
Result<store::Conversation> Engine::publishGroupState(const Context& ctx, const content::GroupState& state,
                                                      const std::vector<std::string>& recipients) {
  store::Conversation conv;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    if (Error e = storeGroupState(t, state, fx)) return e;
    content::Content c;
    *c.mutable_group_ctrl()->mutable_state() = state;
    OutboxItem item;
    item.kind = OutboxKind::Fanout;
    // A member the verified-only rule refuses (one from before the rule was on) is left out rather than hold
    // back the state for the others; changeMembers lets that happen only where it loses nothing.
    auto reached = verifiedRecipients(t, *without(recipients, self_.Username));
    if (!reached) return reached.error();
    item.recipients = std::move(*reached);
    if (Error e = enqueueContent(t, c, item)) return e;
    // Read back from the store so that the caller gets the conversation as saved, including
    // anything the upsert in storeGroupState left in place.
    auto stored = t.getConversation(state.group_id());
    if (!stored) return stored.error();
    conv = std::move(*stored);
    return Error();
  });
  if (err) return err;
  // Comes after the change has succeeded, when the queued item is already in the store.
  kick();
  return conv;
}

// Works from the members that both this device and the server know, lets change_ edit that list,
// has the server accept the result and only then publishes the signed state. A failure before the
// server accepts leaves the stored group untouched.
Error Engine::changeMembers(const Context& ctx, const std::string& groupId,
                            const std::function<std::vector<std::string>(std::vector<std::string>)>& change_) {
  std::optional<store::Group> g;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = t.getGroup(groupId);
    if (!r) return isNotFound(r.error()) ? errorf("%w: unknown group", Error(base::ErrInvalidArgument)) : r.error();
    g = std::move(*r);
    return Error();
  });
  if (err) return err;
  // A group this user created but has since left is refused as well, since it is no longer active.
  if (g->creator != self_.Username || !g->active) {
    return errorf("%w: only the creator may change members", Error(base::ErrForbidden));
  }
  wire::Request get;
  get.mutable_get_group()->set_group_id(groupId);
  auto info = call(ctx, get);
  if (!info) return info.error();
  if (!info->has_group_info()) return errorf("%w: the server sent no group record", Error(ErrPermanentSendFailure));
  const wire::GroupInfo& server = info->group_info();

  // Someone who left on their own is gone from the server's list but may still be in the stored
  // one. With a, b, c stored and a, c on the server, adding d gives a, c, d; starting from the
  // stored list would put b back.
  std::vector<std::string> base;
  for (const auto& m : membersOf(*g)) {
    if (containsRepeated(server.members(), m)) base.push_back(m);
  }
  auto next = normalizeMembers(self_.Username, change_(base));
  if (!next) return next.error();
  if (auto devices = fetchDevices(ctx, *next); !devices) return devices.error();
  // The new state reaches verified members only. One left out keeps the old member list: it would never give
  // a newcomer its sender key nor read the newcomer's texts. So a change that takes anyone in needs every
  // member verified, refused before the server hears of it. A removal needs no such care: every member
  // learns it from the server's member list, the unverified ones too.
  const bool takesSomeoneIn =
      std::any_of(next->begin(), next->end(), [&](const auto& m) { return !contains(base, m); });
  if (takesSomeoneIn) {
    if (Error e = tx(ctx, [&](store::Tx& t) { return requireAllVerified(t, *next); })) return e;
  }
  // Counted from the server's version, not the stored one, which may lag behind. With 4 on the
  // server and 3 stored, the new state gets 5, and the request, its signature and the state all
  // carry that number.
  const uint64_t version = server.version() + 1;
  wire::Request up;
  auto* gu = up.mutable_group_update();
  gu->set_group_id(groupId);
  for (const auto& m : *next) gu->add_members(m);
  gu->set_version(version);
  gu->set_sig(groupOpSig(groupId, "update", *next, version));
  if (auto resp = call(ctx, up); !resp) return resp.error();

  // The old members are addressed along with the new ones so that a removed member gets the state
  // too and, not finding itself in it, marks the group inactive. Removing b from a, b, c still
  // addresses all three.
  std::vector<std::string> recipients = base;
  recipients.insert(recipients.end(), next->begin(), next->end());
  return publishGroupState(ctx, signGroupState(groupId, g->name, *next, version), uniqueSorted(recipients)).error();
}

Error Engine::AddMember(const Context& ctx, std::string_view groupId, std::string_view username) {
  auto name = identity::NormalizeUsername(username);
  if (!name) return errorf("%w: invalid username", Error(base::ErrInvalidArgument));
  // The lambda refers to a local name, which works because changeMembers runs it before returning.
  // Whether the user is already in the list is not checked here; normalizeMembers passes the
  // result through uniqueSorted.
  return changeMembers(ctx, std::string(groupId), [&](std::vector<std::string> list) {
    list.push_back(*name);
    return list;
  });
}

Error Engine::RemoveMember(const Context& ctx, std::string_view groupId, std::string_view username) {
  auto name = identity::NormalizeUsername(username);
  // Removing oneself could not work through this path: normalizeMembers puts the own name back
  // into every list.
  if (!name || *name == self_.Username) {
    return errorf("%w: invalid member (use LeaveGroup to leave)", Error(base::ErrInvalidArgument));
  }
  return changeMembers(ctx, std::string(groupId),
                       [&](std::vector<std::string> list) { return *without(std::move(list), *name); });
}

Error Engine::LeaveGroup(const Context& ctx, std::string_view groupId) {
  wire::Request req;
  req.mutable_group_leave()->set_group_id(std::string(groupId));
  // Being told that this user is not a member counts as success. A second attempt, after the
  // server took the first but the local change failed, can thus still finish. With any other error
  // the group stays active here.
  if (auto resp = call(ctx, req); !resp && !transport::IsCode(resp.error(), wire::ERR_NOT_GROUP_MEMBER)) {
    return resp.error();
  }
  return deactivateGroup(ctx, std::string(groupId));
}

Error Engine::leaveGroupFirst(const Context& ctx, const std::string& groupId) { return LeaveGroup(ctx, groupId); }

// May be called again without effect: an unknown group or one already inactive is left alone and
// raises no second event.
Error Engine::deactivateGroup(const Context& ctx, const std::string& groupId) {
  return change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto g = t.getGroup(groupId);
    if (!g) return isNotFound(g.error()) ? Error() : g.error();
    if (!g->active) return Error();
    g->active = false;
    // Taken out of the list together with the flag, so that the group is active exactly when its
    // list holds this user, as storeGroupState has it.
    g->members = without(g->members, self_.Username);
    if (Error e = t.putGroup(*g)) return e;
    fx.event(evGroup(*g));
    // Without the key, a later return to the group starts with a new one, since sendGroup finds
    // none of its own.
    return t.deleteOwnSenderKey(groupId);
  });
}

// ---- received states ----

Error Engine::applyGroupCtrl(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec,
                             const content::GroupCtrl& ctrl, Effects& fx) {
  const bool own = env.from_user() == self_.Username;
  if (ctrl.has_sender_key()) {
    // The group messages that overtook this key open once it is stored.
    const store::SenderKeyRef key{ctrl.sender_key().group_id(), env.from_user(), env.from_device(),
                                  ctrl.sender_key().key_id()};
    fx.after([this, key](const Context& ctx) { openWaiting(ctx, key); });
    return applyDistribution(t, env, ctrl.sender_key());
  }
  if (!ctrl.has_state()) return Error();
  const content::GroupState& s = ctrl.state();
  // Returns no error on purpose: a state that is turned down must not fail the transaction that
  // handles the message.
  auto ignore = [&](std::string_view reason) {
    log_.debug("group state ignored", {{"reason", reason}, {"from", env.from_user()}, {"msg_id", env.msg_id()}});
    return Error();
  };
  if (!sig::ValidGroupID(s.group_id())) return ignore("malformed group id");
  // The checks below are for states from other users. One from this user's own devices goes
  // straight to storeGroupState, which still requires the stored creator and a higher version.
  if (own) return storeGroupState(t, s, fx);
  if (s.creator() != env.from_user()) return ignore("not from the creator");
  if (s.signer_device() != env.from_device()) return ignore("not signed by the sending device");
  // Must come before the signature check, which dereferences the record.
  if (!rec) return ignore("unknown sending device");
  if (!verifyState(s, *rec)) return ignore("bad signature");
  auto g = t.getGroup(s.group_id());
  // A first state for a group this device does not know is not stored as a group yet. It waits as
  // pending until verifyPendingGroup has the server's answer; states for a known group are applied
  // at once.
  if (!g) return isNotFound(g.error()) ? savePendingGroup(t, s, fx) : g.error();
  return storeGroupState(t, s, fx);
}

// Both storeGroupState and savePendingGroup ask here before they write. On true they return
// without an error, so the state is dropped with nothing but a log line.
bool Engine::refusedGroupState(const content::GroupState& state) {
  auto why = groupStateBeyondLimits(state);
  if (!why) return false;
  log_.warn("group state refused", {{"reason", *why}, {"group", state.group_id()}});
  return true;
}

// Every state ends up here, whether made on this device, received, or pending and confirmed. One
// that is turned down returns no error and leaves the store as it was.
Error Engine::storeGroupState(store::Tx& t, const content::GroupState& state, Effects& fx) {
  if (refusedGroupState(state)) return Error();
  auto stored = t.getGroup(state.group_id());
  // Only "not found" may go on as a new group. Treating a failed read the same way would skip the
  // creator and version checks below.
  if (!stored && !isNotFound(stored.error())) return stored.error();
  if (stored) {
    // The creator is fixed by the first state stored; no later state can hand the group to someone
    // else.
    if (state.creator() != stored->creator) {
      log_.debug("group state ignored",
                 {{"reason", "creator differs from the stored one"}, {"group", state.group_id()}});
      return Error();
    }
    // Repeated and late states fall out here. With 5 stored, 4 and 5 are ignored while 6 and also
    // 8 are taken: gaps are allowed, as each state carries the full member list.
    if (state.version() <= stored->version) {
      log_.debug("group state ignored", {{"reason", "version not above the stored one"}, {"group", state.group_id()}});
      return Error();
    }
  }
  store::Group g;
  g.id = state.group_id();
  g.name = state.name();
  g.creator = state.creator();
  g.members = uniqueSorted(std::vector<std::string>(state.members().begin(), state.members().end()));
  g.version = state.version();
  // A state without this user is stored all the same, as an inactive group, so the conversation
  // remains. A later state that lists the user again makes it active.
  g.active = contains(*g.members, self_.Username);
  if (Error e = t.putGroup(g)) return e;
  store::Conversation c;
  c.id = g.id;
  c.kind = store::ConvKind::Group;
  c.title = g.name;
  if (Error e = t.upsertConversation(c)) return e;
  if (!g.active) {
    if (Error e = t.deleteOwnSenderKey(g.id)) return e;
  }
  // Read again because c holds only the fields set above, while the event should show the
  // conversation as it is stored.
  auto conv = t.getConversation(g.id);
  if (!conv) return conv.error();
  fx.event(evGroup(g));
  fx.event(evConv(*conv));
  // What waited for this state opens now: messages of the group, and of the members it adds; what was given up
  // before the group came shows in it.
  if (Error e = placeTraces(t, g.id, fx)) return e;
  // The id is copied into the callback because g is gone by the time it runs.
  fx.after([this, id = g.id](const Context& ctx) { openGroupWaits(ctx, id); });
  return Error();
}

// ---- pending groups ----

Result<std::vector<std::string>> Engine::pendingIndex(store::Tx& t) { return readIdList(t, kPendingIndex); }

Error Engine::writePendingIndex(store::Tx& t, const std::vector<std::string>& ids) {
  return writeIdList(t, kPendingIndex, ids);
}

Error Engine::savePendingGroup(store::Tx& t, const content::GroupState& state, Effects& fx) {
  if (refusedGroupState(state)) return Error();
  const std::string id = state.group_id();
  // A further state for a group already pending replaces the earlier one; the group then keeps its
  // place in the index.
  if (Error e = t.putKV(pendingKey(id), bytes(state.SerializeAsString()))) return e;
  auto ids = pendingIndex(t);
  if (!ids) return ids.error();
  if (!contains(*ids, id)) {
    ids->push_back(id);
    // Makes room by giving up the groups that have waited longest. Each one's state is emptied
    // before its id leaves the index, because afterwards nothing would lead to that entry.
    while (ids->size() > kMaxPendingGroups) {
      if (Error e = t.putKV(pendingKey(ids->front()), {})) return e;
      ids->erase(ids->begin());
    }
    if (Error e = writePendingIndex(t, *ids)) return e;
  }
  // The check needs a call to the server, so it runs after this transaction and not inside it.
  // Without an answer, a timer takes over.
  fx.after([this, id](const Context& ctx) {
    if (!verifyPendingGroup(ctx, id)) checkGroupSoon(id);
  });
  return Error();
}

Error Engine::dropPending(store::Tx& t, const std::string& id) {
  if (Error e = t.putKV(pendingKey(id), {})) return e;
  auto ids = pendingIndex(t);
  if (!ids) return ids.error();
  std::erase(*ids, id);
  return writePendingIndex(t, *ids);
}

// True means settled, whether accepted, rejected or no longer pending; false means the caller
// should try again. The server is asked between two transactions, so none stays open during the
// call.
bool Engine::verifyPendingGroup(const Context& ctx, const std::string& id) {
  std::optional<content::GroupState> state;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto v = t.getKV(pendingKey(id));
    if (!v) return isNotFound(v.error()) ? Error() : v.error();
    if (v->size() == 0) return Error();
    content::GroupState s;
    if (!s.ParseFromArray(v->data(), static_cast<int>(v->size()))) return Error::msg("undecodable group state");
    state = std::move(s);
    return Error();
  });
  if (err) {
    log_.warn("pending group read failed", {{"group", id}, {"err", err}});
    return false;
  }
  // An earlier run has already settled this group, and there is nothing left to ask.
  if (!state) return true;
  wire::Request req;
  req.mutable_get_group()->set_group_id(id);
  auto resp = call(ctx, req);
  bool rejected = false;
  if (!resp) {
    // These two codes are real answers and reject the group. Any other error says nothing about
    // it, so the state stays pending for another try.
    if (!transport::IsCode(resp.error(), wire::ERR_NOT_GROUP_MEMBER) &&
        !transport::IsCode(resp.error(), wire::ERR_NOT_FOUND)) {
      log_.warn("pending group verify failed, will retry", {{"group", id}, {"err", resp.error()}});
      return false;
    }
    rejected = true;
  } else {
    // Accepting takes three things: the server has a record, it names the same creator, and it
    // lists this user.
    rejected = !resp->has_group_info() || resp->group_info().creator() != state->creator() ||
               !containsRepeated(resp->group_info().members(), self_.Username);
  }
  int64_t dropped = 0;
  err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    // Leaving the pending list and becoming a stored group happen in one change, so a failure in
    // between cannot lose the state.
    if (Error e = dropPending(t, id)) return e;
    if (!rejected) return storeGroupState(t, *state, fx);
    // Settled: the group does not exist for this device, and neither do the messages that waited for it.
    auto n = t.dropWaitingOf(id, std::nullopt);
    if (!n) return n.error();
    dropped = *n;
    return t.dropTraces(id);
  });
  if (err) {
    log_.warn("pending group store failed", {{"group", id}, {"err", err}});
    return false;
  }
  if (rejected) {
    log_.info("pending group state rejected; its waiting messages dropped", {{"group", id}, {"count", dropped}});
  }
  return true;
}

void Engine::retryPendingGroups(const Context& ctx) {
  std::vector<std::string> ids;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = pendingIndex(t);
    if (!r) return r.error();
    // The ids are copied out first because each check opens transactions of its own and takes
    // entries off this very index.
    ids = std::move(*r);
    return Error();
  });
  if (err) {
    log_.warn("pending groups list failed", {{"err", err}});
    return;
  }
  for (const auto& id : ids) {
    if (!verifyPendingGroup(ctx, id)) checkGroupSoon(id);  // again soon only while messages wait for it or in it
  }
}

// ---- the server's member list ----

bool Engine::refreshGroup(const Context& ctx, const std::string& groupId) {
  wire::Request req;
  req.mutable_get_group()->set_group_id(groupId);
  auto resp = call(ctx, req);
  if (!resp) {
    // This is an answer too, not a failure: the group is made inactive and the caller need not ask
    // again.
    if (transport::IsCode(resp.error(), wire::ERR_NOT_GROUP_MEMBER)) {
      (void)deactivateGroup(ctx, groupId);
      return true;
    }
    log_.warn("refresh group failed", {{"group", groupId}, {"err", resp.error()}});
    return false;
  }
  const wire::GroupInfo* server = resp->has_group_info() ? &resp->group_info() : nullptr;
  // Collected during the change but logged only once it has succeeded.
  std::vector<std::pair<std::string, int64_t>> dropped;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto g = t.getGroup(groupId);
    if (!g) return isNotFound(g.error()) ? Error() : g.error();
    // The creator changes the server's list before it sends a state that adds anyone: a sender that neither
    // list shows is not about to be added, and its waiting messages will never open. A member the server
    // removed keeps its messages until their wait ends: they show as unreadable then.
    if (server && server->creator() == g->creator) {
      auto senders = t.waitingSendersOf(groupId);
      if (!senders) return senders.error();
      for (const auto& sender : *senders) {
        // Being on either list is enough to keep a sender's messages. With a, c on the server, a,
        // b stored and messages waiting from b, c and d, only those from d are dropped.
        if (containsRepeated(server->members(), sender) || contains(membersOf(*g), sender)) continue;
        auto n = t.dropWaitingOf(groupId, sender);
        if (!n) return n.error();
        dropped.emplace_back(sender, *n);
      }
    }
    auto next = applyServerMembers(server, self_.Username, *g);
    // An unchanged list causes no write and no event; messages dropped above stay dropped.
    if (!next) return Error();
    if (Error e = t.putGroup(*next)) return e;
    fx.event(evGroup(*next));
    // The own key goes only when this user is out. When another member with devices is gone, the
    // key can stay here: the device set in sendGroup then gives another hash, which brings a new
    // key.
    return next->active ? Error() : t.deleteOwnSenderKey(groupId);
  });
  if (err) {
    log_.warn("refresh group store failed", {{"group", groupId}, {"err", err}});
    return false;
  }
  for (const auto& [sender, n] : dropped) {
    log_.info("group messages of a sender the server does not list dropped",
              {{"group", groupId}, {"from", sender}, {"count", n}});
  }
  return true;
}

void Engine::checkGroupSoon(const std::string& groupId) {
  GroupCheck& check = groupChecks_[groupId];
  // A group has at most one timer running; further calls while it runs change nothing and do not
  // push it back.
  if (check.timer) return;
  // Zero marks an entry just made by the map lookup. An older entry keeps the delay that
  // checkGroupWaits has raised.
  if (check.delay.count() == 0) check.delay = kGroupCheckFirst;
  // The timer itself only enqueues the check, so store and server work is not done in the timer's
  // callback.
  check.timer = timers_->after(check.delay, [this, groupId] {
    enqueue([this, groupId](const Context& ctx) { checkGroupWaits(ctx, groupId); });
  });
}

void Engine::checkGroupWaits(const Context& ctx, const std::string& groupId) {
  // Has to be cleared first: with a finished timer still in the entry, checkGroupSoon would take
  // it for a running one and never start another.
  groupChecks_[groupId].timer.reset();
  enum class Ask { Nothing, Pending, Members } ask = Ask::Nothing;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto senders = t.waitingSendersOf(groupId);
    if (!senders) return senders.error();
    auto pending = isPendingGroup(t, groupId);
    if (!pending) return pending.error();
    // A pending group is asked about as a whole, so its single senders are not compared with any
    // member list.
    if (*pending) {
      // Messages given up before the group came wait for its answer too, to show in it.
      auto traced = t.hasTraces(groupId);
      if (!traced) return traced.error();
      if (!senders->empty() || *traced) ask = Ask::Pending;
      return Error();
    }
    if (senders->empty()) return Error();
    auto g = t.getGroup(groupId);
    if (!g) return isNotFound(g.error()) ? Error() : g.error();
    const auto members = membersOf(*g);
    const bool unlisted =
        std::any_of(senders->begin(), senders->end(), [&](const auto& s) { return !contains(members, s); });
    // Only an unknown sender in an active group is worth a question. A sender the stored list
    // already shows gains nothing from a fresh member list.
    if (g->active && unlisted) ask = Ask::Members;
    return Error();
  });
  if (err) log_.warn("group check failed, will retry", {{"group", groupId}, {"err", err}});
  // A failed read is not taken for "nothing to do": it falls through as unanswered and is tried
  // again later.
  if (!err && ask == Ask::Nothing) {
    // Removing the entry also forgets the raised delay, so the next wait for this group starts
    // from kGroupCheckFirst.
    groupChecks_.erase(groupId);
    return;
  }
  // After a failed read the server is not asked at all, because what to ask it is unknown.
  const bool answered = !err && (ask == Ask::Pending ? verifyPendingGroup(ctx, groupId) : refreshGroup(ctx, groupId));
  GroupCheck& check = groupChecks_[groupId];
  if (answered && ask == Ask::Pending) {
    groupChecks_.erase(groupId);
    return;
  }
  // A sender the server lists waits for the state that adds it; asked again only with a later message, and
  // never more often than the delay.
  check.delay = std::min<std::chrono::milliseconds>(2 * check.delay, kGroupCheckMax);
  // The delay was doubled just above, so checks without an answer come after 1, 2, 4 times
  // kGroupCheckFirst and so on up to kGroupCheckMax. An answered one keeps the raised delay but
  // starts no timer.
  if (!answered) checkGroupSoon(groupId);
}

void Engine::refreshAllGroups(const Context& ctx) {
  // Comes before the listing, so a group accepted in this step is already among those refreshed
  // below.
  retryPendingGroups(ctx);
  std::vector<store::Group> groups;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = t.listGroups();
    if (!r) return r.error();
    groups = std::move(*r);
    return Error();
  });
  if (err) {
    log_.warn("list groups failed", {{"err", err}});
    return;
  }
  for (const auto& g : groups) {
    if (g.active && !refreshGroup(ctx, g.id)) checkGroupSoon(g.id);  // again soon only while senders wait
  }
}

// ---- sender keys ----

Error Engine::sendGroup(const Context& ctx, const std::string& msgId, const std::string& groupId,
                        std::span<const uint8_t> contentBytes) {
  std::optional<store::Group> g;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = t.getGroup(groupId);
    // A missing group is no store failure: g stays empty, and the caller gets the same permanent
    // failure as for an inactive group.
    if (!r) return isNotFound(r.error()) ? Error() : r.error();
    g = std::move(*r);
    return Error();
  });
  if (err) return err;
  if (!g || !g->active) return groupUnavailable();
  const std::vector<std::string> members = membersOf(*g);

  auto devices = fetchDevices(ctx, members);
  if (!devices) return devices.error();
  std::vector<Target> targets;
  for (const auto& m : members) {
    auto it = devices->find(m);
    if (it == devices->end()) continue;
    for (const auto& rec : it->second) {
      // Only this very device is left out. The user's other devices count as targets, so linking
      // or removing one changes the hash.
      if (m == self_.Username && rec.device_id() == self_.Device.ID) continue;
      targets.push_back({m, rec.device_id()});
    }
  }
  const std::string hash = targetsHash(targets);

  std::string distributedTo;
  err = tx(ctx, [&](store::Tx& t) -> Error {
    // Checked on every send, before a key is handed out or anything is encrypted, so one
    // unverified member holds back the message for the whole group.
    if (Error e = requireAllVerified(t, members)) return e;
    auto own = t.ownSenderKey(groupId);
    // With no key yet, distributedTo stays empty, which no hex digest equals, so the branch below
    // makes the first key.
    if (!own) return isNotFound(own.error()) ? Error() : own.error();
    distributedTo = own->distributedTo;
    return Error();
  });
  if (err) return err;

  // Any difference in the device set brings a new key, for a device gone as well as for one added.
  // If bob/2 disappears, later messages use a key it was never sent; an unchanged set keeps the
  // present key.
  if (hash != distributedTo) {
    group::SenderKey key = group::NewOwn(groupId);
    auto wipeKey = base::ScopeExit([&] { key.Wipe(); });
    content::Content c;
    content::SenderKeyDistribution d = key.Distribution();
    // Swapping instead of copying leaves the key in one message only, the one wiped after it is
    // serialised.
    c.mutable_group_ctrl()->mutable_sender_key()->Swap(&d);
    SecretBytes dist(c.ByteSizeLong());
    c.SerializeToArray(dist.data(), static_cast<int>(dist.size()));
    protofields::wipeMessage(c);
    // The key is sent before it is stored. If sending fails, the old hash stays on record, and the
    // next attempt makes and distributes a new key instead of using one the members never got.
    if (Error e = sendFanout(ctx, newMsgID(), *without(members, self_.Username), dist.span())) return e;
    SecretBytes state = key.Marshal();
    err = tx(ctx, [&](store::Tx& t) { return t.putOwnSenderKey(groupId, state.span(), hash); });
    if (err) return err;
  }

  std::string ciphertext;
  // Loading the key, encrypting and storing the advanced key form one transaction, so two messages
  // cannot start from the same key state. The request leaves only afterwards; if it fails, that
  // step of the chain is used up and not taken again.
  err = tx(ctx, [&](store::Tx& t) -> Error {
    auto own = t.ownSenderKey(groupId);
    if (!own) return own.error();
    auto key = group::Unmarshal(own->state.span());
    if (!key) return key.error();
    auto wipeKey = base::ScopeExit([&] { key->Wipe(); });
    SecretBytes padded = padWithMsgID(contentBytes, msgId);
    auto msg = key->Encrypt(self_.Username, self_.Device.ID, padded.span());
    if (!msg) return msg.error();
    ciphertext = msg->SerializeAsString();
    SecretBytes next = key->Marshal();
    // The record of who has the key is carried over unchanged. Losing it here would force a new
    // key for every message.
    return t.putOwnSenderKey(groupId, next.span(), own->distributedTo);
  });
  if (err) return err;
  wire::Request req;
  auto* gs = req.mutable_group_send();
  gs->set_group_id(groupId);
  gs->set_msg_id(msgId);
  gs->set_ciphertext(std::move(ciphertext));
  return call(ctx, req).error();
}

Error Engine::applyDistribution(store::Tx& t, const wire::Envelope& env, const content::SenderKeyDistribution& d) {
  if (!sig::ValidGroupID(d.group_id())) return Error();
  // Kept whether or not the stored member list shows its sender: the state that adds them may come later. A
  // message is opened only once its group lists its sender.
  auto key = group::FromDistribution(&d);
  // A key that does not parse is dropped without an error, as with a malformed group id, so the
  // transaction goes on.
  if (!key) return Error();
  auto wipeKey = base::ScopeExit([&] { key->Wipe(); });
  SecretBytes state = key->Marshal();
  // Dated when its sender sent it, not when it got here: only a device's two newest keys are kept, and a key held
  // back for a retry may come after its successor. Dated by its arrival, it would push the sender's current key
  // out, and every later message of that key would wait for a key that never comes again.
  const int64_t ns = guardTime(env, nowMs()) * 1'000'000;
  // User and device come from the envelope, not from the message body, so a distribution can only
  // set keys for the device that sent it. The time was turned from milliseconds into nanoseconds
  // above.
  return t.putPeerSenderKey(d.group_id(), env.from_user(), env.from_device(), key->KeyID, ns, state.span());
}

Result<SecretBytes> Engine::decryptGroup(store::Tx& t, const wire::Envelope& env, uint32_t maxSkip) {
  content::SenderKeyMessage msg;
  if (!msg.ParseFromString(env.ciphertext())) return ErrUndecryptable;
  const store::SenderKeyRef ref{env.group_id(), env.from_user(), env.from_device(), msg.key_id()};
  auto found = t.senderKeyToOpen(ref);
  // A missing key is reported apart from ErrUndecryptable because it may still arrive, while a
  // message that cannot be read with its key stays unread.
  if (!found) return isNotFound(found.error()) ? noSenderKey() : found.error();
  auto key = group::Unmarshal(found->state.span());
  if (!key) return ErrUndecryptable;
  auto wipeKey = base::ScopeExit([&] { key->Wipe(); });
  // Messages of this key that this device gave up unread never moved its chain: a later one may lie further
  // ahead by as many as were given up past the chain, and never past the furthest of them. The walk is the
  // signer's to choose, so it is bounded by what this device itself gave up, not by what could have been.
  const uint32_t from = key->Iteration;
  const std::optional<store::KeyExpiry>& noted = found->expiry;
  int64_t passable = 0;
  if (noted && noted->iteration >= from) {
    // Counts the steps up to the furthest given-up message, but no more than were given up. With
    // the chain at 10, the furthest at 14 and 3 given up, 5 steps are cut to 3; with 9 given up it
    // stays 5.
    passable = std::clamp<int64_t>(int64_t{noted->iteration} - from + 1, 0, std::max<int64_t>(noted->givenUp, 0));
  }
  // Added in 64 bits and capped before the cast, so a large sum cannot wrap round to a small
  // reach. A maxSkip of 100 with 3 passable steps gives 103.
  const auto reach = static_cast<uint32_t>(std::min<int64_t>(int64_t{maxSkip} + passable, UINT32_MAX));
  auto plain = key->DecryptAt(env.from_user(), env.from_device(), &msg, now(), reach);
  // A message whose signature holds moves the chain even when its body does not open: the walk is kept, never
  // made again.
  const bool moved = key->Iteration != from;
  // Leaves early only when there is nothing to save. A message that opens without moving the chain
  // goes on, and its key state is written too.
  if (!plain && !moved) return ErrUndecryptable;
  if (noted && moved) {
    // The steps past the usual gap went over given-up messages: each allows that walk once.
    const int64_t spent = std::max<int64_t>(int64_t{key->Iteration} - 1 - from - maxSkip, 0);
    // From 10 with a maxSkip of 100, a chain now at 113 has spent 113 - 1 - 10 - 100 = 2 of the
    // extra steps. A walk within the usual gap comes out negative and counts as 0.
    if (Error e = t.keyChainMoved(ref, key->Iteration, spent)) return e;
  }
  SecretBytes next = key->Marshal();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  if (Error e = t.putPeerSenderKey(env.group_id(), env.from_user(), env.from_device(), msg.key_id(), ns, next.span()))
    return e;
  // Comes after the key is saved, so the caller must not roll the transaction back on this error,
  // or the walk would have to be made again.
  if (!plain) return ErrUndecryptable;
  return std::move(*plain);
}

// Makes sendGroup hand out a new key in the active groups that list this user, even when the set
// of devices looks the same.
Error Engine::forceRedistribute(store::Tx& t, const std::string& user) {
  auto groups = t.listGroups();
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (!g.active || !contains(membersOf(g), user)) continue;
    auto own = t.ownSenderKey(g.id);
    if (!own) {
      // A group without an own key needs nothing, as the next send makes one and distributes it.
      if (isNotFound(own.error())) continue;
      return own.error();
    }
    // The key itself is written back as it was; only the record of whom it went to is replaced,
    // the value sendGroup compares before it uses a key again.
    if (Error e = t.putOwnSenderKey(g.id, own->state.span(), "")) return e;
  }
  return Error();
}

}  // namespace quorl::engine
