#include "desktop/key_repeats.h"

#include <QKeyEvent>

namespace quorl::desktop {

bool KeyRepeatFilter::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // A key event reaches its window first; the window then hands it to its focused items.
  if (watched->isWindowType()) {
    if (type == QEvent::KeyRelease) {
      releasedKey_ = key->key();
      releasedAt_ = key->timestamp();
      released_ = true;
    } else {
      pressRepeats_ =
          key->isAutoRepeat() || (released_ && key->key() == releasedKey_ && key->timestamp() == releasedAt_);
      released_ = false;
    }
    return false;
  }
  if (type != QEvent::KeyPress || !(pressRepeats_ || key->isAutoRepeat())) return false;
  if (!watched->property("ignoresKeyRepeats").toBool()) return false;
  key->accept();  // taken: it goes neither to the item nor on to its parents
  return true;
}

}  // namespace quorl::desktop
