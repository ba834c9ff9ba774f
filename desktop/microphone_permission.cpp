#include "desktop/microphone_permission.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QPermissions>
#endif

namespace quorl::desktop {

namespace {

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0) && QT_CONFIG(permissions)

class QtMicrophonePermission : public MicrophonePermission {
 public:
  MicrophoneAccess status() const override {
    switch (qApp->checkPermission(QMicrophonePermission{})) {
      case Qt::PermissionStatus::Undetermined:
        return MicrophoneAccess::Undetermined;
      case Qt::PermissionStatus::Denied:
        return MicrophoneAccess::Denied;
      case Qt::PermissionStatus::Granted:
        return MicrophoneAccess::Granted;
    }
    return MicrophoneAccess::Denied;
  }
  void request(QObject* context, std::function<void(bool granted)> answered) override {
    qApp->requestPermission(QMicrophonePermission{}, context,
                            [answered = std::move(answered)](const QPermission& permission) {
                              answered(permission.status() == Qt::PermissionStatus::Granted);
                            });
  }
};

#else

// This Qt has no permission interface: it runs only on platforms whose programs use the microphone without
// being asked, where Qt's interface answers "granted".
class QtMicrophonePermission : public MicrophonePermission {
 public:
  MicrophoneAccess status() const override { return MicrophoneAccess::Granted; }
  void request(QObject* context, std::function<void(bool granted)> answered) override {
    QMetaObject::invokeMethod(context, [answered = std::move(answered)] { answered(true); }, Qt::QueuedConnection);
  }
};

#endif

}  // namespace

MicrophonePermission& platformMicrophonePermission() {
  static QtMicrophonePermission permission;
  return permission;
}

}  // namespace quorl::desktop
