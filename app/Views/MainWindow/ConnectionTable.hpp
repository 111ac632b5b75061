#pragma once
// The live connection table: one table model fed by the connection list's row
// signals, a filter proxy for the filter bar's text and type, and the status bar
// with the row counts and traffic totals.

#ifndef Q_MOC_RUN
#include "app/Models/ConnectionManager.hpp"
#endif

#include <QAbstractTableModel>
#include <QLabel>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <climits>

namespace kv::app::views {

class ConnectionTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { application, destination, timeStatus, ruleProxy, traffic, columnCount_ };
    /// Role giving the row's finished flag.
    static constexpr int kFinishedRole = Qt::UserRole + 1;
    /// The time cell's two lines: the duration, and the status word beside its dot.
    static constexpr int kDurationRole = Qt::UserRole + 2;
    static constexpr int kStatusWordRole = Qt::UserRole + 3;
    /// The rule·proxy cell's two parts (the rule name may be empty).
    static constexpr int kRuleNameRole = Qt::UserRole + 4;
    static constexpr int kProxyRole = Qt::UserRole + 5;

    explicit ConnectionTableModel(ConnectionManager& manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const Connection* connectionAt(int row) const;
    /// Re-reads the time column (the durations advance); does nothing without rows.
    void refreshDurations();
    /// Announces the rows updated since the last call as one change.
    void flushUpdates();

private:
    ConnectionManager& manager_;
    int rows_ = 0;
    // Updated rows not yet announced: one push updates every row, and one change over
    // their range costs the sort/filter proxy far less than a change per row.
    int dirtyFirst_ = INT_MAX;
    int dirtyLast_ = -1;
    bool flushQueued_ = false;
};

/// Draws the time cell as two lines: the duration, then the status dot and word.
class TimeStatusDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

/// The rule·proxy text cut to `width`: the rule name gives way first, so that the arrow
/// and the proxy stay; a proxy alone, or one too long even so, is cut in the middle.
QString ruleProxyShown(const QFontMetrics& metrics, const QString& rule, const QString& proxy, int width);

/// Draws the rule·proxy cell with ruleProxyShown().
class RuleProxyDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ConnectionFilterProxy final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setFilter(const QString& text, const QString& type);
    const QString& filterText() const { return text_; }
    const QString& filterType() const { return type_; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString text_;
    QString type_ = QStringLiteral("全部");
};

class ConnectionTableView final : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionTableView(ConnectionManager& manager, QWidget* parent = nullptr);

    QTableView* table() const { return table_; }
    ConnectionTableModel* tableModel() const { return model_; }
    ConnectionFilterProxy* proxy() const { return proxy_; }
    QString statusBarText() const;

public slots:
    /// The filter bar's change: text as typed, type as its raw value.
    void applyFilter(const QString& text, const QString& type);

private:
    void scheduleStatusBar();
    void updateStatusBar();

    ConnectionManager& manager_;
    ConnectionTableModel* model_;
    ConnectionFilterProxy* proxy_;
    QTableView* table_;
    QLabel* counts_;
    QLabel* sent_;
    QLabel* received_;
    QLabel* total_;
    QTimer* tick_;
    bool statusBarQueued_ = false;
};

}  // namespace kv::app::views
