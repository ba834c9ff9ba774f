// Operations on the conversation, message, attachment, revoked, profile, outbox and seen tables.

#include <algorithm>
#include <tuple>

#include "core/store/access.h"
#include "core/store/fold.h"
#include "core/store/sql.h"
#include "core/store/store.h"

namespace quorl::store {

namespace {

using base::errorf;
using sql::checkedU64;
using sql::Stmt;

// The standard message query, in the order readMessage takes it: the stored columns with whether attachment
// bytes exist, of `messages m`.
#define QUORL_MESSAGE_SELECT                                                                                \
  "SELECT m.msg_id,m.conv_id,m.sender_user,m.sender_device,m.sent_ts,m.body,m.mine,m.undecryptable,m.kind," \
  "m.extra,m.label,m.status,m.att_failed,EXISTS(SELECT 1 FROM attachments a WHERE a.msg_id=m.msg_id),m.server_ts "
constexpr std::string_view kMessageColumns = QUORL_MESSAGE_SELECT "FROM messages m ";
// The same through the search index, newest match first (see kSearchIndex in schema.h).
constexpr std::string_view kIndexedMessageColumns =
    QUORL_MESSAGE_SELECT "FROM message_search s CROSS JOIN messages m ON m.rowid=s.rowid ";
// The same for only the newest ?2 matches of all conversations (?1 the phrase).
constexpr std::string_view kNewestIndexedMessageColumns = QUORL_MESSAGE_SELECT
    "FROM (SELECT rowid AS id FROM message_search WHERE message_search MATCH ?1 ORDER BY rowid DESC LIMIT ?2) s "
    "CROSS JOIN messages m ON m.rowid=s.id ";
#undef QUORL_MESSAGE_SELECT

// Deleting many messages at once. With the index's secure-delete on, each message's trigrams are taken out of
// the index where they lie, page by page: about 0.8 ms a message, 1.9 ms in an index of 1,000,000. Rewriting the
// whole index as one segment costs about 6 µs a message it holds (6.2 s for 1,000,000), and deleting without
// secure-delete 0.05 ms a message, so the rewrite is the cheaper way from about one message in 120 on (one in
// 200 in an index of 1,000,000). When a delete takes at least one in kBulkDeleteShare of the messages, it runs
// with secure-delete off (the index only records the messages as deleted) and the index is rewritten afterwards
// ('optimize'): the old segments, with every trigram of the deleted messages, become free pages, which the
// database's own secure_delete overwrites with zeros. All of it is part of the caller's transaction, so a
// failure undoes the delete, the rewrite and the setting together.
constexpr int64_t kBulkDeleteShare = 100;
constexpr std::string_view kSecureDeleteOff =
    "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)";
constexpr std::string_view kRewriteIndex =
    "INSERT INTO message_search(message_search) VALUES('optimize');"
    "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)";

// Whether deleting the messages that countQuery counts (bound to key) takes the bulk path above.
Result<bool> isBulkDelete(sqlite3* db, const base::Context* ctx, std::string_view countQuery, std::string_view key) {
  Stmt deleted(db, ctx);
  if (Error e = deleted.prepare(countQuery)) return e;
  deleted.bind(key);
  auto row = deleted.step();
  if (!row) return row.error();
  const int64_t n = *row ? deleted.colInt(0) : 0;
  if (n == 0) return false;
  // The span of the row ids bounds how many messages the index holds, read from the two ends of the table
  // alone (counting them would read every page): too high after deletes, which only keeps the slower path.
  Stmt indexed(db, ctx);
  if (Error e =
          indexed.prepare("SELECT COALESCE((SELECT MAX(rowid) FROM messages)-(SELECT MIN(rowid) FROM messages)+1,0)")) {
    return e;
  }
  row = indexed.step();
  if (!row) return row.error();
  const int64_t total = *row ? indexed.colInt(0) : 0;
  return n * kBulkDeleteShare >= total;
}

static_assert(static_cast<int>(ConvKind::Direct) == 1, "the avatar column below names direct conversations by 1");
constexpr std::string_view kConversationColumns =
    "SELECT c.conv_id,c.kind,c.title,c.last_text,c.last_ts,c.unread,c.read_ts,c.last_kind,c.last_mine,"
    "c.last_sender,c.last_msg_id,"
    "COALESCE((SELECT status FROM messages WHERE msg_id=c.last_msg_id),0),"
    "CASE WHEN c.kind=1 THEN COALESCE((SELECT version FROM profiles WHERE username=c.conv_id),0) ELSE 0 END "
    "FROM conversations c ";

Result<Message> readMessage(const Stmt& s) {
  Message m;
  m.id = s.colText(0);
  m.convId = s.colText(1);
  m.senderUser = s.colText(2);
  m.senderDevice = s.colText(3);
  m.sentTs = s.colInt(4);
  m.body = s.colText(5);
  m.mine = s.colInt(6) != 0;
  m.undecryptable = s.colInt(7) != 0;
  auto kind = messageKindFromStored(s.colInt(8));
  if (!kind) return errorf("message %q: %w", m.id, kind.error());
  m.kind = *kind;
  m.extra = s.colOptBlob(9);
  m.label = s.colText(10);
  auto status = messageStatusFromStored(s.colInt(11));
  if (!status) return errorf("message %q: %w", m.id, status.error());
  m.status = *status;
  m.attFailed = s.colInt(12) != 0;
  m.downloaded = s.colInt(13) != 0;
  m.serverTs = s.colInt(14);
  return m;
}

Result<std::vector<Message>> collectMessages(Stmt& s) {
  std::vector<Message> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto m = readMessage(s);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
}

Result<Conversation> readConversation(const Stmt& s) {
  Conversation c;
  c.id = s.colText(0);
  auto kind = convKindFromStored(s.colInt(1));
  if (!kind) return errorf("conversation %q: %w", c.id, kind.error());
  c.kind = *kind;
  c.title = s.colText(2);
  c.lastText = s.colText(3);
  c.lastTs = s.colInt(4);
  c.unread = s.colInt(5);
  c.readTs = s.colInt(6);
  auto lastKind = messageKindFromStored(s.colInt(7));
  if (!lastKind) return errorf("conversation %q: %w", c.id, lastKind.error());
  c.lastKind = *lastKind;
  c.lastMine = s.colInt(8) != 0;
  c.lastSender = s.colText(9);
  c.lastMsgId = s.colText(10);
  auto lastStatus = messageStatusFromStored(s.colInt(11));
  if (!lastStatus) return errorf("conversation %q: %w", c.id, lastStatus.error());
  c.lastStatus = *lastStatus;
  c.avatarVersion = static_cast<uint64_t>(s.colInt(12));
  return c;
}

// The index holds trigrams: a folded search text of fewer characters has none to look up. A NUL would end
// the index's query text early.
bool searchableByIndex(std::string_view folded) {
  constexpr size_t kTrigram = 3;
  size_t chars = 0;
  for (char ch : folded) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;  // folded text is valid UTF-8
  }
  return chars >= kTrigram && folded.find('\0') == std::string_view::npos;
}

// The folded text as one phrase of the index's query language: quoted, inner quotes doubled, so that no
// character of it is an operator. A phrase of trigrams matches where they stand next to each other: where the
// text contains the search text.
std::string indexPhrase(std::string_view folded) {
  std::string out = "\"";
  for (char ch : folded) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// Newest first by send time, as the scan orders them.
Result<std::vector<Message>> sortedBySendTime(Result<std::vector<Message>> found) {
  if (!found) return found;
  std::sort(found->begin(), found->end(),
            [](const Message& a, const Message& b) { return std::tie(a.sentTs, a.id) > std::tie(b.sentTs, b.id); });
  return found;
}

}  // namespace

// Every message is read and folded: for search texts too short for the index.
Result<std::vector<Message>> TxAccess::searchByScan(sqlite3* db, const base::Context* ctx, std::string_view convId,
                                                    std::string_view folded, int64_t limit) {
  // Both sides folded alike, then a plain substring test: no wildcards to escape, no pattern length limit.
  std::string q = std::string(kMessageColumns);
  // Across all conversations every row is tested anyway: reading the table in its own order and keeping the
  // newest matches reads each page once, where walking the time index would read the index as well and fetch
  // each row from it (on an encrypted file every page read is a page decrypted).
  if (convId.empty()) q += "NOT INDEXED ";
  q += "WHERE m.undecryptable=0 AND (instr(fold_for_search(m.body),?1)>0 OR instr(fold_for_search(m.label),?1)>0)";
  if (!convId.empty()) q += " AND m.conv_id=?";
  q += " ORDER BY m.sent_ts DESC, m.msg_id DESC LIMIT ?";
  Stmt s(db, ctx);
  if (Error e = s.prepare(q)) return e;
  s.bind(folded);
  if (!convId.empty()) s.bind(convId);
  s.bind(limit);
  return collectMessages(s);
}

// Only the messages whose text holds every trigram of the search text in a row are read: the newest
// matches as stored (by row, which is arrival order), then shown newest first by send time like the scan's.
// Arrival and send order differ only for messages that arrived late (history from another device, a
// delivery held by the server), so the two ways find the same messages unless a search finds more than
// `limit` and some of them arrived out of order.
Result<std::vector<Message>> TxAccess::searchByIndex(sqlite3* db, const base::Context* ctx, std::string_view convId,
                                                     std::string_view folded, int64_t limit) {
  std::string q = std::string(kIndexedMessageColumns) + "WHERE message_search MATCH ? AND m.undecryptable=0";
  if (!convId.empty()) q += " AND m.conv_id=?";
  q += " ORDER BY s.rowid DESC LIMIT ?";
  const std::string phrase = indexPhrase(folded);
  Stmt s(db, ctx);
  if (Error e = s.prepare(q)) return e;
  s.bind(phrase);
  if (!convId.empty()) s.bind(convId);
  s.bind(limit);
  return sortedBySendTime(collectMessages(s));
}

Message::~Message() {
  base::secureZero(body);
  base::secureZero(label);
  if (extra) base::secureZero(extra->data(), extra->size());
}

// ---- conversations ----

Conversation::~Conversation() { base::secureZero(lastText); }

Result<ConvKind> convKindFromStored(int64_t stored) {
  if (stored < static_cast<int64_t>(ConvKind::Direct) || stored > static_cast<int64_t>(ConvKind::Group)) {
    return errorf("%w: conversation kind %d", Error(ErrUnknownKind), stored);
  }
  return static_cast<ConvKind>(stored);
}

Result<MessageKind> messageKindFromStored(int64_t stored) {
  if (stored < 0 || stored > static_cast<int64_t>(MessageKind::Unsupported)) {
    return errorf("%w: message kind %d", Error(ErrUnknownKind), stored);
  }
  return static_cast<MessageKind>(stored);
}

Result<MessageStatus> messageStatusFromStored(int64_t stored) {
  if (stored < 0 || stored > static_cast<int64_t>(MessageStatus::Failed)) {
    return errorf("%w: message status %d", Error(ErrUnknownKind), stored);
  }
  return static_cast<MessageStatus>(stored);
}

Error Tx::upsertConversation(const Conversation& c) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO conversations(conv_id,kind,title) VALUES(?,?,?) "
                          "ON CONFLICT(conv_id) DO UPDATE SET kind=excluded.kind, title=excluded.title")) {
    return e;
  }
  s.bind(c.id).bind(static_cast<int64_t>(c.kind)).bind(c.title);
  return s.run();
}

