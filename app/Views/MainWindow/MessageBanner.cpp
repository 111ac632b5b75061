#include "app/Views/MainWindow/MessageBanner.hpp"

#include "app/Views/MainWindow/SectionCard.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace kv::app::views {

namespace {

/// The banner's card: a rounded panel in the control background colour with a soft shadow.
class BannerCard final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF panel = QRectF(rect()).adjusted(3, 2, -3, -4);
        for (int i = 3; i >= 1; --i) {  // the shadow, 1 point down
            QPainterPath shadow;
            shadow.addRoundedRect(panel.adjusted(-i, -i + 1, i, i + 1), 6 + i, 6 + i);
            painter.fillPath(shadow, QColor(0, 0, 0, 12));
        }
        QPainterPath path;
        path.addRoundedRect(panel, 6, 6);
        painter.fillPath(path, palette().color(QPalette::Base));
    }
};

}  // namespace

MessageBanner::MessageBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("messageBanner"));
    // 8 points above a 32-point strip; the card is centred in the strip.
    setFixedHeight(8 + 32);
    auto* strip = new QHBoxLayout(this);
    strip->setContentsMargins(0, 8, 0, 0);
    card_ = new BannerCard(this);
    card_->setObjectName(QStringLiteral("bannerCard"));
    card_->setMinimumWidth(180);
    card_->setMaximumWidth(250);
    card_->setFixedHeight(32);
    // As wide as allowed where there is room; the rest of the strip stays empty.
    strip->addStretch(1);
    strip->addWidget(card_, 10);
    strip->addStretch(1);

    auto* row = new QHBoxLayout(card_);
    row->setContentsMargins(12 + 3, 6, 12 + 3, 6 + 2);
    row->setSpacing(6);
    icon_ = new QLabel(card_);
    text_ = new ElidedLabel(Qt::ElideRight, card_);
    text_->setObjectName(QStringLiteral("bannerMessage"));
    QFont font = text_->font();
    font.setPointSizeF(9);
    text_->setFont(font);
    close_ = new QToolButton(card_);
    close_->setObjectName(QStringLiteral("bannerClose"));
    close_->setAutoRaise(true);
    setSymbol(close_, QStringLiteral("xmark"));
    close_->setIconSize(QSize(10, 10));
    close_->setToolTip(QStringLiteral("关闭"));
    row->addWidget(icon_);
    row->addSpacing(4);
    row->addWidget(text_, 1);
    row->addSpacing(4);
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
    text_->setToolTip(message);
    setSymbol(icon_, symbolName(type), 14, colour(type));
    update();
}

}  // namespace kv::app::views
