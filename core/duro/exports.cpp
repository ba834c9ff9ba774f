// The exported functions and the process-wide handle table. This layer only copies buffers, looks handles up
// and turns failures into return codes; every decision about commands is the facade's.

#include "core/duro/quorl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/api/core.h"
#include "core/zorizuvova/handle.h"

namespace {

using quorl::zorizuvova::Handle;

// The table lock is held only for a lookup, an insertion or a removal: never while a command, an audio
// transfer, a callback or a close runs. A caller that looked a handle up keeps it alive for its own call.
class HandleTable {
 public:
  int64_t insert(std::shared_ptr<Handle> h) {
    quorl::base::MutexLock lk(mu_);
    int64_t id = next_++;
    handles_.emplace(id, std::move(h));
    return id;
  }
  std::shared_ptr<Handle> find(int64_t id) {
    quorl::base::MutexLock lk(mu_);
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Handle> remove(int64_t id) {
    quorl::base::MutexLock lk(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return nullptr;
    auto h = std::move(it->second);
    handles_.erase(it);
    return h;
  }

 private:
  quorl::base::Mutex mu_;
  int64_t next_ GUARDED_BY(mu_) = 1;
  std::unordered_map<int64_t, std::shared_ptr<Handle>> handles_ GUARDED_BY(mu_);
};

HandleTable& table() {
  static auto* t = new HandleTable;  // never destroyed: handles may outlive static destruction at exit
  return *t;
}

}  // namespace

extern "C" {

int64_t quorl_open(const uint8_t* config, int32_t len) {
  quorl::base::Logger log(quorl::base::stderrSink(), quorl::base::levelFromEnv());
  try {
    if (len > 0 && config == nullptr) {
      log.error("quorl_open failed", {{"err", "zorizuvova: config bytes missing: invalid config"}});
      return -1;
    }
    quorl::base::SecretBytes bytes;
    if (len > 0) bytes = quorl::base::SecretBytes(std::span<const uint8_t>(config, static_cast<size_t>(len)));
    auto h = quorl::zorizuvova::Open(bytes.span(), log);
    if (!h) {
      log.error("quorl_open failed", {{"err", h.error()}});
      if (h.error().is(quorl::base::ErrInvalidConfig)) return -1;
      if (h.error().is(quorl::api::ErrDataDirInUse)) return -3;
      return -2;
    }
    return table().insert(std::move(*h));
  } catch (const std::exception& e) {
    log.error("quorl_open failed", {{"err", e.what()}});
    return -2;
  }
}

int32_t quorl_call(int64_t handle, const uint8_t* request, int32_t len, uint8_t** result, int32_t* result_len) {
  auto h = table().find(handle);
  if (!h) return -1;
  if (result == nullptr || result_len == nullptr) return -2;
  if (len > 0 && request == nullptr) return -2;
  try {
    quorl::base::SecretBytes req;
    if (len > 0) req = quorl::base::SecretBytes(std::span<const uint8_t>(request, static_cast<size_t>(len)));
    auto res = h->Call(req.span());
    if (!res) return -2;
    auto* buf = static_cast<uint8_t*>(std::malloc(std::max<size_t>(res->size(), 1)));
    if (buf == nullptr) return -2;
    if (!res->empty()) std::memcpy(buf, res->data(), res->size());
    *result = buf;
    *result_len = static_cast<int32_t>(res->size());
    return 0;
  } catch (...) {
    return -2;
  }
}

void quorl_set_event_cb(int64_t handle, quorl_event_cb cb, void* user) {
  auto h = table().find(handle);
  if (!h) return;
  if (cb == nullptr) {
    h->SetEventHandler(nullptr);
    return;
  }
  h->SetEventHandler([cb, user](std::span<const uint8_t> event) {
    auto* copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(event.size(), 1)));
    if (copy == nullptr) return;  // no memory for the copy: the event is dropped
    if (!event.empty()) std::memcpy(copy, event.data(), event.size());
    quorl_invoke_cb(cb, copy, static_cast<int32_t>(event.size()), user);
    quorl::base::secureZero(copy, event.size());
    std::free(copy);
  });
}

void quorl_audio_push(int64_t handle, const int16_t* samples, int32_t count) {
  if (samples == nullptr || count <= 0) return;
  auto h = table().find(handle);
  if (!h) return;
  h->AudioPush(std::span<const int16_t>(samples, static_cast<size_t>(count)));
}

int32_t quorl_audio_pull(int64_t handle, int16_t* out, int32_t count) {
  if (out == nullptr || count <= 0) return 0;
  std::span<int16_t> buf(out, static_cast<size_t>(count));
  auto h = table().find(handle);
  if (!h) {
    std::fill(buf.begin(), buf.end(), int16_t{0});
    return 0;
  }
  return static_cast<int32_t>(h->AudioPull(buf));
}

void quorl_free(void* p) { std::free(p); }

void quorl_close(int64_t handle) {
  if (auto h = table().remove(handle)) h->Close();
}

void quorl_invoke_cb(quorl_event_cb cb, const uint8_t* event, int32_t len, void* user) { cb(event, len, user); }

}  // extern "C"