Result<Conversation> Tx::getConversation(std::string_view convId) {
  Stmt s(db_, ctx_);
  std::string q = std::string(kConversationColumns) + "WHERE c.conv_id=?";
  if (Error e = s.prepare(q)) return e;
  s.bind(convId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return readConversation(s);
}

Result<std::vector<Conversation>> Tx::listConversations() {
  Stmt s(db_, ctx_);
  std::string q = std::string(kConversationColumns) + "ORDER BY c.last_ts DESC, c.conv_id ASC";
  if (Error e = s.prepare(q)) return e;
  std::vector<Conversation> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto c = readConversation(s);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
}

Error Tx::deleteConversation(std::string_view convId) {
  static constexpr std::string_view kSteps[] = {
      "DELETE FROM attachments WHERE msg_id IN (SELECT msg_id FROM messages WHERE conv_id=?)",
      "DELETE FROM messages WHERE conv_id=?",
      "DELETE FROM conversations WHERE conv_id=?",
  };
  auto bulk = isBulkDelete(db_, ctx_, "SELECT COUNT(*) FROM messages WHERE conv_id=?", convId);
  if (!bulk) return bulk.error();
  if (*bulk) {
    if (Error e = sql::exec(db_, kSecureDeleteOff)) return e;
  }
  Error err;
  for (std::string_view q : kSteps) {
    Stmt s(db_, ctx_);
    if ((err = s.prepare(q))) break;
    s.bind(convId);
    if ((err = s.run())) break;
    if (q == kSteps[2] && s.changes() == 0) err = ErrNotFound;
  }
  // Whatever the steps did, the index is rewritten and secure-delete back on before the transaction can
  // commit, so that no caller can keep a delete's trigrams by going on after an error.
  if (*bulk) {
    Error e = sql::exec(db_, kRewriteIndex);
    if (!err) err = e;
  }
  return err;
}

Error Tx::bumpUnread(std::string_view convId, int64_t serverTs) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE conversations SET unread=unread+1 WHERE conv_id=? AND read_ts<?")) return e;
  s.bind(convId).bind(serverTs);
  return s.run();
}

