// Draws the built-in sticker pack "basic": sixteen die-cut stickers, 512 x 512 RGBA on transparency, each a
// round yellow face with a white outline and the gesture or prop of its emoji, from plain shapes.
// Usage: quorl_make_stickers DIR  (writes DIR/s01.png to DIR/s16.png)

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kYellow(255, 204, 51);
const QColor kYellowDark(235, 160, 30);
const QColor kInk(74, 50, 30);
const QColor kWhite(255, 255, 255);
const QColor kRed(230, 60, 70);
const QColor kBlue(80, 170, 240);
const QColor kTeal(30, 160, 150);
const QColor kSkin(255, 190, 90);

// The face sits left of and below the canvas centre (256, 256), which leaves room at the top and
// right for props. With the margin it spans 34 to 438 across, since 236 - 176 - 26 = 34, and 74 to
// 478 down.
const QPointF kCentre(236, 276);
constexpr double kRadius = 176;
constexpr double kOutline = 26;

enum class Eyes { Dots, Smiling, Hearts, Wide, Angry, Closed, Sunglasses, Sleepy, Sad, Pondering };
enum class Mouth { Smile, Grin, Laugh, Sad, Open, Flat, Small, Frown };

// id becomes the file name. shape and paint may both be null, and draw() then shows the bare face.
// A prop that reaches past the face must appear in both with matching geometry, or it gets no
// white margin.
struct Sticker {
  const char* id;
  Eyes eyes;
  Mouth mouth;
  // Props drawn around the face: first into the silhouette (for the white outline), then in colour.
  std::function<void(QPainterPath& silhouette)> shape;
  std::function<void(QPainter& p)> paint;
};

QPointF at(double dx, double dy) { return kCentre + QPointF(dx, dy); }

// Painter state lasts between calls, so this and fill() each set both pen and brush. If only the
// pen changed here, an open curve drawn after a fill would be filled too.
void stroke(QPainter& p, const QColor& colour, double width) {
  p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
}

void fill(QPainter& p, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
}

// Runs from the bottom tip up the left lobe to the notch, then down the right lobe as its mirror
// image. For s = 30 the tip lies 27 below c and the notch 13.5 above.
QPainterPath heart(QPointF c, double s) {
  QPainterPath h;
  h.moveTo(c + QPointF(0, s * 0.9));
  h.cubicTo(c + QPointF(-s * 1.4, -s * 0.1), c + QPointF(-s * 0.7, -s * 1.2), c + QPointF(0, -s * 0.45));
  h.cubicTo(c + QPointF(s * 0.7, -s * 1.2), c + QPointF(s * 1.4, -s * 0.1), c + QPointF(0, s * 0.9));
  return h;
}

