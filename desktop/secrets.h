#pragma once
// Overwriting with zeros what the desktop program held of secrets and serialised buffers once used.

#include <QByteArray>
#include <QString>
#include <string>

#include "api/v1/api.pb.h"

namespace quorl::desktop {

// Each makes its storage private first (a shared buffer is not ours to overwrite), zeroes it and empties it.
void wipe(QByteArray& bytes);
void wipe(QString& text);
void wipe(std::string& bytes);

// The UTF-8 form of a secret text, without leaving an unwiped temporary behind.
std::string secretUtf8(const QString& text);

// Overwrites, in place, the fields of a command or result that carry passwords, passphrases or entropy.
void wipeSecretFields(quorl::api::v1::Command& cmd);
void wipeSecretFields(quorl::api::v1::Result& result);

}  // namespace quorl::desktop
