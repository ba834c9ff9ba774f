/*
 * Holds the rows behind five flat lists and answers views' role lookups from them. Conversations
 * and messages change a row at a time: a linear scan finds the id, before() finds the place of a
 * new row, and Qt's begin and end calls enclose each change to the number or order of rows.
 * Devices, members and participants are replaced whole in a model reset. Message texts and
 * conversation previews are wiped before their rows are replaced or dropped, so a new path that
 * discards such rows has to do the same.
 */
#include "desktop/list_models.h"

#include <QDateTime>
#include <algorithm>

#include "core/base/secret.h"
#include "desktop/attachments.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::wipe;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A peer's number as the screens may use it: never negative, never above `most`.
int bounded(uint32_t value, int most) { return static_cast<int>(std::min<uint32_t>(value, uint32_t(most))); }

// Zeroes the bytes first and clears the field second, because clearing a string alone does not
// overwrite its buffer.
void wipeText(api::Message& m) {
  quorl::base::secureZero(*m.mutable_text());
  m.clear_text();
}

// The kinds whose summary text is an attachment's file name (unless a caption stands in its place).
bool namesAFile(api::MessageKind kind) {
  // ConversationModel::toRow() asks this to decide whether the preview needs the same cleaning as
  // a file name. Stickers and plain text answer false.
  return kind == api::MSG_FILE || kind == api::MSG_IMAGE || kind == api::MSG_VOICE;
}

// Every data() here calls this before it reads a row, so a stale or foreign row number gives an
// empty QVariant and no out-of-range access.
bool validRow(const QModelIndex& index, qsizetype count) {
  return index.isValid() && index.row() >= 0 && index.row() < count;
}

}  // namespace

// ---- ConversationModel ----

ConversationModel::~ConversationModel() {
  // The list would free its strings without overwriting them, so the previews are wiped while the
  // rows still exist.
  for (Row& r : rows_) wipe(r.lastText);
}

int ConversationModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is itself a row, and rows have no children. Answering 0 there keeps the list
  // flat.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, rows_.size())) return {};
  const Row& r = rows_[index.row()];
  switch (role) {
    case ConvIdRole:
      return r.convId;
    case Qt::DisplayRole:
    case TitleRole:
      return r.title;
    case KindRole:
      return r.kind;
    case LastTextRole:
      return r.lastText;
    case LastTsRole:
      return qlonglong(r.lastTs);
    case UnreadRole:
      return int(r.unread);
    case LastKindRole:
      return r.lastKind;
    case LastMineRole:
      return r.lastMine;
    case LastStatusRole:
      return r.lastStatus;
    case LastSenderRole:
      return r.lastSender;
    case AvatarVersionRole:
      return qulonglong(r.avatarVersion);
    default:
      return {};
  }
}

QHash<int, QByteArray> ConversationModel::roleNames() const {
  // These names replace Qt's default ones, so a role missing here cannot be bound by name even if
  // data() answers it. Qt::DisplayRole is such a case.
  return {{ConvIdRole, "conv_id"},
          {TitleRole, "title"},
          {KindRole, "kind"},
          {LastTextRole, "last_text"},
          {LastTsRole, "last_ts"},
          {UnreadRole, "unread"},
          {LastKindRole, "last_kind"},
          {LastMineRole, "last_mine"},
          {LastStatusRole, "last_status"},
          {LastSenderRole, "last_sender"},
          {AvatarVersionRole, "avatar_version"}};
}

// Turns the message from the API into the strings and numbers that data() returns as they are, so
// all mapping and cleaning of a conversation happens here once per upsert.
ConversationModel::Row ConversationModel::toRow(const api::Conversation& c) {
  Row r;
  r.convId = qs(c.conv_id());
  r.title = quorl::desktop::shownName(qs(c.title()));  // a group's title is its creator's choice
  // Any kind other than a group counts as direct, an unspecified one included.
  r.kind = c.kind() == api::CONV_GROUP ? QStringLiteral("group") : QStringLiteral("direct");
  r.lastText = qs(c.last_text());
  if (namesAFile(c.last_kind())) {
    // The cleaned name is built from the raw text, so it has to exist before that text is wiped.
    QString shown = quorl::desktop::shownName(r.lastText);
    wipe(r.lastText);
    r.lastText = std::move(shown);
  }
  r.lastTs = c.last_ts();
  r.unread = c.unread();
  r.lastKind = MessageModel::kindName(c.last_kind());
  r.lastMine = c.last_mine();
  // A status describes the account's own message. For a peer's last message it stays empty
  // whatever the API sent.
  r.lastStatus = c.last_mine() ? MessageModel::statusName(c.last_status()) : QString();
  r.lastSender = qs(c.last_sender());
  r.avatarVersion = c.avatar_version();
  return r;
}

