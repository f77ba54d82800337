/*
 * Supplies the application's colour roles, text styles and drawn symbols. Colours come from the
 * application palette or from fixed RGB values, and fonts scale the application font by text
 * style. Each symbol name is painted with QPainter on a 24 by 24 canvas, which symbolPixmap scales
 * to the requested size at the device pixel ratio. symbolIcon collects normal and dimmed disabled
 * pixmaps at one and two times the size; statusSymbolIcon adds selected-state pixmaps on a white
 * disc. Disc symbols erase their glyph with DestinationOut, so each pixmap starts transparent and
 * the cut-outs show whatever lies beneath.
 */
#include "ViewStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QtMath>

#include <functional>

namespace view_style {

QColor primary() {
    return QApplication::palette().color(QPalette::WindowText);
}
// The text colour at 55% opacity, so the dimmed role follows the palette in light and dark themes
// alike.
QColor secondary() {
    QColor c = primary();
    c.setAlphaF(0.55f);
    return c;
}
// The status colours are fixed RGB values and ignore the palette, so a red or green mark looks the
// same in every theme.
QColor red() {
    return QColor(0xE0, 0x3A, 0x31);
}
QColor green() {
    return QColor(0x2E, 0xA0, 0x43);
}
QColor orange() {
    return QColor(0xF0, 0x8A, 0x00);
}
QColor yellow() {
    return QColor(0xF2, 0xB7, 0x05);
}
// The palette's selection colour, which follows the platform's highlight.
QColor accent() {
    return QApplication::palette().color(QPalette::Highlight);
}

QFont font(TextStyle style, bool semibold) {
    QFont f = QApplication::font();
    // A font sized in pixels reports a negative point size, so 10 points is used as the base;
    // scales then still give a positive size. With a 10-point font, caption gives 10 × 0.85 = 8.5
    // points and title2 gives 15.5.
    qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    qreal scale = 1.0;
    switch (style) {
        case TextStyle::body:
            break;
        // Headline keeps the body size and only changes weight.
        case TextStyle::headline:
            f.setWeight(QFont::Bold);
            break;
        case TextStyle::callout:
            scale = 0.95;
            break;
        case TextStyle::caption:
            scale = 0.85;
            break;
        case TextStyle::title2:
            scale = 1.55;
            break;
        case TextStyle::title3:
            scale = 1.3;
            break;
    }
    f.setPointSizeF(base * scale);
    // Applied after the switch, so a semibold headline ends up DemiBold rather than Bold.
    if (semibold) {
        f.setWeight(QFont::DemiBold);
    }
    return f;
}

namespace {

// Everything is drawn on a 24 x 24 canvas, scaled to the pixmap.
void circleWith(QPainter &p, const QColor &c, const std::function<void(QPainter &)> &glyph) {
    // The disc has a diameter of 22, inset 1 on the 24 canvas, so antialiased edges stay inside
    // the pixmap.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(1, 1, 22, 22));
    // The glyph is cut out of the disc.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    glyph(p);
    // Restored so that later drawing with the same painter paints again; left in DestinationOut,
    // every later shape would erase instead.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Round caps and joins keep short strokes and corners soft at small sizes.
QPen stroke(const QColor &c, qreal width) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QPainterPath starPath() {
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        qreal r = (i % 2 == 0) ? 10.5 : 4.6;
        qreal a = -M_PI / 2 + i * M_PI / 5;
        QPointF pt(12 + r * qCos(a), 12.8 + r * qSin(a));
        i == 0 ? path.moveTo(pt) : path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

// Apex at (12, 2.5) and base along y = 21, nearly filling the canvas.
QPainterPath trianglePath() {
    QPainterPath path;
    path.moveTo(12, 2.5);
    path.lineTo(22.5, 21);
    path.lineTo(1.5, 21);
    path.closeSubpath();
    return path;
}

void drawSymbol(QPainter &p, const QString &name, const QColor &c) {
    // Under DestinationOut only the source alpha counts, so this opaque colour erases the disc
    // fully wherever a glyph is drawn.
    const QColor cut(0, 0, 0);
    if (name == QLatin1String("plus.circle.fill") || name == QLatin1String("minus.circle.fill")) {
        // Both names share the horizontal bar; the first letter decides whether the vertical bar
        // is added.
        bool plus = name.startsWith(QLatin1Char('p'));
        circleWith(p, c, [&](QPainter &q) {
            q.setPen(stroke(cut, 2.4));
            q.drawLine(QPointF(7, 12), QPointF(17, 12));
            if (plus) {
                q.drawLine(QPointF(12, 7), QPointF(12, 17));
            }
        });
    } else if (name == QLatin1String("arrow.trianglehead.2.clockwise.rotate.90.circle.fill")) {
        circleWith(p, c, [&](QPainter &q) {
            q.setPen(stroke(cut, 2.0));
            q.setBrush(Qt::NoBrush);
            QRectF r(6.5, 6.5, 11, 11);
            // Arc angles are in sixteenths of a degree. Two 150° arcs starting at 100° and 280°
            // leave 30° gaps (250°–280° and 70°–100°), where the two arrowheads are cut.
            q.drawArc(r, 100 * 16, 150 * 16);
            q.drawArc(r, 280 * 16, 150 * 16);
            q.setPen(Qt::NoPen);
            q.setBrush(cut);
            q.drawPolygon(QPolygonF({QPointF(12.5, 3.8), QPointF(15.8, 6.6), QPointF(12.2, 8.6)}));
            q.drawPolygon(
                QPolygonF({QPointF(11.5, 20.2), QPointF(8.2, 17.4), QPointF(11.8, 15.4)}));
        });
    } else if (name == QLatin1String("link.circle.fill")) {
        circleWith(p, c, [&](QPainter &q) {
            q.setPen(stroke(cut, 2.0));
            q.setBrush(Qt::NoBrush);
            // The links are drawn about the canvas centre and turned 45° so they lie along a
            // diagonal.
            q.translate(12, 12);
            q.rotate(-45);
            // The two rounded rectangles overlap between x −1 and 1 in the turned frame, which
            // joins them into a chain.
            q.drawRoundedRect(QRectF(-7.5, -2.6, 8.5, 5.2), 2.6, 2.6);
            q.drawRoundedRect(QRectF(-1, -2.6, 8.5, 5.2), 2.6, 2.6);
            q.resetTransform();
        });
    } else if (name == QLatin1String("eject.circle.fill")) {
        circleWith(p, c, [&](QPainter &q) {
            q.setPen(Qt::NoPen);
            q.setBrush(cut);
            q.drawPolygon(QPolygonF({QPointF(12, 6.5), QPointF(17.5, 13), QPointF(6.5, 13)}));
            q.drawRect(QRectF(6.5, 15, 11, 2.4));
        });
    } else if (name == QLatin1String("gearshape.circle.fill")) {
        circleWith(p, c, [&](QPainter &q) {
            q.setPen(Qt::NoPen);
            q.setBrush(cut);
            QPainterPath gear;
            // Sixteen segments of π/8 each alternate between radius 7.2 (a tooth) and 5.6 (a gap).
            // Each starts half a segment early, so tooth 0 is centred on the x-axis. Both ends of
            // every segment become corners, which gives flat-topped teeth.
            for (int i = 0; i < 16; ++i) {
                qreal r = (i % 2 == 0) ? 7.2 : 5.6;
                qreal a0 = i * M_PI / 8 - M_PI / 16, a1 = a0 + M_PI / 8;
                QPointF p0(12 + r * qCos(a0), 12 + r * qSin(a0));
                QPointF p1(12 + r * qCos(a1), 12 + r * qSin(a1));
                i == 0 ? gear.moveTo(p0) : gear.lineTo(p0);
                gear.lineTo(p1);
            }
            gear.closeSubpath();
            QPainterPath hole;
            hole.addEllipse(QPointF(12, 12), 2.4, 2.4);
            // The hole is removed from the path, so the centre is not erased and keeps the disc
            // colour as a dot.
            q.drawPath(gear.subtracted(hole));
        });
    } else if (name == QLatin1String("square.grid.2x2")) {
        // Drawn as an outline in the colour, with no disc: four 7 × 7 squares at offsets 3.5 and
        // 13.5.
        p.setPen(stroke(c, 1.6));
        p.setBrush(Qt::NoBrush);
        for (qreal x : {3.5, 13.5}) {
            for (qreal y : {3.5, 13.5}) {
                p.drawRoundedRect(QRectF(x, y, 7, 7), 1.5, 1.5);
            }
        }
    } else if (name == QLatin1String("server.rack")) {
        p.setPen(stroke(c, 1.6));
        p.setBrush(Qt::NoBrush);
        for (qreal y : {3.0, 9.5, 16.0}) {
            p.drawRoundedRect(QRectF(2.5, y, 19, 5), 1.5, 1.5);
            // Pen and brush switch to fill the row's indicator dot, then return to the outline
            // stroke for the next row.
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QPointF(6, y + 2.5), 1, 1);
            p.setPen(stroke(c, 1.6));
            p.setBrush(Qt::NoBrush);
        }
    } else if (name == QLatin1String("star") || name == QLatin1String("star.fill")) {
        bool fill = name.endsWith(QLatin1String("fill"));
        p.setPen(stroke(c, 1.6));
        // The .fill name fills the star with the colour; the plain name strokes its outline only.
        p.setBrush(fill ? QBrush(c) : QBrush(Qt::NoBrush));
        p.drawPath(starPath());
    } else if (name == QLatin1String("checkmark.circle") ||
               name == QLatin1String("checkmark.circle.fill")) {
        auto tick = [](QPainter &q, const QColor &col) {
            q.setPen(stroke(col, 2.2));
            q.setBrush(Qt::NoBrush);
            q.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
        };
        // The filled form erases the tick from a disc; the outline form strokes a ring and the
        // tick in the colour itself.
        if (name.endsWith(QLatin1String("fill"))) {
            circleWith(p, c, [&](QPainter &q) { tick(q, cut); });
        } else {
            p.setPen(stroke(c, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(2, 2, 20, 20));
            tick(p, c);
        }
    } else if (name == QLatin1String("exclamationmark.triangle") ||
               name == QLatin1String("exclamationmark.triangle.fill")) {
        bool fill = name.endsWith(QLatin1String("fill"));
        auto mark = [](QPainter &q, const QColor &col) {
            q.setPen(stroke(col, 2.2));
            q.drawLine(QPointF(12, 9), QPointF(12, 14.5));
            q.setPen(Qt::NoPen);
            q.setBrush(col);
            q.drawEllipse(QPointF(12, 18), 1.3, 1.3);
        };
        if (fill) {
            // The triangle is stroked as well as filled, so the round joins soften its corners.
            // The mark is then erased here directly, because circleWith would draw a disc.
            p.setPen(stroke(c, 1.4));
            p.setBrush(c);
            p.drawPath(trianglePath());
            p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
            mark(p, cut);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        } else {
            p.setPen(stroke(c, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawPath(trianglePath());
            mark(p, c);
        }
    } else if (name == QLatin1String("network")) {
        p.setPen(stroke(c, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.drawEllipse(QRectF(8, 2.5, 8, 19));
        p.drawLine(QPointF(2.5, 12), QPointF(21.5, 12));
        p.drawLine(QPointF(4.5, 7), QPointF(19.5, 7));
        p.drawLine(QPointF(4.5, 17), QPointF(19.5, 17));
    } else if (name == QLatin1String("externaldrive.connected.to.line.below")) {
        p.setPen(stroke(c, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(3, 3, 18, 9), 2, 2);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QPointF(17, 7.5), 1.1, 1.1);
        p.setPen(stroke(c, 1.5));
        p.drawLine(QPointF(12, 12), QPointF(12, 18));
        p.drawLine(QPointF(2.5, 20.5), QPointF(21.5, 20.5));
        p.drawEllipse(QPointF(12, 19), 1.4, 1.4);
    } else {  // "circle" and any name without a picture of its own
        p.setPen(stroke(c, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(3, 3, 18, 18));
    }
}

}  // namespace

QPixmap symbolPixmap(const QString &name, const QColor &color, int size) {
    // Without a QApplication the ratio is 1. With size 16 at ratio 2, the pixmap holds 32 × 32
    // device pixels but measures 16 logical pixels.
    qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit canvas onto the logical size; for size 16 the factor is 16/24 ≈ 0.667.
    p.scale(size / 24.0, size / 24.0);
    drawSymbol(p, name, color);
    return pixmap;
}

// The symbol on a white disc: it keeps its colour and still stands out on a
// selection highlight, where a green or red mark alone almost vanishes.
static QPixmap symbolPixmapOnDisc(const QString &name, const QColor &color, int size) {
    qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(QRectF(0, 0, size, size));
    // Drawn apart and laid on the disc: a symbol's cut-outs clear what is
    // beneath them, so they show the disc's white, not the highlight. Slightly
    // inside, so a white rim surrounds filled symbols.
    QPixmap symbol = symbolPixmap(name, color, size * 2);
    // The symbol is rendered at twice the size and scaled down with smooth filtering into the
    // inset square. For size 16 the inset is 1, so a 32-pixel symbol fills the 14 × 14 area from
    // (1, 1).
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    qreal inset = size / 16.0;
    p.drawPixmap(QRectF(inset, inset, size - 2 * inset, size - 2 * inset), symbol,
                 QRectF(QPointF(0, 0), QSizeF(symbol.size())));
    return pixmap;
}

QIcon statusSymbolIcon(const QString &name, const QColor &color, int size) {
    // Keeps symbolIcon's normal and disabled pixmaps and adds selected ones at one and two times
    // the size; QIcon picks the nearest size for each mode.
    QIcon icon = symbolIcon(name, color, size);
    icon.addPixmap(symbolPixmapOnDisc(name, color, size), QIcon::Selected);
    icon.addPixmap(symbolPixmapOnDisc(name, color, size * 2), QIcon::Selected);
    return icon;
}

QIcon symbolIcon(const QString &name, const QColor &color, int size) {
    QIcon icon;
    icon.addPixmap(symbolPixmap(name, color, size));
    icon.addPixmap(symbolPixmap(name, color, size * 2));
    // The disabled form scales the alpha by 0.35: an opaque colour becomes 0.35, and the 0.55
    // secondary colour becomes about 0.19.
    QColor dim = color;
    dim.setAlphaF(color.alphaF() * 0.35f);
    icon.addPixmap(symbolPixmap(name, dim, size), QIcon::Disabled);
    icon.addPixmap(symbolPixmap(name, dim, size * 2), QIcon::Disabled);
    return icon;
}

}  // namespace view_style
