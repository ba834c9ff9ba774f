// What a person sends and receives besides text: files, photos, stickers, attachment downloads and saves, and
// voice notes recorded and played on this computer.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QWindow>

#include "core/base/secret.h"
#include "desktop/app_controller.h"
#include "desktop/attachments.h"
#include "desktop/image_encoding.h"
#include "desktop/secrets.h"
#include "desktop/list_models.h"
#include "desktop/voice_notes.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::wipe;

namespace {
void setBytes(std::string* field, const QByteArray& bytes) {
  field->assign(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The save dialog's property that names the folder it made for a new folder's name, while that name is typed.
constexpr char kMadeFolder[] = "quorlMadeFolder";

// The answer to one of the save dialog's questions that changes nothing on disk: its refusal, or the only button
// of a notice ("Could not delete directory."). Never a rejection: the dialog deletes a file on anything but an
// explicit "No", so a question closed without an answer would count as consent.
QAbstractButton* safeAnswer(QMessageBox* question) {
  for (QMessageBox::StandardButton refusal :
       {QMessageBox::No, QMessageBox::NoToAll, QMessageBox::Cancel, QMessageBox::Abort, QMessageBox::Close}) {
    if (QAbstractButton* button = question->button(refusal)) return button;
  }
  const QList<QAbstractButton*> buttons = question->buttons();
  return buttons.size() == 1 ? buttons.first() : nullptr;
}

// The editors open in the dialog's lists (a name being typed into a row), with their views.
QList<std::pair<QAbstractItemView*, QWidget*>> openEditors(QFileDialog* dialog) {
  QList<std::pair<QAbstractItemView*, QWidget*>> open;
  for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
    for (auto* editor : view->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (editor->isVisible()) open.append({view, editor});
    }
  }
  return open;
}

// Notes the folder that the dialog has just made for "New Folder", whose name the person now types into its list.
void noteMadeFolder(QFileDialog* dialog) {
  for (const auto& [view, editor] : openEditors(dialog)) {
    const QString path = view->currentIndex().data(QFileSystemModel::FilePathRole).toString();
    if (QFileInfo(path).isDir()) dialog->setProperty(kMadeFolder, path);
  }
}

// The folder made for a new name is the person's once they end its typing themselves: Escape keeps it as "New
// Folder", Return or leaving the field gives it the typed name. A rename begun later is a rename of their folder,
// which the lock gives up without removing it. The delegates announce only those endings (and the lock's own);
// when Qt ends the typing itself, as it may on refreshing the new row, the folder is still the one made for the
// name, and stays noted.
void forgetMadeFolderOnceNamed(QFileDialog* dialog) {
  for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
    if (QAbstractItemDelegate* delegate = view->itemDelegate()) {
      QObject::connect(delegate, &QAbstractItemDelegate::closeEditor, dialog,
                       [dialog] { dialog->setProperty(kMadeFolder, QVariant()); });
    }
  }
}

// A name being typed into the dialog's list (a rename, a new folder's name) is given up as Escape gives it up:
// the file keeps its name. Hiding the dialog would take the typed name instead, as leaving the field does. A
// folder the dialog made for that name goes again while it is still empty, as if "New Folder" had not been
// chosen.
void dropNameBeingTyped(QFileDialog* dialog) {
  const QString made = dialog->property(kMadeFolder).toString();
  for (const auto& [view, editor] : openEditors(dialog)) {
    const QModelIndex index = view->currentIndex();
    const QString path = index.data(QFileSystemModel::FilePathRole).toString();
    // The view ends only an editor of its own, and with this hint without taking its text.
    Q_EMIT view->itemDelegateForIndex(index)->closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
    if (!made.isEmpty() && path == made) QDir().rmdir(made);
  }
}

// Ends what the dialog's own code is waiting for inside an event loop of its own (a question it asks, a menu it
// runs) so that nothing happens that the person did not choose. Returns that window, whose loop returns into the
// dialog's code once this call has returned, or nullptr when none is open.
QWidget* answerNestedWindows(QFileDialog* dialog) {
  QWidget* nested = nullptr;
  for (QWidget* child : dialog->findChildren<QWidget*>()) {
    if (!child->isWindow() || !child->isVisible()) continue;
    if (auto* question = qobject_cast<QMessageBox*>(child)) {
      nested = question;
      if (QAbstractButton* answer = safeAnswer(question)) {
        answer->click();
      } else {
        question->close();  // its Escape answer, if it has one; Qt's file dialog asks nothing without a refusal
      }
    } else if (auto* other = qobject_cast<QDialog*>(child); other && other->isModal()) {
      nested = other;
      other->reject();
    } else if (qobject_cast<QMenu*>(child)) {
      nested = child;
      child->close();
    }
  }
  return nested;
}
}  // namespace

