#include "app/Views/MainWindow/MessageBanner.hpp"

#include "app/Views/MainWindow/SectionCard.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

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

// The message over as many lines as its width needs, up to kMaxLines; a word longer than
// a line is broken where the line ends.
class WrappedText final : public QWidget {
public:
    explicit WrappedText(QWidget* parent) : QWidget(parent) {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setText(const QString& text) {
        // Line breaks and tabs of an outside text would draw as boxes.
        text_ = text;
        for (QChar& c : text_)
            if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
        updateGeometry();
        update();
    }
    QStringList lines(int width) const {
        QStringList out;
        if (text_.isEmpty() || width <= 0) return out;
        QTextLayout layout(text_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int lastStart = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            if (out.size() == MessageBanner::kMaxLines - 1) {
                lastStart = line.textStart();
                out.push_back(QString());
                break;
            }
            out.push_back(text_.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        if (out.size() == MessageBanner::kMaxLines)
            out.back() = fontMetrics().elidedText(text_.mid(lastStart).trimmed(), Qt::ElideRight, width);
        return out;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return std::max<int>(1, static_cast<int>(lines(width).size())) * fontMetrics().lineSpacing();
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().lineSpacing()};
    }
    QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(QStringLiteral("MMMM")), 0}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const auto shown = lines(width());
        const int top = (height() - static_cast<int>(shown.size()) * fontMetrics().lineSpacing()) / 2;
        for (int i = 0; i < shown.size(); ++i)
            painter.drawText(QRect(0, top + i * fontMetrics().lineSpacing(), width(), fontMetrics().lineSpacing()),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown[i]);
    }

private:
    QString text_;
};

}  // namespace

MessageBanner::MessageBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("messageBanner"));
    // 8 points above the card, 20 at either side; the card grows with its lines.
    // As tall as its lines at the width it is given (a fixed height would cap it at one line).
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* strip = new QHBoxLayout(this);
    strip->setContentsMargins(20, 8, 20, 0);
    card_ = new BannerCard(this);
    card_->setObjectName(QStringLiteral("bannerCard"));
    card_->setMinimumWidth(180);
    card_->setSizePolicy(policy);
    strip->addWidget(card_);

    auto* row = new QHBoxLayout(card_);
    row->setContentsMargins(12 + 3, 6 + 2, 12 + 3, 6 + 4);
    row->setSpacing(6);
    icon_ = new QLabel(card_);
    icon_->setAlignment(Qt::AlignTop);
    auto* text = new WrappedText(card_);
    text_ = text;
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
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addSpacing(4);
    row->addWidget(text_, 1);
    row->addSpacing(4);
    row->addWidget(close_, 0, Qt::AlignTop);
    connect(close_, &QToolButton::clicked, this, &MessageBanner::closeRequested);
    show(QString(), MessageType::error);
}

QStringList MessageBanner::shownLines() const { return static_cast<WrappedText*>(text_)->lines(text_->width()); }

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
    message_ = message;
    static_cast<WrappedText*>(text_)->setText(message);
    // The tooltip is for a message cut after the last line; as written, never as markup.
    text_->setToolTip(plainToolTip(message));
    // The heights cached for the new lines go at once, from the text up to the banner.
    card_->updateGeometry();
    updateGeometry();
    setSymbol(icon_, symbolName(type), 14, colour(type));
    update();
}

}  // namespace kv::app::views

#include "moc_MessageBanner.cpp"