void drawEyes(QPainter& p, Eyes eyes) {
  const QPointF left = at(-62, -40), right = at(62, -40);
  switch (eyes) {
    case Eyes::Dots:
      fill(p, kInk);
      p.drawEllipse(left, 17, 24);
      p.drawEllipse(right, 17, 24);
      break;
    case Eyes::Smiling:
    case Eyes::Closed:
      stroke(p, kInk, 13);
      for (QPointF e : {left, right}) {
        QPainterPath arc;
        // dir turns the arc over: Smiling has its ends 8 below the eye point and bulges up, Closed
        // is the reverse. A quadratic curve goes only half way to its control point, so the
        // Smiling arc peaks at y = (8 - 22) / 2 = -7, not -22.
        const double dir = eyes == Eyes::Smiling ? 1 : -1;
        arc.moveTo(e + QPointF(-24, 8 * dir));
        arc.quadTo(e + QPointF(0, -22 * dir), e + QPointF(24, 8 * dir));
        p.drawPath(arc);
      }
      break;
    case Eyes::Hearts:
      fill(p, kRed);
      p.drawPath(heart(left, 30));
      p.drawPath(heart(right, 30));
      break;
    case Eyes::Wide:
      fill(p, kWhite);
      p.drawEllipse(left, 30, 36);
      p.drawEllipse(right, 30, 36);
      fill(p, kInk);
      p.drawEllipse(left, 13, 15);
      p.drawEllipse(right, 13, 15);
      break;
    case Eyes::Angry:
      fill(p, kInk);
      p.drawEllipse(left + QPointF(0, 10), 15, 18);
      p.drawEllipse(right + QPointF(0, 10), 15, 18);
      stroke(p, kInk, 14);
      p.drawLine(left + QPointF(-34, -34), left + QPointF(26, -8));
      p.drawLine(right + QPointF(34, -34), right + QPointF(-26, -8));
      break;
    case Eyes::Sunglasses: {
      fill(p, QColor(30, 30, 40));
      // The two offsets differ so that the lenses mirror each other about the face: -112 to -20 on
      // the left, 20 to 112 on the right. The bridge drawn below runs from -22 to 22, reaching 2
      // into each lens.
      p.drawRoundedRect(QRectF(left + QPointF(-50, -32), QSizeF(92, 62)), 24, 24);
      p.drawRoundedRect(QRectF(right + QPointF(-42, -32), QSizeF(92, 62)), 24, 24);
      stroke(p, QColor(30, 30, 40), 12);
      p.drawLine(left + QPointF(40, -18), right + QPointF(-40, -18));
      stroke(p, QColor(255, 255, 255, 140), 8);
      p.drawLine(left + QPointF(-30, -14), left + QPointF(-12, -22));
      p.drawLine(right + QPointF(-22, -14), right + QPointF(-4, -22));
      break;
    }
    case Eyes::Sleepy:
      stroke(p, kInk, 12);
      for (QPointF e : {left, right}) {
        QPainterPath lid;
        lid.moveTo(e + QPointF(-24, 0));
        lid.quadTo(e + QPointF(0, 16), e + QPointF(24, 0));
        p.drawPath(lid);
      }
      break;
    case Eyes::Sad:
      fill(p, kInk);
      p.drawEllipse(left, 15, 20);
      p.drawEllipse(right, 15, 20);
      stroke(p, kInk, 11);
      p.drawLine(left + QPointF(-28, -26), left + QPointF(18, -42));
      p.drawLine(right + QPointF(28, -26), right + QPointF(-18, -42));
      break;
    case Eyes::Pondering:
      fill(p, kInk);
      p.drawEllipse(left, 15, 21);
      p.drawEllipse(right + QPointF(0, -6), 15, 21);
      stroke(p, kInk, 11);
      p.drawLine(right + QPointF(-24, -48), right + QPointF(24, -58));
      break;
  }
}

void drawMouth(QPainter& p, Mouth mouth) {
  switch (mouth) {
    case Mouth::Smile: {
      stroke(p, kInk, 14);
      QPainterPath m;
      m.moveTo(at(-70, 50));
      m.quadTo(at(0, 120), at(70, 50));
      p.drawPath(m);
      break;
    }
    case Mouth::Grin:
    case Mouth::Laugh: {
      QPainterPath m;
      // w is half the mouth's width; the teeth and tongue are derived from it and are painted
      // after the dark shape so they lie on top. For a Grin the teeth are 2 * 80 - 16 = 144 wide,
      // 8 in from each corner.
      const double w = mouth == Mouth::Laugh ? 95 : 80;
      m.moveTo(at(-w, 36));
      m.lineTo(at(w, 36));
      m.quadTo(at(w * 0.9, 140), at(0, 140));
      m.quadTo(at(-w * 0.9, 140), at(-w, 36));
      fill(p, kInk);
      p.drawPath(m);
      fill(p, kWhite);
      p.drawRect(QRectF(at(-w + 8, 36), QSizeF(2 * w - 16, 22)));
      fill(p, QColor(240, 110, 110));
      p.drawEllipse(at(0, 116), w * 0.45, 18);
      break;
    }
    case Mouth::Sad:
    case Mouth::Frown: {
      stroke(p, kInk, 14);
      QPainterPath m;
      m.moveTo(at(-56, 100));
      // A smaller y pulls the middle higher and bends the mouth more: its midpoint is at 75 for
      // Sad and 80 for Frown, with both ends at 100.
      m.quadTo(at(0, mouth == Mouth::Sad ? 50 : 60), at(56, 100));
      p.drawPath(m);
      break;
    }
    case Mouth::Open:
      fill(p, kInk);
      p.drawEllipse(at(0, 82), 34, 44);
      break;
    case Mouth::Flat:
      stroke(p, kInk, 14);
      p.drawLine(at(-46, 82), at(40, 72));
      break;
    case Mouth::Small: {
      stroke(p, kInk, 12);
      QPainterPath m;
      m.moveTo(at(-34, 70));
      m.quadTo(at(0, 96), at(34, 70));
      p.drawPath(m);
      break;
    }
  }
}

