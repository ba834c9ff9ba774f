#pragma once
// The platform's microphone permission for tests: a fixed status, and the requests it was asked kept until the
// test answers them, as a person at the platform's prompt would.

#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>
#include <vector>

#include "desktop/microphone_permission.h"

namespace testing {

class FakeMicrophonePermission : public quorl::desktop::MicrophonePermission {
 public:
  explicit FakeMicrophonePermission(quorl::desktop::MicrophoneAccess access) : access(access) {}
  quorl::desktop::MicrophoneAccess status() const override { return access; }
  void request(QObject* context, std::function<void(bool granted)> answered) override {
    asked.push_back({context, std::move(answered)});
  }
  // The person's answer to every request so far; a request whose asker is gone is dropped, as the platform
  // does. The status stays what the answer made it.
  void answer(bool granted) {
    access = granted ? quorl::desktop::MicrophoneAccess::Granted : quorl::desktop::MicrophoneAccess::Denied;
    auto pending = std::exchange(asked, {});
    for (auto& [context, answered] : pending) {
      if (context) answered(granted);
    }
  }
  size_t unanswered() const { return asked.size(); }

  quorl::desktop::MicrophoneAccess access;

 private:
  std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> asked;
};

}  // namespace testing
