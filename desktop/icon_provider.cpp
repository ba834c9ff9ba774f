#include "desktop/icon_provider.h"

#include <QColor>
#include <QMutexLocker>
#include <QPainter>
#include <QPen>
#include <QStringList>
#include <QUrl>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

// Reads numbers and flags out of path data, skipping blanks and commas between them.
class PathReader {
 public:
  explicit PathReader(QStringView text) : text_(text) {}

  bool atEnd() {
    skipSeparators();
    return pos_ >= text_.size();
  }

  // The next character when it is a command letter (it is then consumed).
  std::optional<QChar> command() {
    skipSeparators();
    if (pos_ >= text_.size() || !text_[pos_].isLetter()) return std::nullopt;
    return text_[pos_++];
  }

  bool nextIsNumber() {
    skipSeparators();
    if (pos_ >= text_.size()) return false;
    const QChar c = text_[pos_];
    return c.isDigit() || c == u'-' || c == u'+' || c == u'.';
  }

  // A number as SVG writes it: sign, digits, fraction, exponent; "1.5.5" is 1.5 then .5, "1-2" is 1 then -2.
  std::optional<double> number() {
    skipSeparators();
    const qsizetype start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == u'-' || text_[pos_] == u'+')) ++pos_;
    const qsizetype digitsFrom = pos_;
    while (pos_ < text_.size() && text_[pos_].isDigit()) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == u'.') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_].isDigit()) ++pos_;
    }
    if (pos_ == digitsFrom || (pos_ == digitsFrom + 1 && text_[digitsFrom] == u'.')) {
      pos_ = start;
      return std::nullopt;
    }
    if (pos_ < text_.size() && (text_[pos_] == u'e' || text_[pos_] == u'E')) {
      qsizetype exp = pos_ + 1;
      if (exp < text_.size() && (text_[exp] == u'-' || text_[exp] == u'+')) ++exp;
      if (exp < text_.size() && text_[exp].isDigit()) {
        pos_ = exp;
        while (pos_ < text_.size() && text_[pos_].isDigit()) ++pos_;
      }
    }
    bool ok = false;
    const double value = text_.mid(start, pos_ - start).toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  // An arc flag: one character, 0 or 1 (arcs often write "0 1" as "01").
  std::optional<bool> flag() {
    skipSeparators();
    if (pos_ < text_.size() && (text_[pos_] == u'0' || text_[pos_] == u'1')) return text_[pos_++] == u'1';
    return std::nullopt;
  }

 private:
  void skipSeparators() {
    while (pos_ < text_.size() && (text_[pos_].isSpace() || text_[pos_] == u',')) ++pos_;
  }

  QStringView text_;
  qsizetype pos_ = 0;
};

// An elliptical arc from `from` to `to` in SVG's endpoint form, as cubic curves of at most a quarter turn each
// (the centre form and its angles as SVG path arcs define them).
void arcTo(QPainterPath& path, QPointF from, double rx, double ry, double rotationDeg, bool large, bool sweep,
           QPointF to) {
  if (from == to) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    path.lineTo(to);
    return;
  }
  const double phi = rotationDeg * std::numbers::pi / 180;
  const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
  const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
  const double x1 = cosPhi * dx + sinPhi * dy, y1 = -sinPhi * dx + cosPhi * dy;
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  const double coef = (large != sweep ? 1 : -1) * std::sqrt(std::max(0.0, num / den));
  const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
  const double cx = cosPhi * cx1 - sinPhi * cy1 + (from.x() + to.x()) / 2;
  const double cy = sinPhi * cx1 + cosPhi * cy1 + (from.y() + to.y()) / 2;
  const double theta1 = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
  double delta = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx) - theta1;
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;

  // A point of the unit circle at angle t, mapped onto the ellipse; `tangent` maps the derivative instead.
  auto onEllipse = [&](double u, double v, bool tangent) {
    const double x = rx * u, y = ry * v;
    return QPointF(cosPhi * x - sinPhi * y + (tangent ? 0 : cx), sinPhi * x + cosPhi * y + (tangent ? 0 : cy));
  };
  const int segments = std::max(1, int(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9)));
  const double step = delta / segments;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  double t = theta1;
  for (int i = 0; i < segments; ++i) {
    const double t2 = t + step;
    const QPointF p1 = onEllipse(std::cos(t), std::sin(t), false);
    const QPointF p2 = i + 1 == segments ? to : onEllipse(std::cos(t2), std::sin(t2), false);
    const QPointF c1 = p1 + k * onEllipse(-std::sin(t), std::cos(t), true);
    const QPointF c2 = onEllipse(std::cos(t2), std::sin(t2), false) - k * onEllipse(-std::sin(t2), std::cos(t2), true);
    path.cubicTo(c1, c2, p2);
    t = t2;
  }
}

}  // namespace

