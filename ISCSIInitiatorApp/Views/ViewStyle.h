// The application's look in one place: the colour roles, the text styles and
// the pictures that stand for the system symbol names the views use.
//
// Sizes are logical pixels (one point is one logical pixel). Symbols are drawn
// with QPainter, so the application depends on no icon theme; an unknown name
// draws an empty circle.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace view_style {

// Colour roles.
QColor primary();
QColor secondary();  // dimmed
QColor red();
QColor green();
QColor orange();
QColor yellow();
QColor accent();

enum class TextStyle { body, headline, callout, caption, title2, title3 };
// The application font in `style`; `semibold` where a view asks for it.
QFont font(TextStyle style, bool semibold = false);

// The symbol `name` in `color`, `size` logical pixels square.
QPixmap symbolPixmap(const QString &name, const QColor &color, int size);
QIcon symbolIcon(const QString &name, const QColor &color, int size = 16);
// A status mark: as symbolIcon, and on a selected row drawn on a white disc.
QIcon statusSymbolIcon(const QString &name, const QColor &color, int size = 16);

}  // namespace view_style
