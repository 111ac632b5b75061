#pragma once
// The extension status card: a status dot that pulses in the transitional states, the
// state's text with the last connection time or the attempt count, "刷新", and
// "手动重启" while the extension has failed or is disconnected. It answers the
// lifecycle manager's manual-restart request with one non-blocking alert.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#endif

#include "app/Views/MainWindow/DetailedStatusView.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QColor>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>

namespace kv::app::views {

/// The state's dot colour: "gray", "yellow", "green", "red" or "orange".
QString stateColourName(ExtensionState state);
/// "最后连接: hh:mm", "尝试次数: n", or "" for no second line.
QString connectionLine(std::optional<kv::Date> lastConnection, int attempts);
bool offersManualRestart(ExtensionState state);

class StatusIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit StatusIndicator(ExtensionState state, QWidget* parent = nullptr);
    void setState(ExtensionState state);
    ExtensionState state() const { return state_; }
    bool isPulsing() const { return pulse_->state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ExtensionState state_;
    QVariantAnimation* pulse_;
    double phase_ = 0.0;  // 0: full size and opacity; 1: 1.2 times the size at 0.6
};

class ExtensionStatusView final : public QFrame {
    Q_OBJECT
public:
    ExtensionStatusView(LifecycleStatus& lifecycle, LifecycleJournal& journal, QWidget* parent = nullptr);
    ~ExtensionStatusView() override;

    StatusIndicator* indicator() const { return indicator_; }
    QString stateText() const { return state_->text(); }
    QString secondLine() const { return detail_->isVisibleTo(this) ? detail_->text() : QString(); }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* restartButton() const { return restart_; }
    bool isManualRestarting() const { return restarting_; }
    /// The manual-restart alert while it is open.
    QMessageBox* restartAlert() const { return alert_; }
    bool showDetailedStatus() const { return showDetailedStatus_; }
    /// The detailed status popover while it is open.
    DetailedStatusView* detailedStatus() const { return popover_; }

    /// The manual-restart action of the button and the alert.
    void manualRestart();

    /// Where a popover of `size` opens for a card at `card` (global coordinates): below it,
    /// else above it, else as low as fits; always inside `screen`.
    static QPoint popoverPosition(const QRect& card, const QSize& size, const QRect& screen);

signals:
    void detailedStatusToggled(bool shown);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    /// The popover is placed again whenever its size changes (its final size is known only
    /// once it is shown, and a redraw may change it).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placePopover();
    void refresh();
    void showRestartAlert(const QString& reason);

    void setShowDetailedStatus(bool show);

    LifecycleStatus& lifecycle_;
    LifecycleJournal& journal_;
    StatusIndicator* indicator_;
    QLabel* state_;
    QLabel* detail_;
    QPushButton* refresh_;
    QPushButton* restart_;
    QPointer<QMessageBox> alert_;
    QPointer<DetailedStatusView> popover_;
    const QObject* filteredPopover_ = nullptr;  // the popover whose resizes place it again
    bool restarting_ = false;
    bool showDetailedStatus_ = false;
};

}  // namespace kv::app::views
