// The own profile sent along to contacts, the account's settings as they concern presence, and received
// profiles.

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

namespace {
constexpr size_t kMaxAvatar = 65536;

struct Settings {
  bool readReceipts = true;
  bool presenceVisible = true;
};

// Both settings are on unless stored otherwise; a stored record that does not decode is an error.
Result<Settings> loadSettings(store::Tx& t) {
  Settings s;
  auto raw = t.getKV("settings");
  if (!raw) return raw.error().is(store::ErrNotFound) ? Result<Settings>(s) : raw.error();
  auto j = base::parseJson(raw->view());
  if (!j) return j.error();
  if (!j->is_object()) return errorf("%w: settings is not an object", Error(base::ErrBadJson));
  for (auto [key, field] : {std::pair{"read_receipts", &s.readReceipts}, {"presence_visible", &s.presenceVisible}}) {
    if (!j->contains(key)) continue;
    auto v = base::jsonBool(*j, key);
    if (!v) return v.error();
    *field = *v;
  }
  return s;
}
}  // namespace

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

Error Engine::sendProfile(store::Tx& t, const std::vector<std::string>& users, std::span<const uint8_t> avatar,
                          uint64_t version) {
  content::Content c;
  c.mutable_profile()->set_avatar(str(avatar));
  c.mutable_profile()->set_version(version);
  OutboxItem item;
  item.kind = OutboxKind::Fanout;
  item.recipients = users;
  if (Error err = enqueueContent(t, c, item)) return err;
  for (const auto& u : users) {
    if (Error err = t.setProfileSent(u, version)) return err;
  }
  return Error();
}

void Engine::sendPresence(const Context& ctx) {
  Settings s;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto loaded = loadSettings(t);
    if (!loaded) return loaded.error();
    s = *loaded;
    return Error();
  });
  if (err || !net_ || !net_->Connected()) return;
  wire::Request req;
  req.mutable_set_presence()->set_visible(s.presenceVisible);
  if (auto r = call(ctx, req); !r) log_.debug("set presence failed", {{"err", r.error()}});
}

Error Engine::applyProfile(store::Tx& t, const wire::Envelope& env, const content::Profile& p, Effects& fx) {
  if (p.avatar().size() > kMaxAvatar || p.version() == 0) return Error();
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
