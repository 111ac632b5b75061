#pragma once
// The extension status card's popover: state, last connection, attempts and health,
// the extension's information record and the restart settings, with the lifecycle
// actions (manual restart, forced reset, journal dump, the two restart switches). It
// reads and calls the lifecycle manager only and keeps no state.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#endif

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kv::app::views {

using StatusRows = std::vector<std::pair<QString, QString>>;

/// The locale's short date and the time with seconds.
QString dateAndTime(kv::Date date);
/// "当前状态", "最后连接", "连接尝试" and the health rows.
StatusRows statusRows(const LifecycleStatus& lifecycle);
/// "Bundle ID", "版本", and "进程 ID", "启动时间" when known.
StatusRows extensionInfoRows(const ExtensionInfo& info);
/// The restart block's rows, without the orange wake row.
StatusRows restartRows(const RestartConfigurationSummary& configuration);
/// "手动重启" is offered in every state but the transitional ones.
bool manualRestartEnabled(ExtensionState state);
/// The header, the last 20 events ("[time] source - type: message") and the footer.
void dumpLifecycleEvents(const std::vector<LifecycleEvent>& events, std::ostream& out);

class StatusRow final : public QWidget {
    Q_OBJECT
public:
    StatusRow(const QString& label, const QString& value, QWidget* parent = nullptr);
    QString label() const { return label_->text(); }
    /// The whole value; the label shows it cut in the middle when it is too long.
    QString value() const { return value_->toolTip().isEmpty() ? value_->text() : fullValue_; }
    QLabel* valueLabel() const { return value_; }
    /// Room for the value beside its label in the popover.
    static constexpr int kValueWidth = 220;

private:
    QLabel* label_;
    QLabel* value_;
    QString fullValue_;
};

class DetailedStatusView final : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 350;

    DetailedStatusView(LifecycleStatus& lifecycleManager, LifecycleJournal& journal, QWidget* parent = nullptr);

    /// Every row shown, in order.
    QList<StatusRow*> rows() const;
    /// The button titled `title`, or null.
    QPushButton* button(const QString& title) const;
    bool showsExtensionInfo() const { return infoBlock_->isVisibleTo(this); }

    /// Where "查看日志" writes; standard output unless a test sets another stream.
    void setDumpStream(std::ostream* out) { dumpStream_ = out; }

signals:
    void closeRequested();

private:
    void redraw();
    static void fill(QWidget* block, const StatusRows& rows);

    LifecycleStatus& lifecycle_;
    LifecycleJournal& journal_;
    std::ostream* dumpStream_;
    QWidget* statusBlock_;
    QWidget* infoBlock_;
    QFrame* infoDivider_;
    QWidget* restartRows_;
    QPushButton* manualRestart_;
    QPushButton* enableAuto_;
    QPushButton* disableAuto_;
    QPushButton* enableWake_;
    QPushButton* disableWake_;
};

}  // namespace kv::app::views
