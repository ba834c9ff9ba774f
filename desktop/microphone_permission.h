#pragma once
// Whether this program may use the microphone, asked of the platform before the device is opened. The
// platform's answer comes through Qt's permission interface where the Qt in use has one; a Qt without it runs
// only where access to the microphone is never asked, and answers "granted", as Qt's interface does there.
// Tests put a stand-in in its place.
//
//   MicrophonePermission& permission = platformMicrophonePermission();
//   switch (permission.status()) {
//     case MicrophoneAccess::Undetermined:
//       permission.request(this, [this](bool granted) { ... });  // later, and only while `this` lives
//       break;
//     ...
//   }

#include <QObject>
#include <functional>

namespace quorl::desktop {

enum class MicrophoneAccess { Undetermined, Denied, Granted };

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual MicrophoneAccess status() const = 0;
  // Asks the person. `answered` runs later on the thread of `context` (never inside this call), with whether
  // access was granted; not at all once `context` is gone.
  virtual void request(QObject* context, std::function<void(bool granted)> answered) = 0;
};

// The platform's permission, for the life of the program.
MicrophonePermission& platformMicrophonePermission();

}  // namespace quorl::desktop
