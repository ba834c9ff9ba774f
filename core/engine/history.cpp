// History synchronisation between own devices. A device added to an existing account (the puller) asks the
// other own devices for their history, waits a moment for offers, takes the best one and pulls the messages
// chunk after chunk from that source; a source serves only a device the person approved on it in the last
// hour. The puller's progress lives in kv "history", so either side may restart between chunks: a pull is
// always for the stored cursor, and anything else that arrives is ignored.

#include <algorithm>
#include <charconv>
#include <set>

#include "core/engine/engine.h"
#include "core/engine/history.h"
#include "core/engine/internal.h"
#include "proto/fields.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;

namespace {
constexpr std::string_view kHistoryKey = "history";
// Counts pull timeouts that lead to a new request since the last accepted chunk. applyChunk sets
// the counter back to zero, so a slow but moving pull does not use it up.
constexpr int kMaxRebroadcasts = 5;

// `waiting` comes from the caller because the status alone does not tell it: requestHistory and
// onPullTimeout report a wait, applyChunk reports movement. Completeness is read from the status,
// not from done reaching total, as the two counts can differ at the end.
apipb::Event historyProgress(const HistoryState& s, bool waiting) {
  apipb::Event ev;
  auto* p = ev.mutable_history_sync();
  p->set_done(s.done);
  p->set_total(s.total);
  p->set_waiting(waiting);
  p->set_complete(s.status == HistoryStatus::Done);
  return ev;
}

// A stored attachment or sticker travels as the content that made it; anything else as its text.
std::optional<std::string> richContent(const store::Message& m) {
  // With no result here buildChunk still sends the message, with its body alone. That covers plain
  // texts as well as extra data that no longer parses or names no blob.
  if (!m.extra) return std::nullopt;
  content::Content c;
  switch (m.kind) {
    case store::MessageKind::File:
    case store::MessageKind::Image:
    case store::MessageKind::Voice:
      if (!c.mutable_attachment()->ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size())) ||
          c.attachment().blob_id().empty()) {
        return std::nullopt;
      }
      break;
    case store::MessageKind::Sticker:
      if (!c.mutable_sticker()->ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size()))) {
        return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  std::string out = c.SerializeAsString();
  // The parsed copy is wiped once serialised; the returned string holds the same data and is the
  // caller's to wipe, as buildChunk does.
  protofields::wipeMessage(c);
  return out;
}

// Overwrites the plaintext in the chunk's own strings before protobuf releases them. applyHistory
// calls it once the content has been handed to the outbox.
void wipeChunk(content::HistoryChunk& chunk) {
  for (auto& m : *chunk.mutable_messages()) {
    base::secureZero(*m.mutable_body());
    base::secureZero(*m.mutable_content());
  }
}

// What the source may put in one chunk; a chunk beyond it did not come from a source that follows the rules.
// Rich content is counted a little short of its size, as it wraps the stored extra data in a few more bytes.
bool withinBudget(const content::HistoryChunk& chunk, int chunkSize) {
  if (chunk.messages_size() > chunkSize) return false;
  // A single message passes whatever its size, because buildChunk puts the first message in even
  // when it alone exceeds the budget. Refusing it here would stop the pull at that message for
  // good.
  if (chunk.messages_size() <= 1) return true;
  size_t sum = 0;
  for (const auto& m : chunk.messages()) {
    // The deduction never exceeds the content's size, so the unsigned sum cannot wrap: 100 bytes
    // of content count as 84, and 10 bytes count as 0.
    const size_t wrap = std::min<size_t>(m.content().size(), 16);
    sum += m.body().size() + m.content().size() - wrap + kHistoryMessageOverhead;
  }
  return sum <= kHistoryChunkBytes;
}

