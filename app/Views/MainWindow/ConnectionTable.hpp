#pragma once
// The live connection table: the connection list is its model, a filter proxy adds the
// filter bar's text and type and the cells' looks, and the status bar shows the row
// counts and traffic totals.

#include <QLabel>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QWidget>

namespace kv::app {
class ConnectionManager;
}  // namespace kv::app

namespace kv::app::views {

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

/// The filter bar's filter over the connection list, and the cells' looks: icons, the
/// finished rows dimmed, tooltips and fonts.
class ConnectionFilterProxy final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ConnectionFilterProxy(ConnectionManager& manager, QObject* parent = nullptr);
    void setFilter(const QString& text, const QString& type);
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    ConnectionManager& manager_;
    QString text_;
    QString type_ = QStringLiteral("全部");
};

class ConnectionTableView final : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionTableView(ConnectionManager& manager, QWidget* parent = nullptr);

    QTableView* table() const { return table_; }
    /// The table's model: the connection list itself.
    ConnectionManager* tableModel() const { return &manager_; }
    ConnectionFilterProxy* proxy() const { return proxy_; }
    QString statusBarText() const;

public slots:
    /// The filter bar's change: text as typed, type as its raw value.
    void applyFilter(const QString& text, const QString& type);

private:
    void scheduleStatusBar();
    void updateStatusBar();

    ConnectionManager& manager_;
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