// Strict order for the list: a later time comes first, and equal times fall back to the id. At
// time 200 "Bob" precedes "bob", as B is 66 and b is 98. Ids are unique in the list, so no two
// rows tie.
bool ConversationModel::before(const Row& a, const Row& b) {
  if (a.lastTs != b.lastTs) return a.lastTs > b.lastTs;
  return a.convId < b.convId;  // UTF-16 code units, case-sensitive
}

int ConversationModel::indexOf(const QString& convId) const {
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    if (rows_[i].convId == convId) return static_cast<int>(i);
  }
  return -1;
}

// Inserts an unknown conversation at its sorted place, or moves a known one there and then
// replaces its content. Both paths rely on rows_ being sorted by before() and leave it so.
void ConversationModel::upsert(const api::Conversation& c) {
  Row row = toRow(c);
  const int i = indexOf(row.convId);
  if (i < 0) {
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), row, &ConversationModel::before);
    const int pos = static_cast<int>(at - rows_.begin());
    beginInsertRows(QModelIndex(), pos, pos);
    rows_.insert(pos, std::move(row));
    endInsertRows();
    return;
  }
  // Counts the other rows that precede the new content. That is the row's index once it has left
  // its old place, which is also how QList::move() takes its target.
  int t = 0;
  for (qsizetype j = 0; j < rows_.size(); ++j) {
    if (j != i && before(rows_[j], row)) ++t;
  }
  if (t != i) {
    // Qt wants the target as a gap in the list before the move, so a move down needs one more.
    // From row 0 to row 3 of four rows, t is 3 and the gap is 4. Passing t == i here would be an
    // invalid move, hence the check above.
    beginMoveRows(QModelIndex(), i, i, QModelIndex(), i < t ? t + 1 : t);
    rows_.move(i, t);
    endMoveRows();
  }
  // After the move, row t still holds the old content. Its preview is wiped before the new row
  // takes over the string.
  wipe(rows_[t].lastText);
  rows_[t] = std::move(row);
  // An empty role list tells views that every role may have changed.
  Q_EMIT dataChanged(index(t), index(t), {});
}

void ConversationModel::remove(const QString& convId) {
  const int i = indexOf(convId);
  if (i < 0) return;
  beginRemoveRows(QModelIndex(), i, i);
  wipe(rows_[i].lastText);
  rows_.removeAt(i);
  endRemoveRows();
}

void ConversationModel::clear() {
  beginResetModel();
  for (Row& r : rows_) wipe(r.lastText);
  rows_.clear();
  endResetModel();
}

std::optional<ConversationModel::Row> ConversationModel::find(const QString& convId) const {
  const int i = indexOf(convId);
  if (i < 0) return std::nullopt;
  // A copy, so it stays usable after the model changes.
  return rows_[i];
}

// ---- MessageModel ----

MessageModel::~MessageModel() { wipeRows(); }

int MessageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessageModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, rows_.size())) return {};
  const api::Message& m = rows_[index.row()];
  const bool att = m.has_attachment();
  // For a message without an attachment protobuf returns its default instance, so the reference is
  // valid either way. `att` decides whether the fields mean anything.
  const api::AttachmentInfo& a = m.attachment();
  switch (role) {
    case MsgIdRole:
      return qs(m.msg_id());
    case SenderRole:
      return qs(m.sender());
    case Qt::DisplayRole:
    case TextRole:
      return qs(m.text());
    case SentTsRole:
      return qlonglong(m.sent_ts());
    case MineRole:
      return m.mine();
    case UndecryptableRole:
      return m.undecryptable();
    case KindRole:
      return kindName(m.kind());
    case StatusRole:
      // As in the conversation list, only the account's own messages have a status.
      return m.mine() ? statusName(m.status()) : QString();
    case FileNameRole:
      return att ? quorl::desktop::shownName(qs(a.file_name())) : QString();
    case CaptionRole:
      return att ? qs(a.caption()) : QString();
    case DownloadedRole:
      return att && a.downloaded();
    case FailedRole:
      return att && a.failed();
    case StickerIdRole:
      return m.has_sticker() ? qs(m.sticker().sticker_id()) : QString();
    case StickerEmojiRole:
      return m.has_sticker() ? qs(m.sticker().emoji()) : QString();
    case DurationMsRole:
      // bounded() takes the minimum while the number is still unsigned. A value such as 4294967295
      // therefore becomes the limit and not -1.
      return att ? bounded(a.duration_ms(), quorl::desktop::kMaxShownVoiceMs) : 0;
    case WaveformRole: {
      QVariantList wave;
      if (att) {
        // The bar count comes with the message, so it is capped before any list space is reserved.
        const size_t bars = std::min(a.waveform().size(), size_t{quorl::desktop::kWaveformBars});
        wave.reserve(static_cast<qsizetype>(bars));
        // The detour through uint8_t keeps a byte of 0xff at 255 where char is signed; a direct
        // cast to int would give -1.
        for (size_t i = 0; i < bars; ++i) wave.append(int(static_cast<uint8_t>(a.waveform()[i])));
      }
      return wave;
    }
    case ImgWidthRole:
      return att ? bounded(a.width(), quorl::desktop::kMaxShownImageSide) : 0;
    case ImgHeightRole:
      return att ? bounded(a.height(), quorl::desktop::kMaxShownImageSide) : 0;
    case SizeRole:
      return att ? qlonglong(a.size()) : qlonglong(0);
    case ProgressRole:
      // -1 means that no transfer progress is stored, which sets it apart from a transfer at 0.
      return progressById_.value(qs(m.msg_id()), -1.0);
    case HasThumbRole:
      return att && !a.thumbnail().empty();
    case DayRole:
      // The date is taken in the local time zone, so one instant can fall on different days on two
      // machines.
      return QDateTime::fromMSecsSinceEpoch(m.sent_ts()).date().toString(Qt::ISODate);
    default:
      return {};
  }
}