// The conversation a history message belongs in, created when missing; none for an id this device could not
// hold (its own name, or neither a username nor a group id).
Result<std::optional<store::Conversation>> historyConversation(store::Tx& t, const std::string& convId,
                                                               const std::string& self) {
  const bool group = convId.rfind("g-", 0) == 0;
  // The "g-" prefix decides which rule applies: a group id must be well formed, a direct id must
  // not be this account's own name.
  if (group ? !sig::ValidGroupID(convId) : convId == self) return std::optional<store::Conversation>();
  if (!group) {
    auto name = identity::NormalizeUsername(convId);
    // The id must already be in normal form. Accepting another spelling would open a second
    // conversation for the same person, so such an id is refused rather than corrected.
    if (!name || *name != convId) return std::optional<store::Conversation>();
  }
  auto stored = t.getConversation(convId);
  if (stored) return std::optional<store::Conversation>(std::move(*stored));
  // Only "not found" leads on to creating the conversation; another store error goes back to
  // applyChunk and fails the whole chunk.
  if (!stored.error().is(store::ErrNotFound)) return stored.error();
  store::Conversation c;
  c.id = convId;
  c.kind = group ? store::ConvKind::Group : store::ConvKind::Direct;
  // The id serves as the title until something better is known; for a group the stored group's
  // name replaces it below, if this device has that group.
  c.title = convId;
  if (group) {
    auto g = t.getGroup(convId);
    if (g) {
      c.title = g->name;
    } else if (!g.error().is(store::ErrNotFound)) {
      return g.error();
    }
  }
  if (Error e = t.upsertConversation(c)) return e;
  return std::optional<store::Conversation>(std::move(c));
}

// The stored form of one history message; none when it cannot be stored (a bad id or sender, a text that is
// not UTF-8, or content that is neither an attachment nor a sticker). A text is not held to the length this
// device may send: the source stored it as it arrived, and so does direct delivery here.
std::optional<store::Message> historyMessage(const content::HistoryMessage& hm, const std::string& self) {
  if (!validMsgID(hm.msg_id()) || hm.sender_user().empty() || !base::validUtf8(hm.body())) {
    return std::nullopt;
  }
  store::Message m;
  m.id = hm.msg_id();
  m.convId = hm.conv_id();
  m.senderUser = hm.sender_user();
  m.senderDevice = hm.sender_device();
  m.sentTs = hm.sent_ts();
  m.undecryptable = hm.undecryptable();
  // Ownership follows the sender's user name, not the device, so messages sent from the account's
  // other devices also count as own and are stored as sent.
  m.mine = hm.sender_user() == self;
  if (m.mine) m.status = store::MessageStatus::Sent;
  // When rich content is present it decides kind, body, label and extra, and the body that
  // travelled beside it is not used. Content that does not parse drops the message instead of
  // falling back to that body.
  if (!hm.content().empty()) {
    content::Content c;
    const bool parsed = c.ParseFromString(hm.content());
    std::optional<store::Message> rich;
    if (parsed && c.has_attachment()) rich = attachmentMessage(c.attachment());
    if (parsed && c.has_sticker()) rich = stickerMessage(c.sticker());
    protofields::wipeMessage(c);
    if (!rich) return std::nullopt;
    m.kind = rich->kind;
    m.body = std::move(rich->body);
    m.label = std::move(rich->label);
    m.extra = std::move(rich->extra);
    return m;
  }
  m.body = hm.body();
  // A text is never empty; an empty one stands for a message the source could not show either.
  if (m.body.empty() && !m.undecryptable) m.kind = store::MessageKind::Unsupported;
  return m;
}

// The one mapping between a status and its stored name.
constexpr std::pair<HistoryStatus, std::string_view> kHistoryStatusNames[] = {
    {HistoryStatus::Done, "done"},
    {HistoryStatus::Pending, "pending"},
    {HistoryStatus::Pulling, "pulling"},
};
}  // namespace

std::string cursorOf(int64_t sentTs, std::string_view msgId) {
  return std::to_string(sentTs) + ":" + std::string(msgId);
}

// Splits at the first colon, so an id may itself contain colons: "12:a:b" gives {12, "a:b"}. An
// empty or malformed cursor gives {-1, ""}, which buildChunk hands to the store as the position to
// read after.
std::pair<int64_t, std::string> parseCursor(std::string_view cursor) {
  const size_t colon = cursor.find(':');
  if (colon == std::string_view::npos || colon == 0) return {-1, ""};
  int64_t ts = 0;
  const char* first = cursor.data();
  const char* last = cursor.data() + colon;
  if (*first == '+') return {-1, ""};
  auto [ptr, ec] = std::from_chars(first, last, ts);
  // The number must fill everything before the colon: "12x:id" stops early at the x, and a value
  // too large for 64 bits sets ec. Both are treated as malformed.
  if (ec != std::errc() || ptr != last) return {-1, ""};
  return {ts, std::string(cursor.substr(colon + 1))};
}

