#pragma once
// Picture re-encoding shared by everything the program sends as a picture (images with their previews, the
// own avatar): JPEG encoding, a preview that fits a byte budget, the avatar's square, and the wiping of
// released picture bytes. GUI thread only, like the images they take.
//
//   QByteArray jpeg = makeThumbnail(image, 320, 16384);  // empty when no size fits
//   ...
//   wipeBytes(jpeg);

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

namespace quorl::desktop {

inline constexpr int kAvatarSide = 256;
inline constexpr int kMaxAvatarBytes = 65536;

// Makes the array's storage private, overwrites it with zeros and clears it.
void wipeBytes(QByteArray& bytes);

// The image as JPEG at `quality`; empty when encoding fails.
QByteArray encodeJpeg(const QImage& image, int quality);

// The image as a JPEG of at most maxBytes, fitted into maxSide x maxSide (never enlarged): qualities 80 down
// to 30, then the side shrunk to 3/4 while the side last tried was above 42. Empty when maxSide < 32 or
// nothing fits. Rejected attempts are wiped.
QByteArray makeThumbnail(const QImage& image, int maxSide, int maxBytes);

// The square chosen in a picture of `size`: (x, y) its top-left corner and (w, h) its size, as fractions of
// the picture's width and height; kept inside the picture and at least one pixel. Null for w or h <= 0.
QRect avatarSquare(QSize size, double x, double y, double w, double h);

// The avatar JPEG of that square (256 x 256, at most 64 KiB); empty when the square is null or nothing fits.
QByteArray avatarJpeg(const QImage& image, double x, double y, double w, double h);

}  // namespace quorl::desktop