QHash<int, QByteArray> MessageModel::roleNames() const {
  return {{MsgIdRole, "msg_id"},
          {SenderRole, "sender"},
          {TextRole, "text"},
          {SentTsRole, "sent_ts"},
          {MineRole, "mine"},
          {UndecryptableRole, "undecryptable"},
          {KindRole, "kind"},
          {StatusRole, "status"},
          {FileNameRole, "file_name"},
          {CaptionRole, "caption"},
          {DownloadedRole, "downloaded"},
          {FailedRole, "failed"},
          {StickerIdRole, "sticker_id"},
          {StickerEmojiRole, "sticker_emoji"},
          {DurationMsRole, "duration_ms"},
          {WaveformRole, "waveform"},
          {ImgWidthRole, "img_width"},
          {ImgHeightRole, "img_height"},
          {SizeRole, "size"},
          {ProgressRole, "progress"},
          {HasThumbRole, "has_thumb"},
          {DayRole, "day"}};
}

// Oldest first, the reverse of the conversation list. Equal times are ordered by id, compared as
// QString by UTF-16 code units. reset() and add() share this order, so both place a message alike.
bool MessageModel::before(const api::Message& a, const api::Message& b) {
  if (a.sent_ts() != b.sent_ts()) return a.sent_ts() < b.sent_ts();
  return qs(a.msg_id()) < qs(b.msg_id());
}

QString MessageModel::kindName(api::MessageKind kind) {
  switch (kind) {
    case api::MSG_FILE:
      return QStringLiteral("file");
    case api::MSG_IMAGE:
      return QStringLiteral("image");
    case api::MSG_VOICE:
      return QStringLiteral("voice");
    case api::MSG_STICKER:
      return QStringLiteral("sticker");
    case api::MSG_UNSUPPORTED:
      return QStringLiteral("unsupported");
    // Plain text and any value without a case of its own end here, so a row always has a kind
    // name.
    default:
      return QStringLiteral("text");
  }
}

QString MessageModel::statusName(api::MessageStatus status) {
  switch (status) {
    case api::STATUS_SENDING:
      return QStringLiteral("sending");
    case api::STATUS_SENT:
      return QStringLiteral("sent");
    case api::STATUS_READ:
      return QStringLiteral("read");
    case api::STATUS_FAILED:
      return QStringLiteral("failed");
    default:
      return QString();
  }
}

int MessageModel::indexOf(const QString& msgId) const {
  const std::string id = msgId.toStdString();
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    if (rows_[i].msg_id() == id) return static_cast<int>(i);
  }
  return -1;
}

// Replaces all rows and drops all progress. Of several messages with one id, the first in sorted
// order gives the place and the last gives the content.
void MessageModel::reset(const QList<api::Message>& messages) {
  QList<api::Message> sorted = messages;
  // Calling begin() detaches the copy, so the caller's list keeps its messages. The sort is stable
  // because two versions with the same time and id must stay in input order for the later one to
  // win.
  std::stable_sort(sorted.begin(), sorted.end(), &MessageModel::before);
  QList<api::Message> result;
  QHash<QString, qsizetype> seen;
  for (api::Message& m : sorted) {
    const QString id = qs(m.msg_id());
    auto it = seen.constFind(id);
    if (it == seen.constEnd()) {
      // Maps an id to its row in `result`, not in `sorted`; the two drift apart after the first
      // duplicate.
      seen.insert(id, result.size());
      result.append(std::move(m));
    } else {
      wipeText(result[*it]);
      result[*it] = std::move(m);
    }
  }
  for (api::Message& m : sorted) wipeText(m);  // what was not moved out
  beginResetModel();
  wipeRows();
  rows_ = std::move(result);
  endResetModel();
}