QPainterPath parseSvgPath(QStringView data) {
  QPainterPath path;
  PathReader in(data);
  QPointF current, subpathStart, lastControl;
  QChar previous;  // the command of the previous segment, for the smooth curves' reflected control point
  QChar command;
  while (!in.atEnd()) {
    if (std::optional<QChar> next = in.command()) {
      command = *next;
    } else if (command.isNull() || !in.nextIsNumber()) {
      break;  // numbers before any command, or a character that is neither
    } else if (command == u'M') {
      command = u'L';  // further pairs after a move are lines
    } else if (command == u'm') {
      command = u'l';
    }
    const bool relative = command.isLower();
    const QPointF origin = relative ? current : QPointF();
    auto point = [&in, origin]() -> std::optional<QPointF> {
      const std::optional<double> x = in.number();
      const std::optional<double> y = x ? in.number() : std::nullopt;
      if (!y) return std::nullopt;
      return origin + QPointF(*x, *y);
    };
    const QChar kind = command.toUpper();
    bool ok = true;
    if (kind == u'Z') {
      path.closeSubpath();
      current = subpathStart;
      previous = kind;
      command = QChar();  // a number after Z starts nothing
      continue;
    }
    if (kind == u'M') {
      const std::optional<QPointF> p = point();
      if ((ok = p.has_value())) {
        path.moveTo(*p);
        current = subpathStart = *p;
      }
    } else if (kind == u'L') {
      const std::optional<QPointF> p = point();
      if ((ok = p.has_value())) path.lineTo(current = *p);
    } else if (kind == u'H' || kind == u'V') {
      const std::optional<double> v = in.number();
      if ((ok = v.has_value())) {
        if (kind == u'H') current.setX(relative ? current.x() + *v : *v);
        else current.setY(relative ? current.y() + *v : *v);
        path.lineTo(current);
      }
    } else if (kind == u'C' || kind == u'S') {
      const bool reflect = previous == u'C' || previous == u'S';
      std::optional<QPointF> c1 = kind == u'S' ? std::optional(reflect ? 2 * current - lastControl : current) : point();
      std::optional<QPointF> c2 = c1 ? point() : std::nullopt;
      std::optional<QPointF> p = c2 ? point() : std::nullopt;
      if ((ok = p.has_value())) {
        path.cubicTo(*c1, *c2, *p);
        lastControl = *c2;
        current = *p;
      }
    } else if (kind == u'Q' || kind == u'T') {
      const bool reflect = previous == u'Q' || previous == u'T';
      std::optional<QPointF> c = kind == u'T' ? std::optional(reflect ? 2 * current - lastControl : current) : point();
      std::optional<QPointF> p = c ? point() : std::nullopt;
      if ((ok = p.has_value())) {
        path.quadTo(*c, *p);
        lastControl = *c;
        current = *p;
      }
    } else if (kind == u'A') {
      const std::optional<double> rx = in.number();
      const std::optional<double> ry = rx ? in.number() : std::nullopt;
      const std::optional<double> rotation = ry ? in.number() : std::nullopt;
      const std::optional<bool> large = rotation ? in.flag() : std::nullopt;
      const std::optional<bool> sweep = large ? in.flag() : std::nullopt;
      const std::optional<QPointF> p = sweep ? point() : std::nullopt;
      if ((ok = p.has_value())) {
        arcTo(path, current, *rx, *ry, *rotation, *large, *sweep, *p);
        current = *p;
      }
    } else {
      ok = false;
    }
    if (!ok) break;
    previous = kind;
  }
  return path;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  Q_UNUSED(requestedSize);
  {
    QMutexLocker lock(&mutex_);
    if (const QImage* kept = drawn_.object(id)) {
      if (size) *size = kept->size();
      return *kept;
    }
  }
  const QStringList parts = id.split(QLatin1Char('/'));
  if (parts.size() != 5) return {};
  auto part = [&parts](int i) { return QUrl::fromPercentEncoding(parts[i].toUtf8()); };
  bool pixelsOk = false, widthOk = false;
  const int pixels = part(0).toInt(&pixelsOk);
  const QColor color(QLatin1Char('#') + part(1));
  const double strokeWidth = part(2).toDouble(&widthOk);
  const QString mode = part(3);
  const bool filled = mode == QLatin1String("fill");
  if (!pixelsOk || pixels < 1 || pixels > kMaxPixels || !color.isValid() || !widthOk || !std::isfinite(strokeWidth) ||
      strokeWidth < 0 || (!filled && mode != QLatin1String("stroke")))
    return {};

  QPainterPath path = parseSvgPath(part(4));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels / 24.0, pixels / 24.0);
    if (filled) {
      path.setFillRule(Qt::OddEvenFill);
      painter.fillPath(path, color);
    } else if (strokeWidth > 0) {
      painter.strokePath(path, QPen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
  }
  if (size) *size = image.size();
  QMutexLocker lock(&mutex_);
  drawn_.insert(id, new QImage(image));
  return image;
}
