#include "desktop/core_library.h"

#include <dlfcn.h>

namespace quorl::desktop {

namespace {
template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}
}  // namespace

CoreLibrary::CoreLibrary(const QString& path) {
  void* lib = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    error_ = QString::fromLocal8Bit(dlerror());
    return;
  }
  CoreFunctions f;
  const bool ok = resolve(lib, "quorl_open", f.open) && resolve(lib, "quorl_call", f.call) &&
                  resolve(lib, "quorl_set_event_cb", f.setEventCb) && resolve(lib, "quorl_audio_push", f.audioPush) &&
                  resolve(lib, "quorl_audio_pull", f.audioPull) && resolve(lib, "quorl_free", f.free) &&
                  resolve(lib, "quorl_close", f.close);
  if (!ok) {
    error_ = QStringLiteral("%1: missing exported functions").arg(path);
    return;
  }
  functions_ = f;
}

}  // namespace quorl::desktop