// ---- Files, photos and stickers ----

void AppController::sendFile(QUrl url, bool asImage) {
  const QString path = quorl::desktop::localPath(url);
  if (path.isEmpty()) {
    if (!url.isEmpty()) setChatError(tr("Only files on this computer can be sent"));
    return;
  }
  sendFilePath(path, asImage);
}

void AppController::sendFilePath(QString path, bool asImage) {
  if (chats_.currentConvId.isEmpty() || path.isEmpty()) return;
  const QFileInfo info(path);
  if (!info.isAbsolute()) {
    setChatError(tr("Only files on this computer can be sent"));
    return;
  }
  // Checked before reading, so that a file over the limit is never loaded.
  if (info.size() > quorl::desktop::kMaxSendBytes) {
    setChatError(tr("Files larger than 20 MB cannot be sent"));
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    setChatError(tr("Cannot read %1").arg(info.fileName()));
    return;
  }
  QByteArray bytes = file.readAll();
  file.close();
  if (bytes.isEmpty()) {
    setChatError(tr("The file is empty"));
    return;
  }

  Command cmd;
  api::SendAttachment* att = cmd.mutable_send_attachment();
  att->set_conv_id(chats_.currentConvId.toStdString());
  att->set_file_name(info.fileName().toStdString());
  att->set_mime(QMimeDatabase().mimeTypeForFileNameAndData(info.fileName(), bytes).name().toStdString());
  att->set_kind(api::MSG_FILE);
  if (asImage) {
    if (auto image = quorl::desktop::prepareImage(bytes)) {
      wipe(bytes);
      bytes = std::move(image->jpeg);
      att->set_kind(api::MSG_IMAGE);
      att->set_mime("image/jpeg");
      att->set_width(static_cast<uint32_t>(image->size.width()));
      att->set_height(static_cast<uint32_t>(image->size.height()));
      setBytes(att->mutable_thumbnail(), image->preview);
      wipe(image->preview);
      const QString suffix = info.suffix().toLower();
      const QString name = suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")
                               ? info.fileName()
                               : info.completeBaseName() + QStringLiteral(".jpg");
      att->set_file_name(name.toStdString());
    }
  }
  if (bytes.size() > quorl::desktop::kMaxSendBytes) {
    wipe(bytes);
    setChatError(tr("Files larger than 20 MB cannot be sent"));
    return;
  }
  setBytes(att->mutable_data(), bytes);
  wipe(bytes);
  sendAttachmentCommand(cmd);
}

void AppController::sendSticker(QString stickerId, QString emoji) {
  if (chats_.currentConvId.isEmpty() || stickerId.isEmpty()) return;
  Command cmd;
  api::SendSticker* sticker = cmd.mutable_send_sticker();
  sticker->set_conv_id(chats_.currentConvId.toStdString());
  sticker->set_pack("basic");
  sticker->set_sticker_id(stickerId.toStdString());
  sticker->set_emoji(emoji.toStdString());
  sendAttachmentCommand(cmd);
}

