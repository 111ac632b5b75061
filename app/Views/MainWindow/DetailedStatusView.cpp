/*
 * Shows the extension's lifecycle state in a fixed-width panel and passes its buttons' clicks on
 * to the lifecycle manager. Free functions turn model values into label and value pairs, and
 * fill() turns those pairs into StatusRow widgets inside one of three blocks. The constructor
 * builds the blocks and buttons once; redraw() then replaces the rows and sets the buttons'
 * enabled state, first at the end of construction and again on extensionStateChanged. The log
 * button reads the journal instead and writes its events to a stream.
 */
#include "app/Views/MainWindow/DetailedStatusView.hpp"

#include "app/Views/ElidedLabel.hpp"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLocale>

#include <cstdio>
#include <iostream>

namespace kv::app::views {
namespace {

// The size is passed along because a string_view need not end in a null character.
QString raw(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Qt counts from the Unix epoch and returns local time here, so kv::Date must use the same epoch.
// Anything finer than a millisecond is dropped.
QDateTime local(kv::Date date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

QString enabledText(bool enabled) { return enabled ? QStringLiteral("启用") : QStringLiteral("禁用"); }

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* blockTitle(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text, parent);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    return title;
}

}  // namespace

QString dateAndTime(kv::Date date) {
    // Converted once, so date and time come from the same local moment. The date follows the
    // locale, but the time is fixed to 24 hours, as in 14:05:09.
    const QDateTime when = local(date);
    return QLocale().toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           when.time().toString(QStringLiteral("HH:mm:ss"));
}

StatusRows statusRows(const LifecycleStatus& lifecycle) {
    StatusRows rows{{QStringLiteral("当前状态"), raw(kv::rawValue(lifecycle.extensionState()))}};
    if (auto last = lifecycle.lastConnectionTime()) rows.emplace_back(QStringLiteral("最后连接"), dateAndTime(*last));
    rows.emplace_back(QStringLiteral("连接尝试"),
                      QString::number(lifecycle.connectionAttempts()) + QStringLiteral(" 次"));
    // Without a health record the connection, error and latency rows are all left out. Within one,
    // error and latency are tested separately from isConnected, so a connected state can still
    // show an error text.
    if (auto health = lifecycle.connectionHealth()) {
        rows.emplace_back(QStringLiteral("连接状态"),
                          health->isConnected ? QStringLiteral("正常") : QStringLiteral("断开"));
        if (health->errorMessage)
            rows.emplace_back(QStringLiteral("错误信息"), QString::fromStdString(*health->errorMessage));
        if (health->latency) {
            // A floating-point duration keeps the fraction that a whole-number cast would drop:
            // 1500 microseconds become 1.5 and are shown as "1.50 ms".
            const double ms = std::chrono::duration<double, std::milli>(*health->latency).count();
            rows.emplace_back(QStringLiteral("延迟"), QString::asprintf("%.2f ms", ms));
        }
    }
    return rows;
}

StatusRows extensionInfoRows(const ExtensionInfo& info) {
    StatusRows rows{{QStringLiteral("Bundle ID"), QString::fromStdString(info.bundleIdentifier)},
                    {QStringLiteral("版本"), QString::fromStdString(info.version)}};
    if (info.processId) rows.emplace_back(QStringLiteral("进程 ID"), QString::number(*info.processId));
    if (info.startTime) rows.emplace_back(QStringLiteral("启动时间"), dateAndTime(*info.startTime));
    return rows;
}

// Two failures with a limit of three read "2 / 3". An unset maxWakeupRestartAttempts is shown as
// 5.
StatusRows restartRows(const RestartConfigurationSummary& c) {
    return {{QStringLiteral("自动重启"), enabledText(c.autoRestartEnabled)},
            {QStringLiteral("崩溃检测"), enabledText(c.crashDetectionEnabled)},
            {QStringLiteral("唤醒自动重启"), enabledText(c.autoRestartOnWakeEnabled)},
            {QStringLiteral("连续失败"), QString::number(c.consecutiveFailures) + QStringLiteral(" / ") +
                                             QString::number(c.maxConsecutiveFailures)},
            {QStringLiteral("唤醒重试次数"), QString::number(c.maxWakeupRestartAttempts.value_or(5))}};
}

bool manualRestartEnabled(ExtensionState state) { return !isTransitioning(state); }

void dumpLifecycleEvents(const std::vector<LifecycleEvent>& events, std::ostream& out) {
    out << "=== 生命周期事件日志 ===\n";
    // The size is unsigned, so subtracting without the test would wrap around for short lists.
    // With 25 events the loop starts at index 5 and prints 20; with 20 or fewer it starts at 0.
    // These are the newest events only if the vector runs from oldest to newest.
    const std::size_t first = events.size() > 20 ? events.size() - 20 : 0;
    for (std::size_t i = first; i < events.size(); ++i) {
        const auto& e = events[i];
        out << '[' << local(e.timestamp).time().toString(QStringLiteral("HH:mm:ss")).toStdString() << "] "
            << kv::rawValue(e.source) << " - " << kv::rawValue(e.type) << ": " << e.message << '\n';
    }
    out << std::string(24, '=') << '\n';
    // Makes the text appear at once, even when the stream is buffered.
    out.flush();
}

// ---- StatusRow

StatusRow::StatusRow(const QString& label, const QString& value, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    QFont base = font();
    // label_ inherits this size from the row, while value_ gets a heavier copy of the same font
    // below.
    base.setPointSizeF(9.5);
    setFont(base);
    label_ = new QLabel(label, this);
    // One width for every label lines the values up across rows. With kValueWidth it makes 80 +
    // 220 = 300 of the popover's 350, which leaves 50 for spacing and margins.
    label_->setFixedWidth(80);
    QPalette secondary = label_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    label_->setPalette(secondary);
    value_ = new QLabel(this);
    QFont medium = base;
    medium.setWeight(QFont::Medium);
    value_->setFont(medium);
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // By default QLabel guesses the format, and a value containing markup would be rendered as
    // rich text instead of shown as it is.
    value_->setTextFormat(Qt::PlainText);
    // An outside text (an error message) is cut to the popover's width, whole in the tooltip.
    fullValue_ = value;
    // Measured with the same medium font the label uses; the lighter base font could give a width
    // that does not match what is drawn.
    const QString shown = QFontMetrics(medium).elidedText(value, Qt::ElideMiddle, kValueWidth);
    value_->setText(shown);
    // value() takes an empty tooltip to mean that the label holds the whole text, so the tooltip
    // must be set exactly when the text was cut.
    if (shown != value) value_->setToolTip(plainToolTip(value));
    row->addWidget(label_);
    row->addWidget(value_);
    row->addStretch(1);
}

// ---- DetailedStatusView

DetailedStatusView::DetailedStatusView(LifecycleStatus& lifecycleManager, LifecycleJournal& journal, QWidget* parent)
    : QFrame(parent), lifecycle_(lifecycleManager), journal_(journal), dumpStream_(&std::cout) {
    setObjectName(QStringLiteral("detailedStatus"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("扩展状态详情"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setFlat(true);
    QPalette secondary = close->palette();
    secondary.setColor(QPalette::ButtonText, secondary.color(QPalette::PlaceholderText));
    close->setPalette(secondary);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(divider(this));

    statusBlock_ = new QWidget(this);
    // The layout installs itself on the block. fill() casts block->layout() to QVBoxLayout without
    // a check, so every block needs one before the first redraw().
    new QVBoxLayout(statusBlock_);
    column->addWidget(statusBlock_);
    // Kept as a member, unlike the other dividers, because redraw() hides it together with the
    // information block.
    infoDivider_ = divider(this);
    column->addWidget(infoDivider_);
    infoBlock_ = new QWidget(this);
    new QVBoxLayout(infoBlock_);
    column->addWidget(infoBlock_);
    column->addWidget(divider(this));

    auto* actions = new QHBoxLayout;
    manualRestart_ = new QPushButton(QStringLiteral("手动重启"), this);
    auto* reset = new QPushButton(QStringLiteral("强制重置"), this);
    QPalette red = reset->palette();
    red.setColor(QPalette::ButtonText, QColor(255, 59, 48));
    reset->setPalette(red);
    auto* dump = new QPushButton(QStringLiteral("查看日志"), this);
    actions->addWidget(manualRestart_);
    actions->addWidget(reset);
    actions->addStretch(1);
    actions->addWidget(dump);
    column->addLayout(actions);
    column->addWidget(divider(this));

    auto* restart = new QVBoxLayout;
    restart->setSpacing(8);
    restart->addWidget(blockTitle(QStringLiteral("重启配置"), this));
    restartRows_ = new QWidget(this);
    new QVBoxLayout(restartRows_);
    restart->addWidget(restartRows_);
    enableAuto_ = new QPushButton(QStringLiteral("启用自动重启"), this);
    disableAuto_ = new QPushButton(QStringLiteral("禁用自动重启"), this);
    enableWake_ = new QPushButton(QStringLiteral("启用唤醒自动重启"), this);
    disableWake_ = new QPushButton(QStringLiteral("禁用唤醒自动重启"), this);
    auto pair = [&](QPushButton* a, QPushButton* b) {
        auto* line = new QHBoxLayout;
        line->addStretch(1);
        for (QPushButton* button : {a, b}) {
            QFont small = button->font();
            // Scales the button's own size, so 10 points become 8.5.
            small.setPointSizeF(small.pointSizeF() * 0.85);
            button->setFont(small);
            line->addWidget(button);
        }
        line->addStretch(1);
        return line;
    };
    auto* toggles = new QVBoxLayout;
    toggles->setSpacing(6);
    toggles->addLayout(pair(enableAuto_, disableAuto_));
    toggles->addLayout(pair(enableWake_, disableWake_));
    restart->addLayout(toggles);
    column->addLayout(restart);

    // The view does not hide itself; whoever shows it has to act on this signal.
    connect(close, &QPushButton::clicked, this, &DetailedStatusView::closeRequested);
    connect(manualRestart_, &QPushButton::clicked, this, [this] {
        // Runs before the restart coroutine is started, so the manager already has the mark when
        // manualRestartExtension() is called.
        lifecycle_.markAsManualRestart();
        // The coroutine may outlive this click handler, and captures would live in the lambda
        // object that ends with it. The manager is therefore passed as a parameter, which the
        // coroutine frame keeps. The manager itself must outlive the task.
        auto work = [](LifecycleStatus& lifecycle) -> kv::task::Async<void> {
            try {
                auto restarting = lifecycle.manualRestartExtension();
                co_await restarting;
            } catch (const std::exception&) {
                // The lifecycle manager reports a failed restart itself.
            }
        };
        kv::task::detach(work(lifecycle_));
    });
    connect(reset, &QPushButton::clicked, this, [this] {
        // Takes the manager as a parameter and captures nothing, for the same reason as the
        // restart above.
        auto work = [](LifecycleStatus& lifecycle) -> kv::task::Async<void> {
            auto resetting = lifecycle.forceResetExtensionState();
            co_await resetting;
        };
        kv::task::detach(work(lifecycle_));
    });
    // Journal and stream are read at the click, so setDumpStream() also takes effect after
    // construction.
    connect(dump, &QPushButton::clicked, this, [this] { dumpLifecycleEvents(journal_.events(), *dumpStream_); });
    connect(enableAuto_, &QPushButton::clicked, this, [this] { lifecycle_.setAutoRestartEnabled(true); });
    connect(disableAuto_, &QPushButton::clicked, this, [this] { lifecycle_.setAutoRestartEnabled(false); });
    connect(enableWake_, &QPushButton::clicked, this, [this] { lifecycle_.setAutoRestartOnWakeEnabled(true); });
    connect(disableWake_, &QPushButton::clicked, this, [this] { lifecycle_.setAutoRestartOnWakeEnabled(false); });
    // Passing this as the receiver ends the connection when the view is destroyed.
    connect(&lifecycle_, &LifecycleStatus::extensionStateChanged, this, &DetailedStatusView::redraw);
    // Has to come last: redraw() uses the blocks, the divider and the member buttons, whose
    // pointers have no value until they are created above.
    redraw();
}

QList<StatusRow*> DetailedStatusView::rows() const {
    QList<StatusRow*> out;
    // The order of this list is the order on screen. A hidden information block can still hold
    // rows from an earlier redraw, so it must be skipped. isHidden() looks at the block's own flag
    // and therefore works before the popover is shown.
    for (QWidget* block : {statusBlock_, infoBlock_, restartRows_})
        if (!block->isHidden()) out << block->findChildren<StatusRow*>(Qt::FindDirectChildrenOnly);
    return out;
}

QPushButton* DetailedStatusView::button(const QString& title) const {
    // Compares the exact caption and returns the first match, so changing a caption in the
    // constructor also changes what callers must ask for.
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

void DetailedStatusView::fill(QWidget* block, const StatusRows& rows) {
    // Deleting at once, not later, keeps old rows out of rows() and out of the layout. Only direct
    // children are listed, because a row deletes its own labels and listing those too would delete
    // them twice. The layout is no QWidget, so it survives for reuse.
    for (auto* child : block->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    auto* layout = static_cast<QVBoxLayout*>(block->layout());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const auto& [label, value] : rows) layout->addWidget(new StatusRow(label, value, block));
}

void DetailedStatusView::redraw() {
    fill(statusBlock_, statusRows(lifecycle_));
    // Read once, so the visibility of the block and the rows in it come from the same answer.
    const auto info = lifecycle_.extensionInfo();
    infoDivider_->setVisible(info.has_value());
    infoBlock_->setVisible(info.has_value());
    if (info) {
        // The title must follow fill(), which deletes every child widget of the block. It is put
        // at index 0, above the rows, and rows() passes over it because it is not a StatusRow.
        fill(infoBlock_, extensionInfoRows(*info));
        static_cast<QVBoxLayout*>(infoBlock_->layout())
            ->insertWidget(0, blockTitle(QStringLiteral("扩展信息"), infoBlock_));
    }
    // One reading of the settings for every row and button below.
    const RestartConfigurationSummary configuration = lifecycle_.autoRestartConfiguration();
    fill(restartRows_, restartRows(configuration));
    // An unset flag counts as false and adds no row. The row is added after fill(), which has
    // removed the one from the previous redraw, so it never appears twice.
    if (configuration.isSystemWakeupRestart.value_or(false)) {
        auto* row = new StatusRow(QStringLiteral("当前状态"), QStringLiteral("系统唤醒重启中"), restartRows_);
        QPalette orange = row->valueLabel()->palette();
        orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
        row->valueLabel()->setPalette(orange);
        restartRows_->layout()->addWidget(row);
    }
    manualRestart_->setEnabled(manualRestartEnabled(lifecycle_.extensionState()));
    // Each pair shows its setting by what can be clicked: exactly one button of the two is
    // enabled, the one that would change the current value.
    enableAuto_->setEnabled(!configuration.autoRestartEnabled);
    disableAuto_->setEnabled(configuration.autoRestartEnabled);
    enableWake_->setEnabled(!configuration.autoRestartOnWakeEnabled);
    disableWake_->setEnabled(configuration.autoRestartOnWakeEnabled);
    // The width is fixed, so this fits the height to the new number of rows.
    adjustSize();
}

}  // namespace kv::app::views

#include "moc_DetailedStatusView.cpp"