// The higher message count wins, then the newer timestamp. Of the offers (5 messages, newest 10),
// (5, 12) and (3, 99) the second is chosen. No offers give no result.
std::optional<std::string> bestOffer(const std::map<std::string, content::HistoryOffer>& offers) {
  std::optional<std::string> best;
  const content::HistoryOffer* bo = nullptr;
  // The map runs in byte order of the device ids, so a tie keeps the smallest id.
  for (const auto& [dev, o] : offers) {
    if (!bo || o.message_count() > bo->message_count() ||
        (o.message_count() == bo->message_count() && o.newest_ts() > bo->newest_ts())) {
      best = dev;
      bo = &o;
    }
  }
  return best;
}

std::string_view historyStatusName(HistoryStatus status) {
  for (const auto& [s, name] : kHistoryStatusNames) {
    if (s == status) return name;
  }
  // historyStatusFromName does not accept this name, so a state saved with it would fail to load.
  return "unknown";
}

Result<HistoryStatus> historyStatusFromName(std::string_view name) {
  for (const auto& [s, n] : kHistoryStatusNames) {
    if (n == name) return s;
  }
  return errorf("%w: unknown history status %q", Error(base::ErrBadJson), name);
}

Error saveHistory(store::Tx& t, const HistoryState& s) {
  base::Json j = base::Json::object();
  j["status"] = historyStatusName(s.status);
  j["cursor"] = s.cursor;
  j["source"] = s.source;
  j["done"] = s.done;
  j["total"] = s.total;
  auto text = base::dumpJson(j);
  if (!text) return text.error();
  return t.putKV(kHistoryKey, bytes(*text));
}

// A missing row is not an error and gives a default state. A row that exists must hold all five
// fields with the right types; a damaged one is reported rather than partly used.
Result<HistoryState> loadHistory(store::Tx& t) {
  HistoryState s;
  auto raw = t.getKV(kHistoryKey);
  if (!raw) return raw.error().is(store::ErrNotFound) ? Result<HistoryState>(s) : raw.error();
  auto j = base::parseJson(raw->view());
  if (!j) return j.error();
  auto status = base::jsonString(*j, "status");
  if (!status) return status.error();
  auto known = historyStatusFromName(*status);
  if (!known) return known.error();
  s.status = *known;
  for (auto [key, field] : {std::pair{"cursor", &s.cursor}, {"source", &s.source}}) {
    auto v = base::jsonString(*j, key);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"done", &s.done}, {"total", &s.total}}) {
    auto it = j->find(key);
    // Negative, fractional and textual counts are refused here, before the conversion to uint64_t
    // could turn them into some other number.
    if (it == j->end() || !it->is_number_unsigned()) return errorf("%w: %s", Error(base::ErrBadJson), key);
    *field = it->get<uint64_t>();
  }
  return s;
}

// A registering device starts as Done, with nothing to fetch; otherwise Pending makes the next
// historyOnConnected send a request.
Error InitHistory(store::Tx& tx, bool registering) {
  HistoryState s;
  s.status = registering ? HistoryStatus::Done : HistoryStatus::Pending;
  return saveHistory(tx, s);
}

// ---- the puller: request, offers, source choice, pulls ----

void Engine::historyOnConnected(const Context& ctx) {
  auto state = historyState(ctx);
  // Pulling counts here too: the timer of a pull lives in memory, so after a restart nothing else
  // would wake a pull that was under way.
  if (state && state->status != HistoryStatus::Done) requestHistory(ctx);
}

void Engine::historyOnDeviceOnline(const Context& ctx) {
  auto state = historyState(ctx);
  // Unlike on connecting, a running pull is left alone; a request now would put it back to Pending
  // and start the choice of source over.
  if (state && state->status == HistoryStatus::Pending) requestHistory(ctx);
}

// Reads the state in a transaction of its own and logs a failure, so callers need only test the
// result. What it returns can be out of date by the time they write, which is why the writers load
// the state again inside their own transaction.
Result<HistoryState> Engine::historyState(const Context& ctx) {
  HistoryState s;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = loadHistory(t);
    if (!r) return r.error();
    s = std::move(*r);
    return Error();
  });
  if (err) {
    log_.warn("history: read state", {{"err", err}});
    return err;
  }
  return s;
}

