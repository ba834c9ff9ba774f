#include "desktop/secrets.h"

#include "core/base/secret.h"

namespace quorl::desktop {

namespace api = quorl::api::v1;
using quorl::base::secureZero;

void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) {
    bytes.detach();
    secureZero(bytes.data(), static_cast<size_t>(bytes.size()));
  }
  bytes.clear();
}

void wipe(QString& text) {
  if (!text.isEmpty()) {
    text.detach();
    secureZero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  }
  text.clear();
}

void wipe(std::string& bytes) {
  secureZero(bytes);
  bytes.clear();
}

std::string secretUtf8(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  std::string out(utf8.constData(), static_cast<size_t>(utf8.size()));
  wipe(utf8);
  return out;
}

void wipeSecretFields(api::Command& cmd) {
  switch (cmd.body_case()) {
    case api::Command::kGeneratePassphrase:
      secureZero(*cmd.mutable_generate_passphrase()->mutable_user_entropy());
      break;
    case api::Command::kRegister:
      secureZero(*cmd.mutable_register_()->mutable_passphrase());
      secureZero(*cmd.mutable_register_()->mutable_unlock_password());
      break;
    case api::Command::kLogin:
      secureZero(*cmd.mutable_login()->mutable_passphrase());
      secureZero(*cmd.mutable_login()->mutable_unlock_password());
      break;
    case api::Command::kUnlock:
      secureZero(*cmd.mutable_unlock()->mutable_password());
      break;
    case api::Command::kChangeUnlockPassword:
      secureZero(*cmd.mutable_change_unlock_password()->mutable_old_password());
      secureZero(*cmd.mutable_change_unlock_password()->mutable_new_password());
      break;
    case api::Command::kRemoveDevice:
      secureZero(*cmd.mutable_remove_device()->mutable_passphrase());
      break;
    case api::Command::kSetProxy:
      if (cmd.set_proxy().has_password()) secureZero(*cmd.mutable_set_proxy()->mutable_password());
      break;
    default:
      break;
  }
}

void wipeSecretFields(api::Result& result) {
  if (result.body_case() == api::Result::kPassphrase) {
    secureZero(*result.mutable_passphrase()->mutable_passphrase());
  }
}

}  // namespace quorl::desktop