Result<int64_t> Tx::newestIncomingTS(std::string_view convId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT COALESCE(MAX(server_ts),0) FROM messages WHERE conv_id=? AND mine=0")) return e;
  s.bind(convId);
  auto row = s.step();
  if (!row) return row.error();
  return *row ? s.colInt(0) : int64_t{0};
}

Result<bool> Tx::setReadTS(std::string_view convId, int64_t ts) {
  auto conv = getConversation(convId);
  if (!conv) return conv.error();
  int64_t mark = std::max(conv->readTs, ts);
  int64_t unread = 0;
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("SELECT COUNT(*) FROM messages m WHERE conv_id=? AND mine=0 AND server_ts>?")) return e;
    s.bind(convId).bind(mark);
    auto row = s.step();
    if (!row) return row.error();
    unread = *row ? s.colInt(0) : 0;
  }
  if (mark == conv->readTs && unread == conv->unread) return false;
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE conversations SET read_ts=?, unread=? WHERE conv_id=?")) return e;
  s.bind(mark).bind(unread).bind(convId);
  if (Error e = s.run()) return e;
  return true;
}

// ---- messages ----

Result<bool> Tx::insertMessage(const Message& m) {
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT OR IGNORE INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,"
                            "mine,undecryptable,kind,extra,label,status,att_failed,server_ts) "
                            "SELECT ?,?,?,?,?,?,?,?,?,?,?,?,?,? "
                            "WHERE NOT EXISTS (SELECT 1 FROM revoked WHERE msg_id=? AND sender_user=?)")) {
      return e;
    }
    s.bind(m.id).bind(m.convId).bind(m.senderUser).bind(m.senderDevice).bind(m.sentTs).bind(m.body);
    s.bind(int64_t{m.mine}).bind(int64_t{m.undecryptable}).bind(static_cast<int64_t>(m.kind));
    s.bindBlob(m.extra).bind(m.label);
    s.bind(static_cast<int64_t>(m.status)).bind(int64_t{m.attFailed}).bind(m.serverTs);
    s.bind(m.id).bind(m.senderUser);
    if (Error e = s.run()) return e;
    if (s.changes() == 0) return false;
  }
  // The summary follows the newest message; one with the same send time replaces it.
  const std::string& lastText = m.body.empty() ? m.label : m.body;
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE conversations SET last_text=?, last_ts=?, last_kind=?, last_mine=?, "
                          "last_sender=?, last_msg_id=? WHERE conv_id=? AND last_ts<=?")) {
    return e;
  }
  s.bind(lastText).bind(m.sentTs).bind(static_cast<int64_t>(m.kind)).bind(int64_t{m.mine});
  s.bind(m.senderUser).bind(m.id);
  s.bind(m.convId).bind(m.sentTs);
  if (Error e = s.run()) return e;
  return true;
}

