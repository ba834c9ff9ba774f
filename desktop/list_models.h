#pragma once
// The lists the screens show, each a flat list model with named roles (the screens bind to the names).

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QStringList>
#include <optional>

#include "api/v1/api.pb.h"

// The conversation list: newest first, at most one row per conversation.
class ConversationModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    ConvIdRole = Qt::UserRole + 1,
    TitleRole,
    KindRole,
    LastTextRole,
    LastTsRole,
    UnreadRole,
    LastKindRole,
    LastMineRole,
    LastStatusRole,
    LastSenderRole,
    AvatarVersionRole,
  };

  struct Row {
    QString convId;
    QString title;
    QString kind;
    QString lastText;
    qint64 lastTs = 0;
    quint32 unread = 0;
    QString lastKind;
    bool lastMine = false;
    QString lastStatus;
    QString lastSender;
    quint64 avatarVersion = 0;
  };

  using QAbstractListModel::QAbstractListModel;
  ~ConversationModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void upsert(const quorl::api::v1::Conversation& c);
  void remove(const QString& convId);
  void clear();
  std::optional<Row> find(const QString& convId) const;

  static Row toRow(const quorl::api::v1::Conversation& c);
  static bool before(const Row& a, const Row& b);

 private:
  int indexOf(const QString& convId) const;
  QList<Row> rows_;
};

// Messages ordered oldest first, at most one row per message id, with per-message transfer progress.
class MessageModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    MsgIdRole = Qt::UserRole + 1,
    SenderRole,
    TextRole,
    SentTsRole,
    MineRole,
    UndecryptableRole,
    KindRole,
    StatusRole,
    FileNameRole,
    CaptionRole,
    DownloadedRole,
    FailedRole,
    StickerIdRole,
    StickerEmojiRole,
    DurationMsRole,
    WaveformRole,
    ImgWidthRole,
    ImgHeightRole,
    SizeRole,
    ProgressRole,
    HasThumbRole,
    DayRole,
  };

  using QAbstractListModel::QAbstractListModel;
  ~MessageModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void reset(const QList<quorl::api::v1::Message>& messages);
  void add(const quorl::api::v1::Message& m);
  void update(const quorl::api::v1::Message& m);
  void remove(const QString& msgId);
  void setProgress(const QString& msgId, double value);
  void clear();
  // Overwrites every row's text with zeros and empties the rows and the progress; emits nothing.
  void wipeRows();
  std::optional<quorl::api::v1::Message> find(const QString& msgId) const;
  const QList<quorl::api::v1::Message>& messages() const { return rows_; }

  static bool before(const quorl::api::v1::Message& a, const quorl::api::v1::Message& b);
  static QString kindName(quorl::api::v1::MessageKind kind);
  static QString statusName(quorl::api::v1::MessageStatus status);

 private:
  int indexOf(const QString& msgId) const;
  QList<quorl::api::v1::Message> rows_;
  QHash<QString, double> progressById_;
};

// The account's devices, in the order given.
class DeviceModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // RemovalPendingRole: its removal waits for the server's confirmation (sent again on every connection).
  enum Role { DeviceIdRole = Qt::UserRole + 1, CurrentRole, RemovalPendingRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void reset(const QList<quorl::api::v1::Device>& devices);
  void clear() { reset({}); }

 private:
  QList<quorl::api::v1::Device> rows_;
};

// The members of the open group; a row is removable when the account created the group and the row is
// not the account itself.
class MemberModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { UsernameRole = Qt::UserRole + 1, RemovableRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void reset(const QStringList& members, const QString& me, const QString& creator);
  void clear() { reset({}, {}, {}); }
  Q_INVOKABLE bool contains(const QString& username) const;

 private:
  QStringList members_;
  QString me_;
  bool creator_ = false;
};

// The participants of the current call.
class ParticipantModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { UsernameRole = Qt::UserRole + 1 };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Does nothing, not even a signal, when the list is unchanged.
  void reset(const QStringList& usernames);
  void clear() { reset({}); }

 private:
  QStringList usernames_;
};
