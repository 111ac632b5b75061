/*
 * Paints each icon by hand from a symbol name and a colour. symbolIcon() prepares a transparent
 * pixmap, a 32-unit coordinate grid and a round-capped pen, then picks the shape by name; the
 * three filled circle marks share drawCircleMark(). New shapes should stay inside the grid with
 * room for half the pen width, or their edges are cut.
 */
#include "app/Views/LineIcons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kv::app {

namespace {

// Fills a disc in the given colour and draws a white mark on it. The last branch draws the cross
// for whatever name is left, so the caller must pass only the three circle names.
void drawCircleMark(QPainter& p, const QColor& color, std::string_view name) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(2, 2, 28, 28));
    QPen white(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(white);
    p.setBrush(Qt::NoBrush);
    if (name == "checkmark.circle.fill") {
        p.drawPolyline(QPolygonF({QPointF(10, 16.5), QPointF(14.5, 21), QPointF(22.5, 11.5)}));
    } else if (name == "pause.circle.fill") {
        p.drawLine(QPointF(13, 10.5), QPointF(13, 21.5));
        p.drawLine(QPointF(19, 10.5), QPointF(19, 21.5));
    } else {
        p.drawLine(QPointF(11, 11), QPointF(21, 21));
        p.drawLine(QPointF(21, 11), QPointF(11, 21));
    }
}

}  // namespace

QIcon symbolIcon(std::string_view name, const QColor& color, int size) {
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);  // drawn at twice the size, shown at `size`
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // With size 16 the pixmap has 32 pixels a side and the scale is 0.5: grid point 16 lands at 8,
    // which is device pixel 16, the centre.
    p.scale(size / 32.0, size / 32.0);  // the shapes are laid out on a 32-unit grid
    QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    if (name == "plus.square") {
        p.drawRoundedRect(QRectF(5, 5, 22, 22), 5, 5);
        p.drawLine(QPointF(16, 10), QPointF(16, 22));
        p.drawLine(QPointF(10, 16), QPointF(22, 16));
    } else if (name == "square.and.pencil") {
        QPainterPath box;
        // The outline stays open at the upper right, from (17, 6) to (26, 15), where the pencil
        // stroke crosses it.
        box.moveTo(17, 6);
        box.lineTo(9, 6);
        box.quadTo(5, 6, 5, 10);
        box.lineTo(5, 23);
        box.quadTo(5, 27, 9, 27);
        box.lineTo(22, 27);
        box.quadTo(26, 27, 26, 23);
        box.lineTo(26, 15);
        p.drawPath(box);
        p.drawLine(QPointF(14, 18), QPointF(26, 6));
        p.drawLine(QPointF(13, 19), QPointF(14.5, 15.5));
    } else if (name == "trash") {
        p.drawLine(QPointF(6, 9), QPointF(26, 9));
        p.drawRect(QRectF(13, 5, 6, 4));
        QPainterPath can;
        // The sides start on the lid line at y = 9, which closes the open top.
        can.moveTo(8.5, 9);
        can.lineTo(10, 26);
        can.lineTo(22, 26);
        can.lineTo(23.5, 9);
        p.drawPath(can);
        p.drawLine(QPointF(14, 13), QPointF(14, 22));
        p.drawLine(QPointF(18, 13), QPointF(18, 22));
    } else if (name == "chevron.up") {
        p.drawPolyline(QPolygonF({QPointF(8, 20), QPointF(16, 12), QPointF(24, 20)}));
    } else if (name == "chevron.down") {
        p.drawPolyline(QPolygonF({QPointF(8, 12), QPointF(16, 20), QPointF(24, 12)}));
    } else if (name == "info.circle") {
        p.drawEllipse(QRectF(4, 4, 24, 24));
        p.drawLine(QPointF(16, 14.5), QPointF(16, 22.5));
        // The brush is set only now; set earlier, it would fill the ring as well.
        p.setBrush(color);
        p.drawEllipse(QPointF(16, 10), 1.2, 1.2);
    } else if (name == "doc.on.clipboard") {
        p.drawRoundedRect(QRectF(7, 7, 18, 21), 3, 3);
        p.drawRoundedRect(QRectF(12, 4, 8, 6), 2, 2);
        p.drawLine(QPointF(11, 16), QPointF(21, 16));
        p.drawLine(QPointF(11, 21), QPointF(18, 21));
    } else if (name == "network") {
        p.drawEllipse(QRectF(4, 4, 24, 24));
        p.drawEllipse(QRectF(10.5, 4, 11, 24));
        p.drawLine(QPointF(4, 16), QPointF(28, 16));
        // These two lines end just inside the circle, which at this height spans about 5.6 to
        // 26.4.
        p.drawLine(QPointF(6.5, 10), QPointF(25.5, 10));
        p.drawLine(QPointF(6.5, 22), QPointF(25.5, 22));
    } else if (name == "list.bullet.rectangle") {
        p.drawRoundedRect(QRectF(3, 6, 26, 20), 4, 4);
        for (double y : {11.5, 16.0, 20.5}) {
            // A point takes the pen's width and round cap, so it shows as a bullet 2.2 units
            // across.
            p.drawPoint(QPointF(9, y));
            p.drawLine(QPointF(13, y), QPointF(24, y));
        }
    } else if (name == "checkmark.circle.fill" || name == "pause.circle.fill" || name == "xmark.circle.fill") {
        drawCircleMark(p, color, name);
    } else {
        return {};
    }
    p.end();
    return QIcon(pixmap);
}

}  // namespace kv::app
