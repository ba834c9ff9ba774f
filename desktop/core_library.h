#pragma once
// Loads the core library at start. It is opened with dlopen into a scope of its own: it carries its own
// copy of the api schema on the shared protobuf runtime, and the program's copy lives on a static one, so
// the two never meet (one runtime refuses a schema registered twice).

#include <QString>

#include "desktop/core_abi.h"

namespace quorl::desktop {

class CoreLibrary {
 public:
  // Loads the library and finds its functions; on failure error() says why (without the path) and functions()
  // is empty.
  explicit CoreLibrary(const QString& path);
  // The library stays loaded until the process ends: its threads and static objects outlive the handle.
  ~CoreLibrary() = default;

  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  bool loaded() const { return functions_.complete(); }
  const CoreFunctions& functions() const { return functions_; }
  const QString& path() const { return path_; }
  const QString& error() const { return error_; }

 private:
  QString path_;
  CoreFunctions functions_;
  QString error_;
};

}  // namespace quorl::desktop