Result<Message> Tx::getMessage(std::string_view msgId) {
  Stmt s(db_, ctx_);
  std::string q = std::string(kMessageColumns) + "WHERE m.msg_id=?";
  if (Error e = s.prepare(q)) return e;
  s.bind(msgId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return readMessage(s);
}

Error Tx::deleteMessage(const Message& m) {
  for (std::string_view q : {"DELETE FROM attachments WHERE msg_id=?", "DELETE FROM messages WHERE msg_id=?"}) {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare(q)) return e;
    s.bind(m.id);
    if (Error e = s.run()) return e;
  }
  auto conv = getConversation(m.convId);
  if (!conv) return conv.error().is(ErrNotFound) ? Error() : conv.error();

  if (conv->lastMsgId == m.id) {
    std::optional<Message> next;
    {
      Stmt s(db_, ctx_);
      std::string q = std::string(kMessageColumns) + "WHERE m.conv_id=? ORDER BY m.sent_ts DESC, m.msg_id DESC LIMIT 1";
      if (Error e = s.prepare(q)) return e;
      s.bind(m.convId);
      auto row = s.step();
      if (!row) return row.error();
      if (*row) {
        auto newest = readMessage(s);
        if (!newest) return newest.error();
        next = std::move(*newest);
      }
    }
    Stmt s(db_, ctx_);
    if (next) {
      if (Error e = s.prepare("UPDATE conversations SET last_text=?, last_ts=?, last_kind=?, last_mine=?, "
                              "last_sender=?, last_msg_id=? WHERE conv_id=?")) {
        return e;
      }
      const std::string& lastText = next->body.empty() ? next->label : next->body;
      s.bind(lastText).bind(next->sentTs).bind(static_cast<int64_t>(next->kind)).bind(int64_t{next->mine});
      s.bind(next->senderUser).bind(next->id).bind(m.convId);
    } else {
      // Nothing left: the summary is blanked but keeps its time, so the conversation keeps its place.
      if (Error e = s.prepare("UPDATE conversations SET last_text='', last_kind=0, last_mine=0, last_sender='', "
                              "last_msg_id='' WHERE conv_id=?")) {
        return e;
      }
      s.bind(m.convId);
    }
    if (Error e = s.run()) return e;
  }

  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE conversations SET unread=(SELECT COUNT(*) FROM messages m WHERE m.conv_id=? "
                          "AND m.mine=0 AND m.server_ts>conversations.read_ts) WHERE conv_id=?")) {
    return e;
  }
  s.bind(m.convId).bind(m.convId);
  return s.run();
}

