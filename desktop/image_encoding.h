#pragma once
// Picture re-encoding shared by everything the program sends as a picture (images with their previews, the
// own avatar): JPEG encoding, a preview that fits a byte budget, the avatar's square, and the wiping of
// released picture bytes. GUI thread only, like the images they take.
//
//   QByteArray jpeg = makeThumbnail(image, 320, 16384);  // empty when no size fits
//   ...
//   wipe(jpeg);  // secrets.h

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <optional>
#include <QRect>
#include <QSize>

namespace quorl::desktop {

inline constexpr int kAvatarSide = 256;
inline constexpr int kMaxAvatarBytes = 65536;
// The largest file (and re-encoded image) that can be sent.
inline constexpr qint64 kMaxSendBytes = 20971520;
inline constexpr int kMaxImageSide = 2560;
inline constexpr int kImageQuality = 85;
inline constexpr int kPreviewSide = 320;
inline constexpr int kMaxPreviewBytes = 16384;

// The image without transparency, as 24-bit RGB: what is see-through is painted over white, as a person sees
// it on a page (a plain conversion would keep the colour hidden under zero alpha, mostly black).
QImage opaqueRgb(const QImage& image);

// The image as JPEG at `quality` (flattened over white first when it has transparency), its pixels and nothing
// else: no text entry, colour profile (the colours are carried over into sRGB) or resolution of the picture it
// came from. Every picture the program sends is encoded here. Empty when encoding fails.
QByteArray encodeJpeg(const QImage& image, int quality);

// The picture in `bytes` decoded already fitted into maxSide x maxSide (never enlarged), so that a large photo
// is never held at full size when only a smaller picture is wanted; the format is found from the content and
// the orientation tag is applied. Null when the bytes do not decode.
QImage readFitted(const QByteArray& bytes, int maxSide);
// The same for a reader that its caller has set up (its source, whether the orientation tag applies); fitting a
// square is the same before and after a quarter turn.
QImage readFitted(QImageReader& reader, int maxSide);

// A photo as it is sent: upright, at most 2560 pixels a side, JPEG at quality 85, with a preview of at most
// 320 x 320 pixels and 16 KiB (empty when none fits). None when the bytes are not a picture.
struct SentImage {
  QByteArray jpeg;
  QByteArray preview;
  QSize size;
};
std::optional<SentImage> prepareImage(const QByteArray& bytes);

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
