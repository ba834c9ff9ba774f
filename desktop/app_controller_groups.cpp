// The group side of the controller: the new-group sheet's result, the membership commands of the open group,
// and the open group's members and flags. The core judges every request; nothing is checked here beyond the
// presence of the inputs.

#include "desktop/app_controller.h"
#include "desktop/list_models.h"

namespace api = quorl::api::v1;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Splits on commas, trims each piece, and drops empty pieces and exact repeats while keeping
// first-seen order: " bob , ,carol,, " gives bob, carol. The comparison is case-sensitive, so
// "Bob,bob" keeps both.
QStringList AppController::parseMembers(const QString& membersCsv) {
  QStringList out;
  for (const QString& piece : membersCsv.split(QLatin1Char(','))) {
    const QString name = piece.trimmed();
    if (!name.isEmpty() && !out.contains(name)) out.append(name);
  }
  return out;
}

// The commands below put the current conversation's id straight into group_id, so this guard keeps
// an empty id or the id of a direct chat from being sent as a group.
bool AppController::groupOpen() const {
  return !chats_.currentConvId.isEmpty() && chats_.currentKind == QLatin1String("group");
}

void AppController::createGroup(QString name, QString membersCsv) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) {
    setText(chats_.newgroupError, tr("group name required"), &AppController::newgroupErrorChanged);
    return;
  }
  // Clears the complaint of an earlier attempt before the new request goes out, so an old error is
  // not read as the answer to this one.
  setText(chats_.newgroupError, QString(), &AppController::newgroupErrorChanged);
  Command cmd;
  api::CreateGroup* create = cmd.mutable_create_group();
  create->set_name(trimmed.toStdString());
  for (const QString& m : parseMembers(membersCsv)) create->add_members(m.toStdString());
  sendOpeningConversation(cmd, chats_.newgroupError, &AppController::newgroupErrorChanged);
}

void AppController::addMember(QString username) {
  const QString name = username.trimmed();
  if (name.isEmpty() || !groupOpen()) return;
  Command cmd;
  cmd.mutable_add_member()->set_group_id(chats_.currentConvId.toStdString());
  cmd.mutable_add_member()->set_username(name.toStdString());
  sendGroupCommand(cmd);
}

void AppController::removeMember(QString username) {
  if (username.isEmpty() || !groupOpen()) return;
  Command cmd;
  cmd.mutable_remove_member()->set_group_id(chats_.currentConvId.toStdString());
  cmd.mutable_remove_member()->set_username(username.toStdString());
  sendGroupCommand(cmd);
}

void AppController::leaveGroup() {
  if (!groupOpen()) return;
  Command cmd;
  cmd.mutable_leave_group()->set_group_id(chats_.currentConvId.toStdString());
  sendGroupCommand(cmd);
}

void AppController::sendGroupCommand(const Command& command) {
  // The id is captured by value when the command leaves. If another conversation is open when the
  // result arrives, the comparison in the callback drops it, so neither an error nor a refresh
  // lands on the wrong chat.
  const QString convId = chats_.currentConvId;
  Command cmd = command;
  send(
      cmd,
      [this, convId](const Result& r) {
        if (convId != chats_.currentConvId) return;
        if (r.error() == api::API_OK) {
          setChatError(QString());
          // The member list is not edited locally after a success. It is fetched again, so the
          // model shows what the core holds.
          refreshGroup();
        } else {
          setChatError(errorText(r));
        }
      },
      true);
}

void AppController::refreshGroup() {
  if (!groupOpen()) return;
  const QString convId = chats_.currentConvId;
  Command cmd;
  cmd.mutable_get_group()->set_group_id(convId.toStdString());
  send(
      cmd,
      [this, convId](const Result& r) {
        if (convId != chats_.currentConvId) return;
        if (r.error() == api::API_OK && r.has_group()) {
          applyGroup(r.group());
        } else {
          setChatError(errorText(r));
        }
      },
      false);
}

void AppController::applyGroup(const api::GroupInfo& group) {
  QStringList members;
  for (const auto& m : group.members()) members.append(qs(m));
  memberModel_->reset(members, account_.username, qs(group.creator()));
  for (const QString& m : members) loadFingerprint(m);
  // The test for an empty username matters: without it, an empty creator would equal an empty
  // account name and mark the user as creator.
  setCurrentGroup(group.active(), !account_.username.isEmpty() && qs(group.creator()) == account_.username);
}

// Both flags share one signal, emitted once after both are stored, so a listener never reads one
// new and one old value. Unchanged flags emit nothing.
void AppController::setCurrentGroup(bool active, bool creator) {
  if (chats_.currentGroupActive == active && chats_.currentIsCreator == creator) return;
  chats_.currentGroupActive = active;
  chats_.currentIsCreator = creator;
  Q_EMIT currentGroupChanged();
}