Error Tx::markRevoked(std::string_view msgId, std::string_view senderUser) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR IGNORE INTO revoked(msg_id,sender_user) VALUES(?,?)")) return e;
  s.bind(msgId).bind(senderUser);
  return s.run();
}

Result<bool> Tx::setMessageStatus(std::string_view msgId, MessageStatus status) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE messages SET status=? WHERE msg_id=? AND mine=1 AND status<?")) return e;
  s.bind(static_cast<int64_t>(status)).bind(msgId).bind(static_cast<int64_t>(status));
  if (Error e = s.run()) return e;
  return s.changes() > 0;
}

Error Tx::setAttachmentFailed(std::string_view msgId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE messages SET att_failed=1 WHERE msg_id=?")) return e;
  s.bind(msgId);
  return s.run();
}

Error Tx::setMessageExtra(std::string_view msgId, ByteView extra) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE messages SET extra=? WHERE msg_id=?")) return e;
  s.bindBlob(extra).bind(msgId);
  return s.run();
}

Result<std::vector<Message>> Tx::searchMessages(std::string_view convId, std::string_view text, int64_t limit) {
  if (text.size() > kMaxSearchText) {
    return errorf("store: search text of %d bytes: %w", text.size(), Error(base::ErrInvalidArgument));
  }
  auto folded = foldForSearch(text);
  if (!folded) return folded.error();
  if (!searchableByIndex(*folded)) return TxAccess::searchByScan(db_, ctx_, convId, *folded, limit);
  if (convId.empty()) return TxAccess::searchByIndex(db_, ctx_, convId, *folded, limit);

  // In one conversation the index's newest matches may lie mostly in other conversations (a common word in a
  // small chat): only so many of them are looked at, and when they do not answer, the conversation's own
  // messages are read, as by the scan.
  constexpr int64_t kExamined = 5'000;
  const std::string phrase = indexPhrase(*folded);
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(std::string(kNewestIndexedMessageColumns) +
                          "WHERE m.undecryptable=0 AND m.conv_id=?3 ORDER BY s.id DESC LIMIT ?4")) {
    return e;
  }
  s.bind(phrase).bind(kExamined).bind(convId).bind(limit);
  auto found = collectMessages(s);
  if (!found || static_cast<int64_t>(found->size()) >= limit) return sortedBySendTime(std::move(found));
  Stmt more(db_, ctx_);
  if (Error e = more.prepare("SELECT 1 FROM message_search WHERE message_search MATCH ? ORDER BY rowid DESC "
                             "LIMIT 1 OFFSET ?")) {
    return e;
  }
  more.bind(phrase).bind(kExamined);
  auto unexamined = more.step();
  if (!unexamined) return unexamined.error();
  if (!*unexamined) return sortedBySendTime(std::move(found));
  return TxAccess::searchByScan(db_, ctx_, convId, *folded, limit);
}