// The message comes back in the result and joins the open conversation, unless the person has moved on; an
// error is shown wherever the person is now.
void AppController::sendAttachmentCommand(Command& cmd) {
  const QString convId = chats_.currentConvId;
  send(
      cmd,
      [this, convId](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() != api::API_OK) {
          setChatError(errorText(r));
          return;
        }
        if (convId != chats_.currentConvId || !r.has_message()) return;
        setChatError(QString());
        msgModel_->add(r.message());
      },
      true);
  if (cmd.has_send_attachment()) {
    quorl::base::secureZero(*cmd.mutable_send_attachment()->mutable_data());
    quorl::base::secureZero(*cmd.mutable_send_attachment()->mutable_thumbnail());
  }
  if (cmd.has_send_voice()) quorl::base::secureZero(*cmd.mutable_send_voice()->mutable_pcm());
}

// ---- Downloads and saves ----

void AppController::downloadAttachment(QString msgId) {
  Command cmd;
  cmd.mutable_download_attachment()->set_msg_id(msgId.toStdString());
  send(
      cmd,
      [this](const Result& r) {
        if (account_.page == Page::Main && r.error() != api::API_OK) setChatError(errorText(r));
      },
      false);
}

void AppController::saveAttachment(QString msgId, QUrl target) {
  if (target.isEmpty()) return;
  const QString path = quorl::desktop::localPath(target);
  if (path.isEmpty()) {
    setChatError(tr("Attachments can only be saved to a file on this computer"));
    return;
  }
  Command cmd;
  cmd.mutable_get_attachment()->set_msg_id(msgId.toStdString());
  send(
      cmd,
      [this, path](const Result& r) {
        if (r.error() != api::API_OK || !r.has_attachment()) {
          setChatError(errorText(r));
          return;
        }
        std::string data = r.attachment().data();
        QFile file(path);
        const bool saved =
            file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
            file.write(data.data(), static_cast<qint64>(data.size())) == static_cast<qint64>(data.size()) &&
            file.flush();
        file.close();
        quorl::base::secureZero(data);
        const QString name = QFileInfo(path).fileName();
        if (saved) {
          setToast(tr("Saved to %1").arg(name));
        } else {
          setChatError(tr("Cannot write %1").arg(name));
        }
      },
      true);
}

// The screens' file dialog of this Qt cannot save (its only button opens an existing file); the widgets' one
// saves under a typed name and asks before it replaces a file.
void AppController::saveAttachmentAs(QString msgId, QString fileName) {
  const std::optional<api::Message> message = msgModel_->find(msgId);
  const api::AttachmentInfo& info = message ? message->attachment() : api::AttachmentInfo::default_instance();
  if (fileName.isEmpty()) fileName = QString::fromStdString(info.file_name());
  const bool isImage = message && message->kind() == api::MSG_IMAGE;
  const quorl::desktop::SaveName proposed =
      quorl::desktop::saveNameFor(fileName, QString::fromStdString(info.mime()), isImage);

  closeSaveDialog();
  auto* dialog = new QFileDialog(nullptr, tr("Save as"), QDir::home().filePath(proposed.name));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(proposed.suffix);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->winId();
  const QPointer<QWindow> over = QGuiApplication::focusWindow();
  dialog->windowHandle()->setTransientParent(over);
  connect(dialog, &QFileDialog::fileSelected, this,
          [this, msgId](const QString& path) { saveAttachment(msgId, QUrl::fromLocalFile(path)); });
  // The keyboard goes back to the window the dialog was opened over, so that its keys (Escape closing the image
  // viewer) work at once: without a window manager nothing else gives it back.
  connect(dialog, &QDialog::finished, this, [over] {
    if (over) over->requestActivate();
  });
  saveDialog_ = dialog;
  dialog->open();
  forgetMadeFolderOnceNamed(dialog);
  // After the dialog's own handlers, which make the folder and open its name for typing.
  if (auto* button = dialog->findChild<QAbstractButton*>(QStringLiteral("newFolderButton")))
    connect(button, &QAbstractButton::clicked, dialog, [dialog] { noteMadeFolder(dialog); });
  if (auto* action = dialog->findChild<QAction*>(QStringLiteral("qt_new_folder_action")))
    connect(action, &QAction::triggered, dialog, [dialog] { noteMadeFolder(dialog); });
}

