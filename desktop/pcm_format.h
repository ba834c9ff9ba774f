#pragma once
// The one format of everything the program records or plays, voice notes and call audio alike: 48 kHz, one
// channel, signed 16-bit samples, as the core's voice codec and call media take them.

#include <QAudioFormat>

namespace quorl::desktop {

inline QAudioFormat pcmFormat() {
  QAudioFormat format;
  format.setSampleRate(48000);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  return format;
}

}  // namespace quorl::desktop
