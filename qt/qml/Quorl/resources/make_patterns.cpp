// Draws the chat wallpaper tiles: the same sparse line drawing on transparency, once in black ink and once
// in white, 240 x 240 pixels. No figure touches the tile's edges, so repeated tiles join without seams.
// Usage: quorl_make_patterns DIR  (writes DIR/pattern_dark_ink.png and DIR/pattern_light_ink.png)

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QPainterPath drawing() {
  QPainterPath p;
  // Padlock
  p.addRoundedRect(QRectF(24, 44, 26, 20), 3, 3);
  p.moveTo(29, 44);
  p.lineTo(29, 37);
  p.arcTo(QRectF(29, 28, 16, 18), 180, -180);
  p.lineTo(45, 44);
  p.moveTo(37, 51);
  p.lineTo(37, 56);
  // Speech bubble
  p.addRoundedRect(QRectF(146, 20, 46, 30), 9, 9);
  p.moveTo(156, 50);
  p.lineTo(152, 60);
  p.lineTo(166, 50);
  // Key
  p.addEllipse(QPointF(36, 160), 8, 8);
  p.moveTo(44, 160);
  p.lineTo(72, 160);
  p.moveTo(64, 160);
  p.lineTo(64, 167);
  p.moveTo(70, 160);
  p.lineTo(70, 166);
  // Shield
  p.moveTo(176, 122);
  p.lineTo(196, 129);
  p.lineTo(196, 143);
  p.cubicTo(196, 155, 188, 164, 176, 168);
  p.cubicTo(164, 164, 156, 155, 156, 143);
  p.lineTo(156, 129);
  p.closeSubpath();
  // Map pin
  p.moveTo(118, 124);
  p.cubicTo(108, 112, 104, 106, 104, 99);
  p.arcTo(QRectF(104, 85, 28, 28), 180, -180);
  p.cubicTo(132, 106, 128, 112, 118, 124);
  p.addEllipse(QPointF(118, 99), 5, 5);
  // Curved stroke with a small chevron beside it
  p.moveTo(70, 208);
  p.cubicTo(84, 192, 100, 224, 116, 206);
  p.moveTo(124, 200);
  p.lineTo(131, 207);
  p.lineTo(124, 214);
  // Rings
  p.addEllipse(QPointF(96, 30), 4, 4);
  p.addEllipse(QPointF(212, 88), 4, 4);
  p.addEllipse(QPointF(28, 108), 4, 4);
  p.addEllipse(QPointF(198, 206), 4, 4);
  return p;
}

bool writeTile(const QString& path, const QColor& ink) {
  QImage image(240, 240, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(drawing());
  painter.end();
  return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: quorl_make_patterns DIR\n", stderr);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const bool ok = writeTile(dir + QStringLiteral("/pattern_dark_ink.png"), QColor(0, 0, 0)) &&
                  writeTile(dir + QStringLiteral("/pattern_light_ink.png"), QColor(255, 255, 255));
  return ok ? 0 : 1;
}
