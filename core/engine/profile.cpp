// The own profile sent along to contacts, the account's settings, received profiles, presence and user search.

#include <algorithm>
#include <limits>

#include "core/base/scope.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/identity/identity.h"
#include "proto/fields.h"

namespace quorl::engine {

using base::errorf;

namespace {

constexpr size_t kMaxPresenceNames = 100;
constexpr size_t kMaxSearchChars = 32;
constexpr uint32_t kMaxSearchResults = 10;
constexpr std::string_view kSettingsKey = "settings";

}  // namespace

Error loadSettings(store::Tx& t, Settings& out) {
  out = Settings{};
  auto raw = t.getKV(kSettingsKey);
  if (!raw) return raw.error().is(store::ErrNotFound) ? Error() : raw.error();
  auto j = base::parseJson(raw->view());
  if (!j) return j.error();
  if (!j->is_object()) return errorf("%w: settings is not an object", Error(base::ErrBadJson));
  for (auto [key, field] :
       {std::pair{"read_receipts", &out.readReceipts}, {"presence_visible", &out.presenceVisible}}) {
    if (!j->contains(key)) continue;
    auto v = base::jsonBool(*j, key);
    if (!v) return v.error();
    *field = *v;
  }
  return Error();
}

namespace {

apipb::Settings toAPI(const Settings& s) {
  apipb::Settings out;
  out.set_read_receipts(s.readReceipts);
  out.set_presence_visible(s.presenceVisible);
  return out;
}

bool searchChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::optional<std::string> searchQuery(std::string_view typed) {
  std::string q = identity::FoldUsername(typed);
  if (q.empty() || q.size() > kMaxSearchChars || !std::all_of(q.begin(), q.end(), searchChar)) return std::nullopt;
  return q;
}

uint32_t searchLimit(uint32_t limit) { return limit == 0 || limit > kMaxSearchResults ? kMaxSearchResults : limit; }

// ---- own profile ----

Error Engine::SetAvatar(const Context& ctx, std::span<const uint8_t> avatar) {
  if (avatar.size() > kMaxAvatarBytes) {
    return errorf("%w: avatar must be <= 64 KiB", Error(base::ErrInvalidArgument));
  }
  uint64_t version = 0;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    uint64_t old = 0;
    if (auto own = t.profile(self_.Username)) {
      old = own->version;
    } else if (!own.error().is(store::ErrNotFound)) {
      return own.error();
    }
    version = std::max(static_cast<uint64_t>(std::max<int64_t>(nowMs(), 0)), old + 1);
    // The store keeps only a newer profile, which this always is.
    if (auto stored = t.putProfile(self_.Username, avatar, version); !stored) return stored.error();
    auto users = contacts(t);
    if (!users) return users.error();
    if (Error e = sendProfile(t, *users, avatar, version)) return e;
    apipb::Event ev;
    ev.mutable_profile_updated()->set_username(self_.Username);
    ev.mutable_profile_updated()->set_avatar_version(version);
    fx.event(std::move(ev));
    return Error();
  });
  if (err) return err;
  kick();
  return Error();
}

Result<std::vector<std::string>> Engine::contacts(store::Tx& t) {
  std::vector<std::string> users;
  auto convs = t.listConversations();
  if (!convs) return convs.error();
  for (const auto& c : *convs) {
    if (c.kind == store::ConvKind::Direct) users.push_back(c.id);
  }
  auto groups = t.listGroups();
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (g.active && g.members) users.insert(users.end(), g.members->begin(), g.members->end());
  }
  users = uniqueSorted(std::move(users));
  std::erase(users, self_.Username);
  return users;
}

Error Engine::ensureProfile(store::Tx& t, const std::vector<std::string>& users) {
  auto own = t.profile(self_.Username);
  if (!own) return own.error().is(store::ErrNotFound) ? Error() : own.error();
  std::vector<std::string> behind;
  for (const auto& u : uniqueSorted(users)) {
    if (u == self_.Username) continue;
    auto sent = t.profileSent(u);
    if (!sent) return sent.error();
    if (*sent < own->version) behind.push_back(u);
  }
  if (behind.empty()) return Error();
  return sendProfile(t, behind, own->avatar, own->version);
}

// One outbox item per contact: one item for all of them would carry every device's copy of the avatar in one
// request, which past a few dozen devices outgrows the server's frame limit and would block the outbox for
// good. Each item also reaches the own other devices (a fan-out always does), which keep the first copy and
// ignore the repeats as not newer. With no contacts, one item still takes the profile to the own devices.
Error Engine::sendProfile(store::Tx& t, const std::vector<std::string>& users, std::span<const uint8_t> avatar,
                          uint64_t version) {
  // A contact the verified-only rule refuses gets nothing and is not marked as sent, so that the first message
  // after they are verified takes the profile along.
  auto reached = verifiedRecipients(t, users);
  if (!reached) return reached.error();
  content::Content c;
  auto wipe = base::ScopeExit([&] { protofields::wipeMessage(c); });
  c.mutable_profile()->set_avatar(str(avatar));
  c.mutable_profile()->set_version(version);
  std::vector<std::vector<std::string>> items;
  for (const auto& u : *reached) items.push_back({u});
  if (items.empty()) items.emplace_back();
  for (auto& recipients : items) {
    OutboxItem item;
    item.kind = OutboxKind::Fanout;
    item.recipients = std::move(recipients);
    if (Error err = enqueueContent(t, c, item)) return err;
  }
  for (const auto& u : *reached) {
    if (Error err = t.setProfileSent(u, version)) return err;
  }
  return Error();
}

