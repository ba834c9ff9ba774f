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

CoreLibrary::CoreLibrary(const QString& path) : path_(path) {
  void* lib = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // The loader names the file first; the path is told apart.
    error_ = QString::fromLocal8Bit(dlerror());
    if (error_.startsWith(path + QStringLiteral(": "))) error_.remove(0, path.size() + 2);
    return;
  }
  CoreFunctions f;
  const bool ok = resolve(lib, "quorl_open", f.open) && resolve(lib, "quorl_call", f.call) &&
                  resolve(lib, "quorl_set_event_cb", f.setEventCb) && resolve(lib, "quorl_audio_push", f.audioPush) &&
                  resolve(lib, "quorl_audio_pull", f.audioPull) && resolve(lib, "quorl_free", f.free) &&
                  resolve(lib, "quorl_close", f.close);
  if (!ok) {
    error_ = QStringLiteral("missing exported functions");
    return;
  }
  functions_ = f;
}

}  // namespace quorl::desktop
