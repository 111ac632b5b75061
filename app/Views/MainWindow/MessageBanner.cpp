#include "app/Views/MainWindow/MessageBanner.hpp"

#include "app/Views/MainWindow/SectionCard.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace kv::app::views {

MessageBanner::MessageBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("messageBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setWordWrap(true);
    text_->setObjectName(QStringLiteral("bannerMessage"));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("bannerClose"));
    close_->setAutoRaise(true);
    setSymbol(close_, QStringLiteral("xmark"));
    close_->setToolTip(QStringLiteral("关闭"));
    row->addWidget(icon_);
    row->addWidget(text_, 1);
    row->addWidget(close_);
    connect(close_, &QToolButton::clicked, this, &MessageBanner::closeRequested);
    show(QString(), MessageType::error);
}

QString MessageBanner::symbolName(MessageType type) {
    switch (type) {
        case MessageType::success: return QStringLiteral("checkmark.circle.fill");
        case MessageType::error: return QStringLiteral("xmark.circle.fill");
        case MessageType::warning: return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

QColor MessageBanner::colour(MessageType type) {
    switch (type) {
        case MessageType::success: return QColor(52, 199, 89);
        case MessageType::error: return QColor(255, 59, 48);
        case MessageType::warning: return QColor(255, 149, 0);
    }
    return {};
}

void MessageBanner::show(const QString& message, MessageType type) {
    type_ = type;
    text_->setText(message);
    setSymbol(icon_, symbolName(type), 18, colour(type));
    update();
}

void MessageBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()).adjusted(8, 4, -8, -4), 8, 8);
    painter.fillPath(panel, isDarkPalette(palette()) ? QColor::fromRgbF(0.2f, 0.2f, 0.2f) : QColor(Qt::white));
    QColor edge = colour(type_);
    edge.setAlphaF(0.6f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(panel);
}

}  // namespace kv::app::views
