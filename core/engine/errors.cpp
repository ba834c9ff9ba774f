#include "core/engine/errors.h"

namespace quorl::engine {

namespace {
base::Error both(const base::Sentinel& own, const base::Sentinel& wider) {
  base::Error a(own), b(wider);
  return base::Error::make(std::string(own.text()), {&a, &b});
}
}  // namespace

const base::Error& wrongPassphrase() {
  static const base::Error e = both(ErrWrongPassphrase, base::ErrInvalidArgument);
  return e;
}

const base::Error& offline() {
  static const base::Error e = both(ErrOffline, transport::ErrNetwork);
  return e;
}

const base::Error& noSenderKey() {
  static const base::Error e = both(ErrNoSenderKey, ErrUndecryptable);
  return e;
}

const base::Error& unverifiedRecipient() {
  static const base::Error e = both(ErrUnverifiedRecipient, base::ErrForbidden);
  return e;
}

const base::Error& engineStopped() {
  static const base::Error e = both(ErrEngineStopped, transport::ErrNetwork);
  return e;
}

}  // namespace quorl::engine