// A profile item dropped from the outbox reached its recipient nowhere for sure: forget that it was sent, so
// that the next message to that contact queues it again. A newer version sent since is left as it is.
void Engine::forgetDroppedProfile(const Context& ctx, const OutboxItem& item) {
  if (item.kind != OutboxKind::Fanout || item.recipients.empty()) return;
  uint64_t version = 0;
  {
    content::Content c;
    auto wipe = base::ScopeExit([&] { protofields::wipeMessage(c); });
    if (!c.ParseFromArray(item.content.data(), static_cast<int>(item.content.size())) || !c.has_profile()) return;
    version = c.profile().version();
  }
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    for (const auto& u : item.recipients) {
      auto sent = t.profileSent(u);
      if (!sent) return sent.error();
      if (*sent != version) continue;
      if (Error e = t.setProfileSent(u, 0)) return e;
    }
    return Error();
  });
  if (err) log_.warn("forget dropped profile", {{"err", err}});
}

// ---- settings and presence ----

Error Engine::GetSettings(const Context& ctx, apipb::Settings& out) {
  Settings s;
  Error err = tx(ctx, [&](store::Tx& t) { return loadSettings(t, s); });
  out = toAPI(s);
  return err;
}

Result<apipb::Settings> Engine::SetSettings(const Context& ctx, const apipb::Settings* settings) {
  Settings s{false, false};
  if (settings) s = Settings{settings->read_receipts(), settings->presence_visible()};
  base::Json j = base::Json::object();
  j["read_receipts"] = s.readReceipts;
  j["presence_visible"] = s.presenceVisible;
  const std::string text = j.dump();
  if (Error err = tx(ctx, [&](store::Tx& t) { return t.putKV(kSettingsKey, bytes(text)); })) return err;
  sendPresence(ctx);
  return toAPI(s);
}

void Engine::sendPresence(const Context& ctx) {
  Settings s;
  Error err = tx(ctx, [&](store::Tx& t) { return loadSettings(t, s); });
  if (err || !net_ || !net_->Connected()) return;
  wire::Request req;
  req.mutable_set_presence()->set_visible(s.presenceVisible);
  if (auto r = call(ctx, req); !r) log_.debug("set presence failed", {{"err", r.error()}});
}

Result<apipb::PresenceList> Engine::GetPresence(const Context& ctx, const std::vector<std::string>& usernames) {
  if (usernames.empty() || usernames.size() > kMaxPresenceNames) {
    return errorf("%w: 1..100 usernames", Error(base::ErrInvalidArgument));
  }
  wire::Request req;
  for (const auto& u : usernames) req.mutable_get_presence()->add_usernames(u);
  auto resp = call(ctx, req);
  if (!resp) return resp.error();
  apipb::PresenceList out;
  if (!resp->has_presences()) return out;
  for (const auto& item : resp->presences().items()) {
    auto* p = out.add_items();
    p->set_username(item.username());
    // The two schemas number the states alike; an unknown state from a newer server stays unknown.
    p->set_state(apipb::PresenceState_IsValid(item.state()) ? static_cast<apipb::PresenceState>(item.state())
                                                            : apipb::PRESENCE_UNKNOWN);
  }
  return out;
}

Result<std::vector<std::string>> Engine::SearchUsers(const Context& ctx, std::string_view query, uint32_t limit) {
  auto q = searchQuery(query);
  if (!q) return std::vector<std::string>{};
  wire::Request req;
  req.mutable_search_users()->set_query(*q);
  const uint32_t asked = searchLimit(limit);
  req.mutable_search_users()->set_limit(asked);
  auto resp = call(ctx, req);
  if (!resp) return resp.error();
  if (!resp->has_user_list()) return std::vector<std::string>{};
  // A server that answers with more names than asked for does not get to fill the list beyond the limit.
  const auto& names = resp->user_list().usernames();
  const auto kept = std::min<size_t>(static_cast<size_t>(names.size()), asked);
  return std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(kept));
}

// ---- received profiles ----

Error Engine::applyProfile(store::Tx& t, const wire::Envelope& env, const content::Profile& p, Effects& fx) {
  // A version beyond what the store holds could never be stored: retrying its envelope would never end.
  constexpr auto kMaxVersion = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (p.avatar().size() > kMaxAvatarBytes || p.version() == 0 || p.version() > kMaxVersion) return Error();
  auto newer = t.putProfile(env.from_user(), bytes(p.avatar()), p.version());
  if (!newer) return newer.error();
  if (!*newer) return Error();
  apipb::Event ev;
  ev.mutable_profile_updated()->set_username(env.from_user());
  ev.mutable_profile_updated()->set_avatar_version(p.version());
  fx.event(std::move(ev));
  auto conv = t.getConversation(env.from_user());
  if (conv) {
    fx.event(evConv(*conv));
  } else if (!conv.error().is(store::ErrNotFound)) {
    return conv.error();
  }
  return Error();
}

}  // namespace quorl::engine
