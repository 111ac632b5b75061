/*
 * Mirrors the rules notice of the lifecycle status. A state change and a click on the close button
 * both end in refresh(), the one place that sets the text, symbol and visibility. It compares the
 * current notice with shown_, which paintEvent() also reads for its colour, and with dismissed_,
 * the notice the user closed. The status is held by reference and has to outlive the strip.
 */
#include "app/Views/MainWindow/RulesBanner.hpp"

#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>

namespace kv::app::views {

RulesBanner::RulesBanner(LifecycleStatus& status, QWidget* parent) : QFrame(parent), status_(status) {
    setObjectName(QStringLiteral("rulesBanner"));
    // As tall as its lines at the window's width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 8, 12, 9);
    row->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("rulesMessage"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QFont bold = text_->font();
    bold.setBold(true);
    text_->setFont(bold);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("rulesBannerClose"));
    close_->setAutoRaise(true);
    setSymbol(close_, QStringLiteral("xmark"));
    close_->setIconSize(QSize(10, 10));
    close_->setToolTip(QStringLiteral("关闭"));
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    row->addWidget(close_, 0, Qt::AlignTop);
    connect(close_, &QToolButton::clicked, this, [this] {
        // Closes just the notice on show: if the status has moved on meanwhile, refresh() finds a
        // different one and shows it.
        dismissed_ = shown_;
        refresh();
    });
    connect(&status_, &LifecycleStatus::extensionStateChanged, this, &RulesBanner::refresh);
    // The signal reports only later changes, so the state at construction is read here.
    refresh();
}

QColor RulesBanner::colour(RulesNotice::Level level) {
    switch (level) {
        case RulesNotice::Level::success: return QColor(52, 199, 89);
        case RulesNotice::Level::warning: return QColor(255, 149, 0);
        case RulesNotice::Level::error: return QColor(255, 59, 48);
    }
    return {};
}

QString RulesBanner::symbolName(RulesNotice::Level level) {
    switch (level) {
        case RulesNotice::Level::success: return QStringLiteral("checkmark.circle.fill");
        case RulesNotice::Level::warning: return QStringLiteral("exclamationmark.triangle.fill");
        case RulesNotice::Level::error: return QStringLiteral("xmark.circle.fill");
    }
    return {};
}

void RulesBanner::refresh() {
    auto notice = status_.rulesNotice();
    // A notice the user closed stays closed; the next one shows.
    if (notice != dismissed_) dismissed_.reset();
    // After closing notice A, a further A is dropped here. Once B or no notice has come in
    // between, dismissed_ is empty and A shows again.
    if (notice && notice == dismissed_) notice.reset();
    // isHidden() is the strip's own flag, not whether it is on screen. A new child would appear
    // along with its window, so an empty first refresh() must still get through to hide().
    if (notice == shown_ && !isHidden() == notice.has_value()) return;
    shown_ = notice;
    if (!notice) {
        text_->clear();
        hide();
        return;
    }
    text_->setText(QString::fromStdString(notice->message));
    setSymbol(icon_, symbolName(notice->level), 16, colour(notice->level));
    show();
    // show() does nothing on a strip already visible, so a change of level needs its own repaint.
    update();
}

void RulesBanner::paintEvent(QPaintEvent*) {
    if (!shown_) return;
    QPainter painter(this);
    const QColor strong = colour(shown_->level);
    QColor tint = strong;
    tint.setAlphaF(0.16f);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(rect(), tint);
    painter.fillRect(QRect(0, height() - 2, width(), 2), strong);
}

}  // namespace kv::app::views

#include "moc_RulesBanner.cpp"