// A rounded hand: a palm with fingers, rotated about its centre.
QPainterPath hand(QPointF c, double angle, int fingers) {
  // Built around the origin so that the rotation below turns it about its own centre. Fingers are
  // 20 wide at steps of 22, leaving gaps of 2, and reach 16 into the palm.
  QPainterPath h;
  h.addRoundedRect(QRectF(-42, -30, 84, 78), 26, 26);
  for (int i = 0; i < fingers; ++i) h.addRoundedRect(QRectF(-42 + i * 22, -74, 20, 60), 10, 10);
  h.addRoundedRect(QRectF(30, -6, 44, 24), 12, 12);
  QTransform t;
  // QTransform applies the later call to a point first, so the hand is rotated and then moved to
  // c. Swapped, it would swing about the canvas corner.
  t.translate(c.x(), c.y());
  t.rotate(angle);
  return t.map(h.simplified());
}

void paintHand(QPainter& p, const QPainterPath& h) {
  fill(p, kSkin);
  p.drawPath(h);
  stroke(p, kYellowDark, 6);
  p.drawPath(h);
}

// A thumbs-up: a fist seen from the side, fingers stacked to the right, the thumb standing up on the left,
// and a cuff below the fist.
QPainterPath thumbsUp(QPointF c) {
  QPainterPath h;
  h.addRoundedRect(QRectF(c + QPointF(-34, -14), QSizeF(78, 84)), 18, 18);
  // Four fingers of 21 fill the fist's height of 84 exactly. paintThumbsUp() uses the same steps
  // for its creases, so change both together.
  for (int i = 0; i < 4; ++i) h.addRoundedRect(QRectF(c + QPointF(20, -14 + i * 21), QSizeF(42, 21)), 10, 10);
  h.addRoundedRect(QRectF(c + QPointF(-34, -76), QSizeF(32, 80)), 16, 16);
  return h.simplified();
}

void paintThumbsUp(QPainter& p, QPointF c) {
  fill(p, kBlue);
  p.drawRoundedRect(QRectF(c + QPointF(-44, 62), QSizeF(96, 28)), 8, 8);
  paintHand(p, thumbsUp(c));
  stroke(p, kYellowDark, 5);
  for (int i = 1; i < 4; ++i) p.drawLine(c + QPointF(26, -14 + i * 21), c + QPointF(58, -14 + i * 21));
  p.drawLine(c + QPointF(-2, -4), c + QPointF(20, -4));
}

// An OK sign: thumb and index finger closed into a ring on the left, three fingers standing on the right.
QPainterPath okSign(QPointF c) {
  QPainterPath h;
  h.addRoundedRect(QRectF(c + QPointF(-30, -10), QSizeF(76, 76)), 22, 22);
  for (int i = 0; i < 3; ++i)
    h.addRoundedRect(QRectF(c + QPointF(-2 + i * 17, -72 - (i == 1 ? 6 : 0)), QSizeF(17, 76)), 8, 8);
  QPainterPath ring;
  ring.addEllipse(c + QPointF(-40, -30), 30, 30);
  QPainterPath hole;
  hole.addEllipse(c + QPointF(-40, -30), 14, 14);
  // The hole is cut last, from hand and ring together, leaving a ring 30 - 14 = 16 thick.
  return h.united(ring).subtracted(hole);
}

QPainterPath padlock(QPointF c) {
  QPainterPath l;
  l.addRoundedRect(QRectF(c + QPointF(-52, -18), QSizeF(104, 84)), 14, 14);
  return l;
}

// The tip is 1.6 s above c and the round end s below. The curves get only half way to their side
// control points, so the drop is about s wide, not 2 s.
QPainterPath tear(QPointF c, double s) {
  QPainterPath t;
  t.moveTo(c + QPointF(0, -s * 1.6));
  t.quadTo(c + QPointF(s, 0), c + QPointF(0, s));
  t.quadTo(c + QPointF(-s, 0), c + QPointF(0, -s * 1.6));
  return t;
}

QPainterPath letter(const QString& text, QPointF where, double size) {
  // Uses the application's default font, so a QGuiApplication must exist and the letter shapes
  // depend on the machine's fonts. where is the left end of the baseline, so the letter stands
  // above it.
  QFont font;
  font.setPixelSize(int(size));
  font.setBold(true);
  QPainterPath z;
  z.addText(where, font, text);
  return z;
}

