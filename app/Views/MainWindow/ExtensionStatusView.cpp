/*
 * Draws the extension's state as a card and lets the user act on it. The lifecycle object holds
 * the state: its signals lead to refresh(), which reads the values again and pushes them into the
 * dot, labels and buttons. Button clicks go the other way, as detached coroutines on the lifecycle
 * object. A left click on the card opens or closes a popup with the details, kept in step with
 * showDetailedStatus_. The alert and the popup delete themselves on close and are held through
 * QPointers, which then read null.
 */
#include "app/Views/MainWindow/ExtensionStatusView.hpp"

#include "app/Views/MainWindow/SectionCard.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

namespace kv::app::views {

// No default label, so a compiler that warns about enum switches can point out an enumerator
// without a colour. The return after the switch covers a value that matches no case.
QString stateColourName(ExtensionState state) {
    switch (state) {
        case ExtensionState::unknown: return QStringLiteral("gray");
        case ExtensionState::starting:
        case ExtensionState::reconnecting:
        case ExtensionState::stopping: return QStringLiteral("yellow");
        case ExtensionState::connected: return QStringLiteral("green");
        case ExtensionState::disconnected:
        case ExtensionState::failed:
        case ExtensionState::crashed: return QStringLiteral("red");
        case ExtensionState::suspended: return QStringLiteral("orange");
    }
    return QStringLiteral("gray");
}

// A known last connection wins over the attempt count: with both a time and 3 attempts only the
// time shows. With no time and 0 attempts the result is empty, which refresh() takes as the sign
// to hide the second line.
QString connectionLine(std::optional<kv::Date> lastConnection, int attempts) {
    if (lastConnection) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastConnection->time_since_epoch()).count();
        // The locale's short time, hours and minutes only.
        QString format = QLocale().timeFormat(QLocale::ShortFormat);
        // Seconds are cut out of the locale's pattern, with either separator: "HH:mm:ss" becomes
        // "HH:mm", and "h:mm:ss AP" keeps its AP.
        format.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
        return QStringLiteral("最后连接: ") + QDateTime::fromMSecsSinceEpoch(ms).time().toString(format);
    }
    if (attempts > 0) return QStringLiteral("尝试次数: %1").arg(attempts);
    return {};
}

bool offersManualRestart(ExtensionState state) {
    return state == ExtensionState::failed || state == ExtensionState::disconnected;
}

// ---------------------------------------------------------------- status dot

StatusIndicator::StatusIndicator(ExtensionState state, QWidget* parent) : QWidget(parent), state_(state) {
    setFixedSize(16, 16);
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(800);
    pulse_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        phase_ = value.toDouble();
        update();
    });
    // Auto-reversal: each run ends by turning round.
    connect(pulse_, &QVariantAnimation::finished, this, [this] {
        // Ends the chain of runs once the state is no longer transitional. Otherwise the next 800
        // ms run goes the other way, so phase_ goes 0, 1, 0 without a jump.
        if (!isTransitioning(state_)) return;
        pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                : QAbstractAnimation::Forward);
        pulse_->start();
    });
    // Runs last because it uses pulse_ and its connections: a dot created in a transitional state
    // starts pulsing at once.
    setState(state);
}

void StatusIndicator::setState(ExtensionState state) {
    // Stored before the animation is touched, since the finished handler decides by state_ whether
    // to run again.
    state_ = state;
    setProperty("colour", stateColourName(state));
    if (isTransitioning(state)) {
        // A change between two transitional states, such as starting to reconnecting, leaves the
        // running pulse alone instead of restarting it from 0.
        if (pulse_->state() != QAbstractAnimation::Running) {
            pulse_->setDirection(QAbstractAnimation::Forward);
            pulse_->start();
        }
    } else {
        pulse_->stop();
        // stop() leaves the last value in place, so the phase is reset by hand; otherwise a steady
        // dot could stay enlarged and faded.
        phase_ = 0.0;
    }
    update();
}

void StatusIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At phase_ 0.5 the dot has scale 1.1, radius 6.6 and opacity 0.8.
    const double scale = 1.0 + 0.2 * phase_;
    painter.setOpacity(1.0 - 0.4 * phase_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(namedStatusColour(stateColourName(state_)));
    const double radius = 6.0 * scale;  // 12 across, 14.4 at the pulse's top: within the 16-pixel frame
    painter.drawEllipse(QRectF(rect()).center(), radius, radius);
}

// ---------------------------------------------------------------- card

ExtensionStatusView::ExtensionStatusView(LifecycleStatus& lifecycle, LifecycleJournal& journal, QWidget* parent)
    : QFrame(parent), lifecycle_(lifecycle), journal_(journal) {
    setObjectName(QStringLiteral("extensionStatusView"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    indicator_ = new StatusIndicator(lifecycle_.extensionState(), this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    state_ = new QLabel(this);
    QFont medium = state_->font();
    medium.setWeight(QFont::Medium);
    state_->setFont(medium);
    detail_ = new QLabel(this);
    QFont small = detail_->font();
    small.setPointSizeF(small.pointSizeF() - 1.5);
    detail_->setFont(small);
    QPalette secondary = detail_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    detail_->setPalette(secondary);
    texts->addWidget(state_);
    texts->addWidget(detail_);
    refresh_ = new QPushButton(QStringLiteral("刷新"), this);
    refresh_->setFlat(true);
    refresh_->setPalette(secondary);
    restart_ = new QPushButton(QStringLiteral("手动重启"), this);
    row->addWidget(indicator_);
    row->addLayout(texts);
    row->addStretch(1);
    row->addWidget(refresh_);
    row->addWidget(restart_);

    connect(refresh_, &QPushButton::clicked, this, [this] {
        // The lambda captures nothing and takes the lifecycle object as a parameter: captures
        // would be gone with the closure at the end of the handler, while the coroutine may still
        // be suspended. The lifecycle object itself must outlive the task.
        auto work = [](LifecycleStatus& lifecycle) -> kv::task::Async<void> {
            auto refreshing = lifecycle.refreshExtensionStatus();
            co_await refreshing;
        };
        kv::task::detach(work(lifecycle_));
    });
    connect(restart_, &QPushButton::clicked, this, &ExtensionStatusView::manualRestart);
    connect(&lifecycle_, &LifecycleStatus::extensionStateChanged, this, &ExtensionStatusView::refresh);
    connect(&lifecycle_, &LifecycleStatus::manualRestartRequired, this, &ExtensionStatusView::showRestartAlert);
    // Success and failure end the busy state alike. The flag is cleared first because refresh()
    // reads it for the button's text and enabled state.
    auto finished = [this] {
        restarting_ = false;
        refresh();
    };
    connect(&lifecycle_, &LifecycleStatus::manualRestartSucceeded, this, finished);
    connect(&lifecycle_, &LifecycleStatus::manualRestartFailed, this, finished);
    refresh();
}

void ExtensionStatusView::refresh() {
    const ExtensionState state = lifecycle_.extensionState();
    indicator_->setState(state);
    const auto view = rawValue(state);
    state_->setText(QString::fromUtf8(view.data(), static_cast<int>(view.size())));
    const QString line = connectionLine(lifecycle_.lastConnectionTime(), lifecycle_.connectionAttempts());
    detail_->setText(line);
    detail_->setVisible(!line.isEmpty());
    restart_->setVisible(offersManualRestart(state));
    restart_->setText(restarting_ ? QStringLiteral("重启中...") : QStringLiteral("手动重启"));
    restart_->setEnabled(!restarting_);
}

void ExtensionStatusView::manualRestart() {
    // Set and shown before the restart begins, so the button is already disabled and reads as busy
    // while the task runs. The two outcome signals clear it.
    restarting_ = true;
    refresh();
    lifecycle_.markAsManualRestart();
    auto work = [](LifecycleStatus& lifecycle) -> kv::task::Async<void> {
        try {
            auto restarting = lifecycle.manualRestartExtension();
            co_await restarting;
        } catch (const std::exception& e) {
            std::cout << "手动重启失败: " << e.what() << std::endl;
        }
    };
    kv::task::detach(work(lifecycle_));
}

void ExtensionStatusView::showRestartAlert(const QString& reason) {
    const QString text = QStringLiteral("扩展出现问题需要手动重启：") + reason;
    // One alert: a repeated request updates its text.
    if (alert_) {
        alert_->setText(text);
        alert_->raise();
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("需要手动重启扩展"), text, QMessageBox::NoButton, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPushButton* now = box->addButton(QStringLiteral("立即重启"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("稍后处理"), QMessageBox::RejectRole);
    connect(now, &QPushButton::clicked, this, &ExtensionStatusView::manualRestart);
    alert_ = box;
    box->show();
}

ExtensionStatusView::~ExtensionStatusView() {
    // The popover is a child: it goes here, while its closing can still reach this view.
    if (popover_) {
        // Cuts the destroyed handler first, so the delete below does not emit
        // detailedStatusToggled from a view that is itself being destroyed.
        popover_->disconnect(this);
        delete popover_.data();
    }
}

void ExtensionStatusView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    setShowDetailedStatus(!showDetailedStatus_);
}

void ExtensionStatusView::setShowDetailedStatus(bool show) {
    if (show == showDetailedStatus_) return;
    // The flag changes before the popup does. The destroyed handler uses it to tell the two ways
    // of closing apart: after a call with false it finds the flag already cleared and stays
    // silent, while after a click outside it finds it set, clears it and emits the signal itself.
    showDetailedStatus_ = show;
    if (show) {
        // Built anew at each opening; a click outside closes it.
        auto* popover = new DetailedStatusView(lifecycle_, journal_, this);
        popover->setWindowFlags(Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        connect(popover, &DetailedStatusView::closeRequested, popover, &QWidget::close);
        connect(popover, &QObject::destroyed, this, [this] {
            filteredPopover_ = nullptr;
            if (!showDetailedStatus_) return;
            showDetailedStatus_ = false;
            emit detailedStatusToggled(false);
        });
        popover_ = popover;
        filteredPopover_ = popover;
        popover->installEventFilter(this);
        // Styles and fonts are applied first so that adjustSize() measures the real content, and
        // the position is set before show() so the popup does not appear elsewhere first.
        popover->ensurePolished();
        popover->adjustSize();
        placePopover();
        popover->show();
    } else if (popover_) {
        popover_->close();
    }
    emit detailedStatusToggled(showDetailedStatus_);
}

void ExtensionStatusView::placePopover() {
    if (!popover_) return;
    const QRect card(mapToGlobal(QPoint(0, 0)), size());
    popover_->move(screen() ? popoverPosition(card, popover_->size(), screen()->availableGeometry())
                            : card.bottomLeft() + QPoint(0, 1));
}

bool ExtensionStatusView::eventFilter(QObject* watched, QEvent* event) {
    // Compared as an object, not through popover_: a popover being destroyed is no longer a
    // DetailedStatusView, and its events still pass here.
    if (event->type() == QEvent::Resize && watched == filteredPopover_) placePopover();
    return QFrame::eventFilter(watched, event);
}

QPoint ExtensionStatusView::popoverPosition(const QRect& card, const QSize& size, const QRect& screen) {
    // QRect::bottom() is the last row inside, top + height - 1, hence the + 1 here and below. On a
    // screen of rows 0 to 1079, a card at top 700 and 60 high gives y 760; a popup 400 high would
    // end at 1160, past 1080, so it goes above at 700 - 400 = 300.
    int y = card.bottom() + 1;
    if (y + size.height() > screen.bottom() + 1) {
        const int above = card.top() - size.height();
        y = above >= screen.top() ? above : screen.bottom() + 1 - size.height();
    }
    // A card partly off the screen (scrolled away) still gets a popover whole on it.
    y = std::min(y, screen.bottom() + 1 - size.height());
    // The top limit is applied last, so a popup taller than the screen loses its lower end, not
    // its upper one. The same order in x keeps the left edge visible.
    y = std::max(y, screen.top());
    const int x = std::max(screen.left(), std::min(card.left(), screen.right() + 1 - size.width()));
    return {x, y};
}

void ExtensionStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, palette().color(QPalette::Base));
}

}  // namespace kv::app::views

#include "moc_ExtensionStatusView.cpp"
