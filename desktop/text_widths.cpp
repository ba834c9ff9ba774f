#include "desktop/text_widths.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTextLayout>
#include <QTextOption>

namespace {

// One line laid out as Qt Quick's text items lay out theirs: design metrics, wrapping at word boundaries
// (never needed on a line this wide) and the natural width that the line asks for.
qreal naturalWidth(const QString& text, const QFont& font, const QList<QTextLayout::FormatRange>& formats) {
  if (text.isEmpty()) return 0;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setUseDesignMetrics(true);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setFormats(formats);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  return line.naturalTextWidth();
}

}  // namespace

void TextWidths::publish(QQmlEngine* engine) {
  engine->rootContext()->setContextProperty(QStringLiteral("textWidths"), new TextWidths(engine));
}

qreal TextWidths::lineWidth(const QString& line, const QFont& font) const { return naturalWidth(line, font, {}); }

qreal TextWidths::richLineWidth(const QVariantList& parts, const QFont& font, const QString& emojiFamily) const {
  QString text;
  QList<QTextLayout::FormatRange> formats;
  QTextCharFormat emoji;
  emoji.setFontFamilies(QStringList{emojiFamily});
  for (const QVariant& part : parts) {
    const QVariantMap p = part.toMap();
    const QString t = p.value(QStringLiteral("text")).toString();
    if (p.value(QStringLiteral("emoji")).toBool() && !emojiFamily.isEmpty()) {
      // Neighbouring emoji share one range, as they share one span of the rich text.
      if (!formats.isEmpty() && formats.back().start + formats.back().length == text.size())
        formats.back().length += static_cast<int>(t.size());
      else
        formats.push_back({static_cast<int>(text.size()), static_cast<int>(t.size()), emoji});
    }
    text += t;
  }
  return naturalWidth(text, font, formats);
}
