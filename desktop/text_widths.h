#pragma once
// How wide a text item lays out one line of text, for screens that size a box to its text before the item in
// it has laid itself out. A line is measured as the screens' text items lay it out: with Qt's text layout at
// fractional (design) advances, the ink of its last glyph that stands past its advance included. The font's
// advance widths alone (FontMetrics) leave that ink out, so a box made as wide as them wraps the word that
// ends its text ("if" over two lines). Each call lays the line out once: a few microseconds, about what an
// advance-width measure costs.
//
// Published to the screens as the context property `textWidths`; every call is made on the main thread. For
// example, the message text "if" in a 15 px DejaVu Sans:
//   textWidths.lineWidth("if", label.font)   // 10.42, where the advances give 9.42
//   textWidths.richLineWidth(Theme.graphemes("ok 👍"), label.font, Theme.emojiFamily)

#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantList>

class QQmlEngine;

class TextWidths : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Sets `textWidths` on the engine's root context, owned by the engine.
  static void publish(QQmlEngine* engine);

  // The natural width of `line` (no line breaks) in `font`, as a plain text item of that font lays it out.
  Q_INVOKABLE qreal lineWidth(const QString& line, const QFont& font) const;
  // The same for a line given as its whole characters ({ text, emoji }, as the screens' Theme splits it), those
  // marked emoji set in `emojiFamily` and the rest in `font`: as a rich text item lays out such a line.
  Q_INVOKABLE qreal richLineWidth(const QVariantList& parts, const QFont& font, const QString& emojiFamily) const;
};