// The dialog shows the file's name and folder and, being modal, holds the window's input: it must not outlive
// the page it was opened on (a lock would leave both over the unlock page).
//
// Its questions ("already exists, replace it?", "Are you sure you want to delete …?", the notices after a failed
// delete) and the menus of its file list are windows that the dialog builds on the stack and runs in event loops
// of their own, inside its own handlers; a lock can arrive from within such a loop. Each is given the answer
// that changes nothing (answerNestedWindows), and a name being typed into the list is given up, before the
// dialog is hidden. Deleting the dialog inside such a loop would free the window under its running loop and
// return into a dialog that is gone: the dialog is hidden at once and deleted once that window has been
// destroyed, when its handler has returned and nothing of the dialog is on the stack any more. Without such a
// window none of the dialog's code runs below this call, and it goes at once.
void AppController::closeSaveDialog() {
  QFileDialog* dialog = saveDialog_.data();
  saveDialog_.clear();
  if (!dialog) return;
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dropNameBeingTyped(dialog);
  QWidget* nested = answerNestedWindows(dialog);
  dialog->reject();
  if (nested) {
    connect(nested, &QObject::destroyed, dialog, &QObject::deleteLater);
    // Should that window outlive its loop, the dialog still goes with the controller, when no loop runs.
    connect(this, &QObject::destroyed, dialog, [dialog] { delete dialog; });
  } else {
    delete dialog;
  }
}

// ---- Voice notes ----

bool AppController::recording() const { return recorder_->recording(); }

QString AppController::playingId() const { return player_->id(); }

void AppController::startRecording() {
  if (chats_.currentConvId.isEmpty() || recorder_->recording() || callLive()) return;
  if (QString error = recorder_->start(); !error.isEmpty()) {
    setChatError(error);
    return;
  }
  chats_.recordingConvId = chats_.currentConvId;
  chats_.recordMs = 0;
  Q_EMIT recordingChanged();
}

void AppController::stopRecording(bool send) {
  if (!recorder_->recording()) return;
  QByteArray pcm = recorder_->stop();
  const QString convId = chats_.recordingConvId;
  chats_.recordingConvId.clear();
  chats_.recordMs = 0;
  Q_EMIT recordingChanged();
  if (!send || convId.isEmpty() || pcm.size() < quorl::desktop::kVoiceShortestBytes) {
    wipe(pcm);
    return;
  }
  Command cmd;
  api::SendVoice* voice = cmd.mutable_send_voice();
  voice->set_conv_id(convId.toStdString());
  setBytes(voice->mutable_pcm(), pcm);
  wipe(pcm);
  this->send(
      cmd,
      [this, convId](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() != api::API_OK) {
          setChatError(errorText(r));
          return;
        }
        if (r.has_message() && convId == chats_.currentConvId) msgModel_->add(r.message());
      },
      true);
  quorl::base::secureZero(*voice->mutable_pcm());
}

void AppController::playVoice(QString msgId) {
  // The same control starts and stops a note.
  if (player_->id() == msgId) {
    player_->stop();
    return;
  }
  Command cmd;
  cmd.mutable_decode_voice()->set_msg_id(msgId.toStdString());
  send(
      cmd,
      [this, msgId](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() != api::API_OK || !r.has_voice()) {
          setChatError(errorText(r));
          return;
        }
        QByteArray pcm(r.voice().pcm().data(), static_cast<qsizetype>(r.voice().pcm().size()));
        const QString error = player_->play(msgId, pcm);
        wipe(pcm);
        if (!error.isEmpty()) setChatError(error);
      },
      false);
}

void AppController::stopVoice() { player_->stop(); }

void AppController::wireVoiceNotes() {
  connect(recorder_, &VoiceRecorder::tick, this, [this](int ms) {
    chats_.recordMs = ms;
    Q_EMIT recordingChanged();
  });
  connect(recorder_, &VoiceRecorder::limitReached, this, [this] { stopRecording(true); });
  connect(recorder_, &VoiceRecorder::failed, this, [this](const QString& text) {
    stopRecording(false);
    setChatError(text);
  });
  connect(player_, &VoicePlayer::stateChanged, this, &AppController::playingChanged);
}