QList<Sticker> stickers() {
  // The lambdas below run after this function has returned, so they must copy these paths and
  // points with [=]; capturing by reference would leave them dangling.
  const QPainterPath wave = hand(QPointF(410, 120), 20, 4);
  const QPointF thumbAt(400, 386);
  QPainterPath thumb = thumbsUp(thumbAt);
  // Adds the cuff to the silhouette path. The rectangle has to match the one in paintThumbsUp(),
  // which paints the cuff itself.
  thumb.addRoundedRect(QRectF(thumbAt + QPointF(-44, 62), QSizeF(96, 28)), 8, 8);
  const QPainterPath okHand = okSign(QPointF(410, 410));
  const QPainterPath bigHeart = heart(QPointF(408, 408), 56);
  const QPainterPath lock = padlock(QPointF(404, 400));
  const QPainterPath zz =
      letter(QStringLiteral("Z"), QPointF(360, 120), 110).united(letter(QStringLiteral("z"), QPointF(440, 60), 70));
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(318, 24, 176, 110), 40, 40);
  QPainterPath hat;
  hat.moveTo(at(-30, -150));
  hat.lineTo(at(40, -300 + 40));
  hat.lineTo(at(90, -120));
  hat.closeSubpath();
  QPainterPath prayer;
  prayer.addRoundedRect(QRectF(196, 378, 40, 96), 20, 20);
  prayer.addRoundedRect(QRectF(240, 378, 40, 96), 20, 20);

  return {
      {"s01", Eyes::Dots, Mouth::Smile, [=](QPainterPath& s) { s.addPath(wave); },
       [=](QPainter& p) {
         paintHand(p, wave);
         stroke(p, kInk, 9);
         for (int i = 0; i < 3; ++i) p.drawLine(QPointF(470 - i * 10, 20 + i * 28), QPointF(494 - i * 6, 12 + i * 30));
       }},
      {"s02", Eyes::Smiling, Mouth::Grin, nullptr, nullptr},
      {"s03", Eyes::Closed, Mouth::Laugh,
       [=](QPainterPath& s) {
         s.addPath(tear(at(-140, 0), 30));
         s.addPath(tear(at(140, 0), 30));
       },
       [=](QPainter& p) {
         fill(p, kBlue);
         p.drawPath(tear(at(-140, 0), 30));
         p.drawPath(tear(at(140, 0), 30));
       }},
      {"s04", Eyes::Hearts, Mouth::Smile, nullptr, nullptr},
      {"s05", Eyes::Dots, Mouth::Smile, [=](QPainterPath& s) { s.addPath(thumb); },
       [=](QPainter& p) { paintThumbsUp(p, thumbAt); }},
      {"s06", Eyes::Smiling, Mouth::Smile, [=](QPainterPath& s) { s.addPath(hat); },
       [=](QPainter& p) {
         fill(p, QColor(140, 90, 230));
         p.drawPath(hat);
         fill(p, kRed);
         p.drawEllipse(at(40, -262), 20, 20);
         const QColor colours[] = {kRed, kBlue, kTeal, QColor(140, 90, 230)};
         // Ten squares at steps of 0.63 radians go once round, as 2 pi / 10 is about 0.628. They
         // circle the canvas centre at radius 236, reaching at most 256 + 236 + 8 = 500. They
         // aren't in the silhouette and so get no white margin.
         for (int i = 0; i < 10; ++i) {
           fill(p, colours[i % 4]);
           const double a = i * 0.63;
           p.drawRect(QRectF(256 + 236 * std::cos(a) - 8, 256 + 236 * std::sin(a) - 8, 16, 16));
         }
       }},
      {"s07", Eyes::Sad, Mouth::Sad, [=](QPainterPath&) {},
       [=](QPainter& p) {
         // Both tears lie on the face, which is already in the silhouette, so shape adds nothing.
         fill(p, kBlue);
         p.drawPath(tear(at(-64, 30), 22));
         p.drawPath(tear(at(-64, 90), 18));
       }},
      {"s08", Eyes::Angry, Mouth::Frown, nullptr, nullptr},
      {"s09", Eyes::Wide, Mouth::Open, nullptr, nullptr},
      {"s10", Eyes::Sleepy, Mouth::Small, [=](QPainterPath& s) { s.addPath(zz); },
       [=](QPainter& p) {
         fill(p, kBlue);
         p.drawPath(zz);
       }},
      {"s11", Eyes::Pondering, Mouth::Flat, [=](QPainterPath& s) { s.addPath(bubble); },
       [=](QPainter& p) {
         fill(p, kWhite);
         p.drawPath(bubble);
         stroke(p, QColor(200, 200, 210), 6);
         p.drawPath(bubble);
         fill(p, kInk);
         for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(366 + i * 40, 79), 13, 13);
       }},
      {"s12", Eyes::Closed, Mouth::Smile, [=](QPainterPath& s) { s.addPath(bigHeart); },
       [=](QPainter& p) {
         fill(p, kRed);
         p.drawPath(bigHeart);
       }},
      {"s13", Eyes::Closed, Mouth::Small, [=](QPainterPath& s) { s.addPath(prayer); },
       [=](QPainter& p) {
         fill(p, kSkin);
         p.drawPath(prayer);
         stroke(p, kYellowDark, 6);
         p.drawPath(prayer);
       }},
      {"s14", Eyes::Sunglasses, Mouth::Smile, nullptr, nullptr},
      {"s15", Eyes::Dots, Mouth::Smile, [=](QPainterPath& s) { s.addPath(okHand); },
       [=](QPainter& p) {
         paintHand(p, okHand);
         stroke(p, kYellowDark, 5);
         for (int i = 1; i < 3; ++i) p.drawLine(QPointF(408 + i * 17, 345), QPointF(408 + i * 17, 398));
       }},
      {"s16", Eyes::Dots, Mouth::Smile,
       [=](QPainterPath& s) {
         s.addPath(lock);
         // The ellipse stands in for the open shackle, so its opening gets a white backing as
         // well.
         s.addEllipse(QPointF(404, 372), 40, 46);
       },
       [=](QPainter& p) {
         stroke(p, QColor(150, 160, 170), 16);
         QPainterPath shackle;
         shackle.moveTo(QPointF(372, 382));
         shackle.lineTo(QPointF(372, 360));
         // Starts at the left, where the line ended, and sweeps clockwise over the top to (436,
         // 360). The body is painted afterwards and covers the round ends of the legs.
         shackle.arcTo(QRectF(372, 328, 64, 64), 180, -180);
         shackle.lineTo(QPointF(436, 382));
         p.drawPath(shackle);
         fill(p, kTeal);
         p.drawPath(lock);
         fill(p, QColor(10, 90, 84));
         p.drawEllipse(QPointF(404, 420), 11, 11);
         p.drawRect(QRectF(399, 420, 10, 26));
       }},
  };
}