// Goes back to Pending but keeps the cursor, source and counts, so a later pull resumes where the
// last one stopped. No timer starts here: if no offer comes, the next historyOnConnected or
// historyOnDeviceOnline asks again.
void Engine::requestHistory(const Context& ctx) {
  auto devices = fetchDevices(ctx, {self_.Username});
  if (!devices) {
    log_.warn("history: fetch own devices", {{"err", devices.error()}});
    return;
  }
  size_t others = 0;
  if (auto it = devices->find(self_.Username); it != devices->end()) {
    others = std::count_if(it->second.begin(), it->second.end(),
                           [&](const wire::DeviceRecord& r) { return r.device_id() != self_.Device.ID; });
  }
  HistoryState state;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto s = loadHistory(t);
    if (!s) return s.error();
    state = std::move(*s);
    // With no other device there is nobody to ask, so the sync ends as Done instead of waiting
    // forever.
    if (others == 0) {
      state.status = HistoryStatus::Done;
    } else {
      state.status = HistoryStatus::Pending;
      content::Content c;
      c.mutable_history()->mutable_request();
      OutboxItem item;
      item.kind = OutboxKind::Fanout;
      if (Error e = enqueueContent(t, c, item)) return e;
    }
    // The new status and the queued request are written in one transaction, so neither is stored
    // without the other.
    if (Error e = saveHistory(t, state)) return e;
    fx.event(historyProgress(state, state.status != HistoryStatus::Done));
    return Error();
  });
  if (err) {
    log_.warn("history: request", {{"err", err}});
    return;
  }
  // Makes the timers of earlier pulls stale, so a timeout left from before this request cannot act
  // on the new round.
  ++pullSeq_;
  if (state.status != HistoryStatus::Done) flushOutbox(ctx);
}

void Engine::onOffer(const Context& ctx, const std::string& device, const content::HistoryOffer& offer) {
  auto state = historyState(ctx);
  if (!state || state->status != HistoryStatus::Pending) return;
  // One entry per device: a repeated offer replaces the earlier one and cannot count twice.
  historyOffers_[device] = offer;
  // The first offer starts the wait and later ones join it without extending it, so a steady
  // trickle of offers cannot put off the choice.
  if (offerTimer_) return;
  offerTimer_ = timers_->after(historyOfferWait_, [this] { enqueue([this](const Context& c) { chooseSource(c); }); });
}

void Engine::chooseSource(const Context& ctx) {
  // Cleared before any return, since onOffer starts no new timer while this one is set.
  offerTimer_.reset();
  auto offers = std::move(historyOffers_);
  // A moved-from map is left in an unspecified state; clearing it makes sure the next round starts
  // without old offers.
  historyOffers_.clear();
  auto source = bestOffer(offers);
  if (!source) return;
  std::optional<HistoryState> pulling;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto s = loadHistory(t);
    if (!s) return s.error();
    // The state may have moved on during the wait. For example, a late chunk from the previous
    // source puts it back to Pulling, and switching sources then would start a second pull beside
    // the running one.
    if (s->status != HistoryStatus::Pending) return Error();
    s->status = HistoryStatus::Pulling;
    // The cursor stays as it was. It names a timestamp and message id rather than a position in
    // one device's list, so another source can continue from it.
    s->source = *source;
    if (Error e = saveHistory(t, *s)) return e;
    pulling = std::move(*s);
    return Error();
  });
  if (err) {
    log_.warn("history: choose source", {{"err", err}});
    return;
  }
  if (pulling) sendPull(ctx, pulling->source, pulling->cursor);
}

void Engine::sendPull(const Context& ctx, const std::string& source, const std::string& cursor) {
  Error err = tx(ctx, [&](store::Tx& t) {
    content::Content c;
    c.mutable_history()->mutable_pull()->set_cursor(cursor);
    OutboxItem item;
    item.kind = OutboxKind::Single;
    item.user = self_.Username;
    item.device = source;
    return enqueueContent(t, c, item);
  });
  if (err) {
    log_.warn("history: queue pull", {{"err", err}});
    return;
  }
  // Each pull takes a new number and its timer remembers it. If a further pull, a new request or
  // the end of the sync raises pullSeq_ first, the timer finds a different number and does
  // nothing.
  const uint64_t seq = ++pullSeq_;
  timers_->after(historyPullTimeout_,
                 [this, seq] { enqueue([this, seq](const Context& c) { onPullTimeout(c, seq); }); });
  flushOutbox(ctx);
}

