#pragma once
// Shared helpers of the desktop tests: building replies and events for the stand-in core library, reading
// the commands it recorded, and a controller wired to it.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "api/v1/api.pb.h"
#include "desktop/app_controller.h"
#include "desktop/core_abi.h"
#include "desktop/core_client.h"
#include "desktop/testing/fakecore/fakecore.h"

namespace testing {

namespace api = quorl::api::v1;
namespace fc = quorl::fakecore;
using namespace std::chrono_literals;

// Body cases of the commands, as the stand-in core library reports them.
constexpr int kStatus = api::Command::kStatus;
constexpr int kGeneratePassphrase = api::Command::kGeneratePassphrase;
constexpr int kRegister = api::Command::kRegister;
constexpr int kLogin = api::Command::kLogin;
constexpr int kUnlock = api::Command::kUnlock;
constexpr int kLock = api::Command::kLock;
constexpr int kListConversations = api::Command::kListConversations;
constexpr int kListMessages = api::Command::kListMessages;
constexpr int kStartDirect = api::Command::kStartDirect;
constexpr int kSendText = api::Command::kSendText;
constexpr int kResetAccount = api::Command::kResetAccount;
constexpr int kCheckUsername = api::Command::kCheckUsername;
constexpr int kSearchUsers = api::Command::kSearchUsers;
constexpr int kSearchMessages = api::Command::kSearchMessages;
constexpr int kMarkRead = api::Command::kMarkRead;
constexpr int kGetPresence = api::Command::kGetPresence;
constexpr int kProbeServer = api::Command::kProbeServer;
constexpr int kConfirmServer = api::Command::kConfirmServer;
constexpr int kGetServer = api::Command::kGetServer;
constexpr int kSetProxy = api::Command::kSetProxy;
constexpr int kTestConnectivity = api::Command::kTestConnectivity;
constexpr int kDeleteConversation = api::Command::kDeleteConversation;
constexpr int kGetAvatar = api::Command::kGetAvatar;
constexpr int kGetAttachment = api::Command::kGetAttachment;

inline fc::Reply ok(const api::Result& result = {}) { return {0, result.SerializeAsString(), false}; }

inline fc::Reply failure(api::ApiError code, const std::string& message = {}) {
  api::Result r;
  r.set_error(code);
  r.set_error_message(message);
  return ok(r);
}

inline api::Result statusResult(api::AppState state, const std::string& username = "alice", uint32_t remaining = 3,
                                bool serverConfigured = true) {
  api::Result r;
  auto* s = r.mutable_status();
  s->set_state(state);
  s->set_username(username);
  s->set_remaining_attempts(remaining);
  s->set_server_configured(serverConfigured);
  return r;
}

inline api::Command decode(const fc::Recorded& rec) {
  api::Command cmd;
  cmd.ParseFromString(rec.bytes);
  return cmd;
}

inline std::vector<api::Command> sent(int bodyCase) {
  std::vector<api::Command> out;
  for (const auto& r : fc::recorded(bodyCase)) out.push_back(decode(r));
  return out;
}

inline size_t sentCount(int bodyCase) { return fc::recorded(bodyCase).size(); }

inline api::Message message(const std::string& id, const std::string& conv, int64_t ts, const std::string& text = "hi",
                            bool mine = false) {
  api::Message m;
  m.set_msg_id(id);
  m.set_conv_id(conv);
  m.set_sender(mine ? "alice" : conv);
  m.set_text(text);
  m.set_sent_ts(ts);
  m.set_mine(mine);
  return m;
}

inline api::Conversation conversation(const std::string& id, int64_t lastTs, const std::string& title = {},
                                      api::ConvKind kind = api::CONV_DIRECT) {
  api::Conversation c;
  c.set_conv_id(id);
  c.set_kind(kind);
  c.set_title(title.empty() ? id : title);
  c.set_last_ts(lastTs);
  return c;
}

// The stand-in core library's functions, linked into the test.
inline quorl::desktop::CoreFunctions fakeCore() {
  quorl::desktop::CoreFunctions f;
  f.open = &quorl_open;
  f.call = &quorl_call;
  f.setEventCb = &quorl_set_event_cb;
  f.audioPush = &quorl_audio_push;
  f.audioPull = &quorl_audio_pull;
  f.free = &quorl_free;
  f.close = &quorl_close;
  return f;
}

// Processes the event loop until pred holds or 5 s passed.
template <class Pred>
bool waitFor(Pred pred) {
  QDeadlineTimer deadline(5000);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(1);
  }
  return true;
}

// A controller on a client of the stand-in core library, opened on a fresh data directory.
class ControllerFixture {
 public:
  ControllerFixture() {
    fc::reset();
    api::OpenConfig config;
    config.set_data_dir(dir.path().toStdString());
    core = std::make_unique<CoreClient>(fakeCore(), config);
    app = std::make_unique<AppController>(core.get());
    app->setQuitHandler([this] { ++quits; });
  }
  ~ControllerFixture() {
    app.reset();
    core.reset();
    fc::reset();
  }

  // Waits until every event emitted so far was dispatched and every request sent so far was answered.
  bool settle() {
    QDeadlineTimer deadline(5000);
    for (;;) {
      if (!fc::waitEventsDelivered(5s)) return false;
      QCoreApplication::processEvents();
      if (app->pendingRequests() == 0) {
        QCoreApplication::processEvents();
        if (app->pendingRequests() == 0) return true;
      }
      if (deadline.hasExpired()) return false;
      QTest::qWait(1);
    }
  }

  void emitEvent(const api::Event& event) { QVERIFY(fc::emitEvent(event.SerializeAsString())); }

  // Starts the controller with a status of the given state and waits for its page.
  bool startAt(api::AppState state, uint32_t remaining = 3) {
    fc::queueReply(kStatus, ok(statusResult(state, "alice", remaining)));
    app->start();
    return settle();
  }

  QTemporaryDir dir;
  std::unique_ptr<CoreClient> core;
  std::unique_ptr<AppController> app;
  int quits = 0;
};

}  // namespace testing