// A known id is replaced in place, even if its time has changed, and keeps its progress. Only an
// unknown id is sorted in.
void MessageModel::add(const api::Message& m) {
  const int i = indexOf(qs(m.msg_id()));
  if (i >= 0) {
    wipeText(rows_[i]);
    rows_[i] = m;
    Q_EMIT dataChanged(index(i), index(i), {});
    return;
  }
  // With m1 at 100 and m2 and m3 at 200, a new m0 at 200 goes to position 1: after m1 by time and
  // before m2 by id.
  const auto at = std::upper_bound(rows_.begin(), rows_.end(), m, &MessageModel::before);
  const int pos = static_cast<int>(at - rows_.begin());
  beginInsertRows(QModelIndex(), pos, pos);
  rows_.insert(pos, m);
  endInsertRows();
}

// Unlike add(), this ignores an unknown id and ends the row's progress.
void MessageModel::update(const api::Message& m) {
  const QString id = qs(m.msg_id());
  const int i = indexOf(id);
  if (i < 0) return;
  wipeText(rows_[i]);
  rows_[i] = m;
  // Removed before the signal, so a view that reads the row in response already gets -1.
  progressById_.remove(id);
  Q_EMIT dataChanged(index(i), index(i), {});
}

void MessageModel::remove(const QString& msgId) {
  const int i = indexOf(msgId);
  if (i < 0) return;
  beginRemoveRows(QModelIndex(), i, i);
  wipeText(rows_[i]);
  rows_.removeAt(i);
  // Otherwise a later message with the same id would start with the old progress.
  progressById_.remove(msgId);
  endRemoveRows();
}

void MessageModel::setProgress(const QString& msgId, double value) {
  const int i = indexOf(msgId);
  // Progress is stored only for a row that exists, so the hash gathers no entries for unknown ids.
  if (i < 0) return;
  progressById_.insert(msgId, value);
  Q_EMIT dataChanged(index(i), index(i), {ProgressRole});
}

void MessageModel::clear() {
  beginResetModel();
  wipeRows();
  endResetModel();
}

// As no signal is sent, reset() and clear() call this between the begin and end of a model reset.
// The destructor calls it bare.
void MessageModel::wipeRows() {
  for (api::Message& m : rows_) wipeText(m);
  rows_.clear();
  progressById_.clear();
}

std::optional<api::Message> MessageModel::find(const QString& msgId) const {
  const int i = indexOf(msgId);
  if (i < 0) return std::nullopt;
  return rows_[i];
}

// ---- DeviceModel ----

int DeviceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DeviceModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, rows_.size())) return {};
  const api::Device& d = rows_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case DeviceIdRole:
      return qs(d.device_id());
    case CurrentRole:
      return d.current();
    case RemovalPendingRole:
      return d.removal_pending();
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceModel::roleNames() const {
  return {{DeviceIdRole, "device_id"}, {CurrentRole, "current"}, {RemovalPendingRole, "removal_pending"}};
}

void DeviceModel::reset(const QList<api::Device>& devices) {
  beginResetModel();
  rows_ = devices;
  endResetModel();
}

// ---- MemberModel ----

int MemberModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(members_.size());
}

QVariant MemberModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, members_.size())) return {};
  const QString& name = members_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case UsernameRole:
      return name;
    case RemovableRole:
      // The account's own row is excluded even when it created the group.
      return creator_ && name != me_;
    default:
      return {};
  }
}

QHash<int, QByteArray> MemberModel::roleNames() const {
  return {{UsernameRole, "username"}, {RemovableRole, "removable"}};
}

void MemberModel::reset(const QStringList& members, const QString& me, const QString& creator) {
  beginResetModel();
  members_ = members;
  me_ = me;
  // Two empty names are equal, and clear() passes exactly that. The first test keeps an unknown
  // account from counting as the creator.
  creator_ = !me.isEmpty() && me == creator;
  endResetModel();
}

// Exact match, case included.
bool MemberModel::contains(const QString& username) const { return members_.contains(username); }

// ---- ParticipantModel ----

int ParticipantModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(usernames_.size());
}

QVariant ParticipantModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, usernames_.size())) return {};
  if (role == Qt::DisplayRole || role == UsernameRole) return usernames_[index.row()];
  return {};
}

QHash<int, QByteArray> ParticipantModel::roleNames() const { return {{UsernameRole, "username"}}; }

void ParticipantModel::reset(const QStringList& usernames) {
  // The comparison includes the order, so the same names in another order still cause a reset.
  if (usernames == usernames_) return;
  beginResetModel();
  usernames_ = usernames;
  endResetModel();
}