void Engine::onPullTimeout(const Context& ctx, uint64_t seq) {
  if (seq != pullSeq_) return;
  bool waiting = false;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto s = loadHistory(t);
    if (!s) return s.error();
    if (s->status != HistoryStatus::Pulling) return Error();
    // The source and cursor stay stored, so applyChunk still accepts this pull's chunk if it
    // arrives late.
    s->status = HistoryStatus::Pending;
    if (Error e = saveHistory(t, *s)) return e;
    fx.event(historyProgress(*s, true));
    waiting = true;
    return Error();
  });
  if (err) log_.warn("history: pull timeout", {{"err", err}});
  // Past the limit the state stays Pending without a timer, until the account connects again or a
  // device comes online.
  if (!waiting || rebroadcasts_ >= kMaxRebroadcasts) return;
  ++rebroadcasts_;
  // The same number is passed on, not a new one, so anything that raises pullSeq_ in the meantime
  // cancels the repeat. The new request thus goes out two timeouts after the unanswered pull.
  timers_->after(historyPullTimeout_,
                 [this, seq] { enqueue([this, seq](const Context& c) { onRebroadcast(c, seq); }); });
}

void Engine::onRebroadcast(const Context& ctx, uint64_t seq) {
  if (seq != pullSeq_) return;
  auto state = historyState(ctx);
  if (state && state->status == HistoryStatus::Pending) requestHistory(ctx);
}

// ---- both sides: content between own devices ----

Error Engine::queueOffer(store::Tx& t, const std::string& device) {
  auto count = t.countMessages();
  if (!count) return count.error();
  auto newest = t.newestTS();
  if (!newest) return newest.error();
  content::Content c;
  auto* offer = c.mutable_history()->mutable_offer();
  offer->set_message_count(*count);
  offer->set_newest_ts(*newest);
  OutboxItem item;
  item.kind = OutboxKind::Single;
  item.user = self_.Username;
  item.device = device;
  return enqueueContent(t, c, item);
}

Error Engine::applyHistory(store::Tx& t, const wire::Envelope& env, const content::HistoryCtrl& h, Effects& fx) {
  const std::string& device = env.from_device();
  if (device == self_.Device.ID) return Error();
  // Requests and pulls make this device give out data, so they need the grant. Offers and chunks
  // need none: onOffer and applyChunk check them against the puller's own stored state.
  if (h.has_request() || h.has_pull()) {
    auto allowed = historyAllowed(t, device);
    if (!allowed) return allowed.error();
    if (!*allowed) {
      log_.info("history: ignored a device without a grant", {{"device", device}});
      // Ignoring is a success, not an error, so the transaction handling the envelope is not
      // failed by it.
      return Error();
    }
  }
  switch (h.op_case()) {
    case content::HistoryCtrl::kRequest:
      if (Error e = queueOffer(t, device)) return e;
      fx.after([this](const Context& ctx) { flushOutbox(ctx); });
      return Error();
    case content::HistoryCtrl::kOffer:
      // The offer is copied into the callback, which runs after this call has returned and must
      // not refer to the envelope's content.
      fx.after([this, device, offer = h.offer()](const Context& ctx) { onOffer(ctx, device, offer); });
      return Error();
    case content::HistoryCtrl::kPull: {
      auto chunk = buildChunk(t, h.pull().cursor());
      if (!chunk) return chunk.error();
      content::Content c;
      *c.mutable_history()->mutable_chunk() = std::move(*chunk);
      OutboxItem item;
      item.kind = OutboxKind::Single;
      item.user = self_.Username;
      item.device = device;
      Error e = enqueueContent(t, c, item);
      // Wiped before the error is checked, so the texts are cleared when queueing fails as well.
      wipeChunk(*c.mutable_history()->mutable_chunk());
      if (e) return e;
      fx.after([this](const Context& ctx) {
        if (onPullReceived_) onPullReceived_();
        flushOutbox(ctx);
        if (onChunkServed_) onChunkServed_();
      });
      return Error();
    }
    case content::HistoryCtrl::kChunk:
      return applyChunk(t, device, h.chunk(), fx);
    default:
      return Error();
  }
}

// ---- the source: one chunk of stored messages ----