Result<std::vector<Message>> Tx::listMessages(std::string_view convId, int64_t beforeTs, std::string_view beforeId,
                                              int64_t limit) {
  std::string q = std::string(kMessageColumns) + "WHERE m.conv_id=?";
  if (beforeTs != 0 && beforeId.empty()) {
    q += " AND m.sent_ts<?";
  } else if (beforeTs != 0) {
    q += " AND (m.sent_ts<? OR (m.sent_ts=? AND m.msg_id<?))";
  }
  q += " ORDER BY m.sent_ts DESC, m.msg_id DESC LIMIT ?";
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(q)) return e;
  s.bind(convId);
  if (beforeTs != 0 && beforeId.empty()) {
    s.bind(beforeTs);
  } else if (beforeTs != 0) {
    s.bind(beforeTs).bind(beforeTs).bind(beforeId);
  }
  s.bind(limit);
  auto page = collectMessages(s);
  if (!page) return page;
  std::reverse(page->begin(), page->end());
  return page;
}

Result<std::vector<Message>> Tx::messagesAfter(int64_t afterTs, std::string_view afterId, int64_t limit) {
  std::string q = std::string(kMessageColumns) +
                  "WHERE m.sent_ts>? OR (m.sent_ts=? AND m.msg_id>?) ORDER BY m.sent_ts ASC, m.msg_id ASC LIMIT ?";
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(q)) return e;
  s.bind(afterTs).bind(afterTs).bind(afterId).bind(limit);
  return collectMessages(s);
}

Result<std::vector<Message>> Tx::unreadIncoming(std::string_view convId, int64_t since) {
  std::string q = std::string(kMessageColumns) +
                  "WHERE m.conv_id=? AND m.mine=0 AND m.undecryptable=0 AND m.server_ts>? "
                  "ORDER BY m.server_ts ASC, m.msg_id ASC";
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(q)) return e;
  s.bind(convId).bind(since);
  return collectMessages(s);
}

Result<uint64_t> Tx::countMessages() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT COUNT(*) FROM messages")) return e;
  auto row = s.step();
  if (!row) return row.error();
  return static_cast<uint64_t>(*row ? s.colInt(0) : 0);
}

Result<int64_t> Tx::newestTS() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT COALESCE(MAX(sent_ts),0) FROM messages")) return e;
  auto row = s.step();
  if (!row) return row.error();
  return *row ? s.colInt(0) : int64_t{0};
}

// ---- attachment bytes ----

Error Tx::putAttachmentData(std::string_view msgId, ByteView data) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR REPLACE INTO attachments(msg_id,data) VALUES(?,?)")) return e;
  s.bind(msgId).bindBlob(data);
  return s.run();
}

