#pragma once
// Small rules shared by the controller and the models for what a person sends and receives besides text: where
// a chosen file lies, which stickers the program has, and the bounds put on numbers that a peer sends.
//
//   const QString path = localPath(dialog.selectedFile());  // empty: refuse, never a relative path
//   if (isPackSticker(id)) image.load(":/stickers/" + id + ".png");
//   saveNameFor("../.bash_login", "text/plain", false);           // {"bash_login", "txt"}
//   shownName(QStringLiteral("invoice\u202Egpj.exe"));              // "invoicegpj.exe"

#include <QString>
#include <QUrl>

namespace quorl::desktop {

// Images wider or taller than this (the largest JPEG side) are shown as this.
inline constexpr int kMaxShownImageSide = 65535;
// Longer voice notes are shown as an hour long.
inline constexpr int kMaxShownVoiceMs = 3600000;
// Bars a voice note's waveform is drawn with; more values are cut.
inline constexpr int kWaveformBars = 64;

// The local path a chosen file stands for: a file URL's path, or a string that is an absolute path. Empty for
// anything else (another scheme, a relative path), which is refused rather than taken relative to the
// program's working directory.
QString localPath(const QUrl& url);

// A name that a peer chose (a file's, a group's), as the screens show it: without control characters and
// without the characters that steer the direction of text (embeddings, overrides, isolates and the direction
// marks), which would let "invoice" U+202E "gpj.exe" read as "invoiceexe.jpg" or reorder the text after it.
QString shownName(QString name);

// What the save dialog proposes for a received attachment. `name` is the name the sender gave, made safe to
// stand in a folder: its last path part, as shownName() shows it and without leading dots, so that a peer can
// name neither another folder nor a hidden file such as ".bash_login"; "photo.jpg" for a picture left without
// a name, "file" for anything else. `suffix` is added to a name the person types without one: the sent name's
// own, else the one of the file's type.
struct SaveName {
  QString name;
  QString suffix;
};
SaveName saveNameFor(const QString& sentName, const QString& mime, bool isImage);

// Whether `id` names one of the sixteen stickers of the built-in pack ("s01" to "s16").
bool isPackSticker(const QString& id);

}  // namespace quorl::desktop
