#pragma once
// The desktop program's only way to the core library: every command runs on one of two worker threads so
// that the main thread never blocks, and results and events come back as signals on the main thread.

#include <QByteArray>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>

#include "api/v1/api.pb.h"
#include "desktop/core_abi.h"

Q_DECLARE_METATYPE(quorl::api::v1::Result)
Q_DECLARE_METATYPE(quorl::api::v1::Event)

class CoreClient : public QObject {
  Q_OBJECT

 public:
  // Opens the core library through its functions; a failed open does not fail the construction: read
  // handle(). Without the library's functions the open counts as failed with -2.
  CoreClient(const quorl::desktop::CoreFunctions& core, const quorl::api::v1::OpenConfig& config,
             QObject* parent = nullptr);
  // Takes over what open() returned: with a handle of 1 or more, starts both threads and registers for events.
  CoreClient(const quorl::desktop::CoreFunctions& core, int64_t opened, QObject* parent = nullptr);

  // Opens the core library and returns the handle, or the open's error (below 1; -2 without the library's
  // functions). Runs on any thread, so that the program can open the core beside the screens' start.
  static int64_t open(const quorl::desktop::CoreFunctions& core, const quorl::api::v1::OpenConfig& config);
  // Stops both threads (a request in progress finishes first), then closes the handle.
  ~CoreClient() override;
  // The same, ahead of the destructor; callable from any thread but one of the two workers. Later calls
  // answer as to a failed open.
  void close();

  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  // A handle of 1 or more, or the open's error (below 1).
  int64_t handle() const { return handle_; }
  // The core library's functions, for the call audio, which reaches the core's audio port directly.
  const quorl::desktop::CoreFunctions& functions() const { return core_; }

  // Queues the command and returns its request id at once; resultReady follows exactly once for the id,
  // later, through the event loop. `side` runs it on the second worker, beside the others.
  quint64 call(const quorl::api::v1::Command& cmd, bool side = false);

  // Runs on the core library's event-dispatcher thread; `ctx` is the client.
  static void onCoreEvent(const unsigned char* buf, int len, void* ctx);

 Q_SIGNALS:
  void resultReady(quint64 id, const quorl::api::v1::Result& result);
  void eventReceived(const quorl::api::v1::Event& event);

 private:
  void deliverResult(quint64 id, QByteArray bytes, int rc);
  void deliverEvent(QByteArray bytes);
  void startWorker(QThread& thread, QObject*& worker, const char* name);

  const quorl::desktop::CoreFunctions core_;
  int64_t handle_ = 0;
  QThread callThread_;
  QObject* callWorker_ = nullptr;
  QThread sideThread_;
  QObject* sideWorker_ = nullptr;
  std::atomic<quint64> nextId_{1};
};