Result<Bytes> Tx::attachmentData(std::string_view msgId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT data FROM attachments WHERE msg_id=?")) return e;
  s.bind(msgId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return s.colBlob(0);
}

// ---- profiles ----

Profile::~Profile() { base::secureZero(avatar.data(), avatar.size()); }

Result<bool> Tx::putProfile(std::string_view username, ByteView avatar, uint64_t version) {
  int64_t v = 0;
  if (Error e = checkedU64(version, v)) return e;
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO profiles(username,avatar,version) VALUES(?,?,?) "
                          "ON CONFLICT(username) DO UPDATE SET avatar=excluded.avatar, version=excluded.version "
                          "WHERE excluded.version>profiles.version")) {
    return e;
  }
  s.bind(username).bindBlob(avatar).bind(v);
  if (Error e = s.run()) return e;
  return s.changes() > 0;
}

Result<Profile> Tx::profile(std::string_view username) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT avatar,version FROM profiles WHERE username=?")) return e;
  s.bind(username);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  Profile p;
  p.avatar = s.colBlob(0);
  p.version = static_cast<uint64_t>(s.colInt(1));
  return p;
}

Result<uint64_t> Tx::profileSent(std::string_view username) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT version FROM profile_sent WHERE username=?")) return e;
  s.bind(username);
  auto row = s.step();
  if (!row) return row.error();
  return static_cast<uint64_t>(*row ? s.colInt(0) : 0);
}

Error Tx::setProfileSent(std::string_view username, uint64_t version) {
  int64_t v = 0;
  if (Error e = checkedU64(version, v)) return e;
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR REPLACE INTO profile_sent(username,version) VALUES(?,?)")) return e;
  s.bind(username).bind(v);
  return s.run();
}

// ---- outbox ----

Result<int64_t> Tx::enqueueOutbox(ByteView payload) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO outbox(payload) VALUES(?)")) return e;
  s.bindBlob(payload);
  if (Error e = s.run()) return e;
  return sqlite3_last_insert_rowid(db_);
}

Result<std::vector<OutboxItem>> Tx::listOutbox() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT id,payload FROM outbox ORDER BY id")) return e;
  std::vector<OutboxItem> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(OutboxItem{s.colInt(0), s.colBlob(1)});
  }
}

Result<std::vector<int64_t>> Tx::outboxIdsBefore(int64_t id, int64_t limit) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT id FROM outbox WHERE id<? ORDER BY id LIMIT ?")) return e;
  s.bind(id).bind(limit);
  std::vector<int64_t> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(s.colInt(0));
  }
}

Error Tx::deleteOutbox(int64_t id) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM outbox WHERE id=?")) return e;
  s.bind(id);
  return s.run();
}

// ---- replay guard ----

// The guard's clock is the `at` of its newest row: rows are only ever removed oldest first, so the newest row
// is the one with the highest rowid, and each row's `at` is at least that of the row before it.
Result<bool> Tx::markSeen(std::string_view key, int64_t serverMs) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR IGNORE INTO seen(msg_id, at) "
                          "VALUES(?1, MAX(?2, COALESCE((SELECT at FROM seen ORDER BY rowid DESC LIMIT 1), 0)))")) {
    return e;
  }
  s.bind(key).bind(serverMs);
  if (Error e = s.run()) return e;
  return s.changes() > 0;
}

// Reads at most `limit` rows from the oldest end, so that a guard with nothing to forget costs nothing.
Result<int64_t> Tx::pruneSeen(int64_t horizonMs, int64_t limit) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM seen WHERE rowid IN (SELECT rowid FROM seen ORDER BY rowid LIMIT ?1) "
                          "AND at < (SELECT at FROM seen ORDER BY rowid DESC LIMIT 1) - ?2 "
                          "AND rowid <= (SELECT MAX(rowid) FROM seen) - ?3")) {
    return e;
  }
  s.bind(limit).bind(horizonMs).bind(kSeenKept);
  if (Error e = s.run()) return e;
  return static_cast<int64_t>(s.changes());
}

}  // namespace quorl::store