Result<content::HistoryChunk> Engine::buildChunk(store::Tx& t, const std::string& cursor) {
  auto [afterTs, afterId] = parseCursor(cursor);
  auto msgs = t.messagesAfter(afterTs, afterId, historyChunkSize_);
  if (!msgs) return msgs.error();
  auto total = t.countMessages();
  if (!total) return total.error();
  content::HistoryChunk chunk;
  chunk.set_for_cursor(cursor);
  chunk.set_total(*total);
  // A full page is taken to mean that more may follow. With a chunk size of 100 and 200 messages,
  // the second chunk still carries a next cursor and the third is empty without one, which ends
  // the pull.
  bool more = msgs->size() == static_cast<size_t>(historyChunkSize_);
  size_t budget = 0;
  for (auto& m : *msgs) {
    const size_t cost = m.body.size() + (m.extra ? m.extra->size() : 0) + kHistoryMessageOverhead;
    // The test for a non-empty chunk lets an oversized first message through alone; otherwise the
    // cursor could never get past it.
    if (budget + cost > kHistoryChunkBytes && chunk.messages_size() > 0) {
      more = true;
      break;
    }
    budget += cost;
    auto* out = chunk.add_messages();
    out->set_msg_id(m.id);
    out->set_conv_id(m.convId);
    out->set_sender_user(m.senderUser);
    out->set_sender_device(m.senderDevice);
    out->set_sent_ts(m.sentTs);
    out->set_body(m.body);
    out->set_undecryptable(m.undecryptable);
    if (auto rich = richContent(m)) {
      out->set_content(*rich);
      base::secureZero(*rich);
    }
  }
  // Covers the whole page read from the store, including messages the budget kept out of the
  // chunk.
  for (auto& m : *msgs) base::secureZero(m.body);
  if (more && chunk.messages_size() > 0) {
    const auto& last = chunk.messages(chunk.messages_size() - 1);
    // Points at the last message actually included, not the last one read, so those left out by
    // the budget come first in the next chunk.
    chunk.set_next_cursor(cursorOf(last.sent_ts(), last.msg_id()));
  }
  return chunk;
}

// ---- the puller: storing a chunk ----

Error Engine::applyChunk(store::Tx& t, const std::string& device, const content::HistoryChunk& chunk, Effects& fx) {
  auto loaded = loadHistory(t);
  if (!loaded) return loaded.error();
  HistoryState state = std::move(*loaded);
  // Pending is allowed for a chunk that arrives after its pull timed out. The cursor must match
  // exactly, so a chunk delivered twice is ignored the second time, once the first has moved the
  // cursor on.
  const bool expected = (state.status == HistoryStatus::Pulling || state.status == HistoryStatus::Pending) &&
                        !state.source.empty() && state.source == device && chunk.for_cursor() == state.cursor;
  if (!expected) {
    log_.info("history: ignored a chunk not asked for", {{"device", device}});
    return Error();
  }
  if (!withinBudget(chunk, historyChunkSize_)) {
    log_.warn("history: ignored a chunk over the size budget", {{"device", device}});
    return Error();
  }

  std::set<std::string> touched;
  for (const auto& hm : chunk.messages()) {
    auto conv = historyConversation(t, hm.conv_id(), self_.Username);
    if (!conv) return conv.error();
    // An unusable message is skipped, not treated as an error, since failing the chunk would leave
    // the cursor where it is and bring the same message back with the next pull.
    if (!conv->has_value()) continue;  // not a conversation this device could hold
    auto m = historyMessage(hm, self_.Username);
    if (!m) continue;
    auto inserted = t.insertMessage(*m);
    base::secureZero(m->body);
    if (!inserted) return inserted.error();
    // A message already stored here, for instance by direct delivery, is not inserted again and
    // causes no conversation event by itself.
    if (*inserted) touched.insert(m->convId);
  }

  // Counts the messages received, including skipped and already stored ones, because the source's
  // total counts all of its own messages too.
  state.done += chunk.messages_size();
  state.total = chunk.total();
  if (chunk.next_cursor().empty()) {
    state.status = HistoryStatus::Done;
  } else {
    state.status = HistoryStatus::Pulling;
    state.cursor = chunk.next_cursor();
  }
  // The messages and the new cursor are saved in the same transaction: after a failure or restart
  // the pull repeats this chunk or goes on to the next, with no gap between.
  if (Error e = saveHistory(t, state)) return e;
  for (const auto& id : touched) {
    if (auto c = t.getConversation(id)) fx.event(evConv(*c));
  }
  fx.event(historyProgress(state, false));
  fx.after([this, state](const Context& ctx) {
    rebroadcasts_ = 0;
    if (state.status == HistoryStatus::Done) {
      // Stops the timer of the last pull from acting. In the other branch sendPull raises the
      // number itself.
      ++pullSeq_;
    } else {
      sendPull(ctx, state.source, state.cursor);
    }
  });
  return Error();
}

}  // namespace quorl::engine