// Layers go from back to front: shadow, white margin, face, cheeks, eyes, mouth, then the props,
// which may therefore cover the face.
QImage draw(const Sticker& s) {
  QImage image(512, 512, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);

  QPainterPath silhouette;
  silhouette.addEllipse(kCentre, kRadius, kRadius);
  if (s.shape) s.shape(silhouette);
  silhouette = silhouette.simplified();
  // The die-cut: a soft shadow, then the white margin around everything.
  p.setPen(QPen(QColor(0, 0, 0, 40), kOutline * 2 + 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(0, 0, 0, 40));
  // The shadow's pen reaches 29 past the silhouette against 26 for the margin, so after the shift
  // of 5 it shows 3 at the sides and 8 at the bottom.
  p.drawPath(silhouette.translated(0, 5));
  // A pen is centred on its path, so twice kOutline is needed for 26 pixels outside.
  p.setPen(QPen(kWhite, kOutline * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kWhite);
  p.drawPath(silhouette);

  QRadialGradient face(kCentre + QPointF(-50, -60), kRadius * 1.3);
  face.setColorAt(0, QColor(255, 224, 102));
  face.setColorAt(1, kYellow);
  p.setPen(QPen(kYellowDark, 6));
  p.setBrush(face);
  p.drawEllipse(kCentre, kRadius, kRadius);
  fill(p, QColor(255, 140, 120, 90));
  p.drawEllipse(at(-108, 40), 28, 18);
  p.drawEllipse(at(108, 40), 28, 18);
  drawEyes(p, s.eyes);
  drawMouth(p, s.mouth);
  if (s.paint) s.paint(p);
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt takes its own options out of argc and argv here, so the count is tested afterwards.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: quorl_make_stickers DIR\n", stderr);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  // Stops at the first file that can't be written: the stickers saved before it stay on disk and
  // the exit status is 1, against 2 for wrong usage.
  for (const Sticker& s : stickers()) {
    QImageWriter writer(dir + QStringLiteral("/%1.png").arg(QLatin1String(s.id)), "png");
    if (!writer.write(draw(s))) {
      std::fprintf(stderr, "cannot write %s: %s\n", s.id, qPrintable(writer.errorString()));
      return 1;
    }
  }
  return 0;
}
