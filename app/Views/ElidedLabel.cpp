/*
 * Draws one line of text shortened to the current width. setText() keeps both the original and a
 * one-line copy; measuring and painting use the copy, while text() and the tooltip use the
 * original. The shortened form is computed on demand, so a resize leaves nothing stale.
 */
#include "app/Views/ElidedLabel.hpp"

#include <QPainter>
#include <QTextDocument>

#include <algorithm>

namespace kv::app::views {

QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QFrame(parent), mode_(mode) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Line breaks and tabs of an outside text would draw as boxes or break the line.
    line_ = text;
    // Replaces one character by one space, so "a\tb" becomes "a b" and the length stays the same.
    for (QChar& c : line_)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    setToolTip(plainToolTip(text));
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(line_, mode_, contentsRect().width()); }

void ElidedLabel::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    // One pixel is added to the measured width, so at this size the text has room to spare.
    return {fontMetrics().horizontalAdvance(line_) + m.left() + m.right() + 1,
            fontMetrics().height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    // A text shorter than the sample needs only its own width.
    const int few =
        std::min(fontMetrics().horizontalAdvance(line_), fontMetrics().horizontalAdvance(QStringLiteral("MMM…")));
    return {few + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Until a valid colour is set, the palette decides, so the label follows the theme.
    painter.setPen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), static_cast<int>(alignment_) | Qt::TextSingleLine, shownText());
}

}  // namespace kv::app::views

#include "moc_ElidedLabel.cpp"
