/*
 * Measures UTF-8 text by converting it to QString, and shortens text that is too wide by dropping
 * characters from the end until the rest fits together with the dots.
 */
#include "ui/text_metrics.h"

#include <QFont>
#include <QFontMetrics>
#include <QString>

namespace ui {

int TextWidth(const std::string& Text, const QFont& Font) {
  return QFontMetrics(Font).horizontalAdvance(QString::fromStdString(Text));
}

std::string EndEllipsis(const std::string& Text, const QFont& Font, int Width) {
  const QFontMetrics metrics(Font);
  const QString text = QString::fromStdString(Text);
  // Measured without the dots, so text exactly Width pixels wide stays whole.
  if (metrics.horizontalAdvance(text) <= Width) return Text;
  const QString dots = QStringLiteral("...");
  // Cut whole characters (not halves of a surrogate pair) until it fits.
  int keep = static_cast<int>(text.size());
  while (keep > 0) {
    --keep;
    // With a pair at indexes 3 and 4, keep goes from 5 to 4 and then to 3, dropping both halves.
    if (keep > 0 && text.at(keep).isLowSurrogate()) --keep;
    if (metrics.horizontalAdvance(text.left(keep) + dots) <= Width) break;
  }
  // If keep reached 0, this is the dots alone, which may be wider than Width.
  return (text.left(keep) + dots).toStdString();
}

}  // namespace ui
