#include "desktop/core_client.h"

#include <memory>

#include "core/base/secret.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::wipe;

namespace {

// Serialised bytes on their way between threads: overwritten with zeros whenever they go away, also when
// a queued job is dropped unrun at shutdown.
struct WipedBytes {
  QByteArray bytes;
  explicit WipedBytes(QByteArray b) : bytes(std::move(b)) {}
  ~WipedBytes() { wipe(bytes); }
};
using SharedBytes = std::shared_ptr<WipedBytes>;

// A valid pointer for an empty buffer: the C side may not be handed null with a length of 0.
const unsigned char kEmpty = 0;

const unsigned char* dataOf(const QByteArray& b) {
  return b.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(b.constData());
}

QByteArray serialise(const google::protobuf::MessageLite& msg) {
  QByteArray out(static_cast<qsizetype>(msg.ByteSizeLong()), Qt::Uninitialized);
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace

int64_t CoreClient::open(const quorl::desktop::CoreFunctions& core, const api::OpenConfig& config) {
  if (!core.complete()) return -2;
  QByteArray bytes = serialise(config);
  const int64_t handle = core.open(dataOf(bytes), static_cast<int32_t>(bytes.size()));
  wipe(bytes);
  return handle;
}

CoreClient::CoreClient(const quorl::desktop::CoreFunctions& core, const api::OpenConfig& config, QObject* parent)
    : CoreClient(core, open(core, config), parent) {}

CoreClient::CoreClient(const quorl::desktop::CoreFunctions& core, int64_t opened, QObject* parent)
    : QObject(parent), core_(core), handle_(opened) {
  if (handle_ < 1) return;
  startWorker(callThread_, callWorker_, "quorl-core-call");
  startWorker(sideThread_, sideWorker_, "quorl-core-side");
  core_.setEventCb(handle_, &CoreClient::onCoreEvent, this);
}

void CoreClient::startWorker(QThread& thread, QObject*& worker, const char* name) {
  thread.setObjectName(QString::fromLatin1(name));
  worker = new QObject;
  worker->moveToThread(&thread);
  connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
  thread.start(QThread::InheritPriority);
}

CoreClient::~CoreClient() { close(); }

void CoreClient::close() {
  if (handle_ > 0) {
    callThread_.quit();
    sideThread_.quit();
    callThread_.wait();
    sideThread_.wait();
    core_.close(handle_);
    handle_ = 0;
  }
}

quint64 CoreClient::call(const api::Command& cmd, bool side) {
  const quint64 id = nextId_.fetch_add(1);
  if (handle_ < 1) {
    QMetaObject::invokeMethod(
        this, [this, id] { deliverResult(id, QByteArray(), -1); }, Qt::QueuedConnection);
    return id;
  }
  auto job = std::make_shared<WipedBytes>(serialise(cmd));
  const int64_t handle = handle_;
  const auto callFn = core_.call;
  const auto freeFn = core_.free;
  QObject* worker = side ? sideWorker_ : callWorker_;
  QMetaObject::invokeMethod(
      worker,
      [this, id, handle, job, callFn, freeFn] {
        unsigned char* out = nullptr;
        int32_t outLen = 0;
        const int32_t rc = callFn(handle, dataOf(job->bytes), static_cast<int32_t>(job->bytes.size()), &out, &outLen);
        wipe(job->bytes);
        auto reply = std::make_shared<WipedBytes>(QByteArray());
        if (rc == 0 && out) {
          reply->bytes = QByteArray(reinterpret_cast<const char*>(out), outLen);
          quorl::base::secureZero(out, static_cast<size_t>(outLen));
        }
        if (out) freeFn(out);
        QMetaObject::invokeMethod(
            this, [this, id, reply, rc] { deliverResult(id, std::move(reply->bytes), rc); }, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  return id;
}

void CoreClient::deliverResult(quint64 id, QByteArray bytes, int rc) {
  api::Result result;
  if (rc != 0) {
    result.set_error(rc == -2 ? api::API_INTERNAL : api::API_BAD_STATE);
    result.set_error_message(QStringLiteral("core call failed (rc=%1)").arg(rc).toStdString());
  } else if (!result.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()))) {
    result.Clear();
    result.set_error(api::API_INTERNAL);
    result.set_error_message("cannot decode result");
  }
  wipe(bytes);
  Q_EMIT resultReady(id, result);
  quorl::desktop::wipeSecretFields(result);
}

void CoreClient::onCoreEvent(const unsigned char* buf, int len, void* ctx) {
  auto* client = static_cast<CoreClient*>(ctx);
  auto copy = std::make_shared<WipedBytes>(QByteArray(reinterpret_cast<const char*>(buf), len > 0 ? len : 0));
  QMetaObject::invokeMethod(
      client, [client, copy] { client->deliverEvent(std::move(copy->bytes)); }, Qt::QueuedConnection);
}

void CoreClient::deliverEvent(QByteArray bytes) {
  api::Event event;
  const bool ok = event.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()));
  wipe(bytes);
  if (ok) Q_EMIT eventReceived(event);
}
