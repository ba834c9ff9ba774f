#pragma once
// Held keys in the screens. Under X11 a key held down sends, for every automatic repeat, a release and a new
// press with the same time stamp, and the press does not always come marked as a repeat. This filter, installed
// on the application, tells such a press from a new one and keeps it away from any item whose property
// `ignoresKeyRepeats` is true (the registration's entropy pad, where a held key must count once). Other items
// get every press, repeats included (a held Backspace still deletes on).
//
//   quorl::desktop::KeyRepeatFilter repeats;
//   app.installEventFilter(&repeats);
//   // QML:  Rectangle { property bool ignoresKeyRepeats: true; Keys.onPressed: ... }

#include <QObject>

namespace quorl::desktop {

class KeyRepeatFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The last release that reached a window, and whether the press now being delivered repeats a held key.
  int releasedKey_ = 0;
  quint64 releasedAt_ = 0;
  bool released_ = false;
  bool pressRepeats_ = false;
};

}  // namespace quorl::desktop
