#pragma once
// The connections card: a header with the collapse button; expanded, the filter bar
// above the live table; collapsed, a summary line with the count and three totals.

#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/SectionCard.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

namespace kv::app {
class ConnectionManager;
}  // namespace kv::app

namespace kv::app::views {

class FilterInputView final : public QFrame {
    Q_OBJECT
public:
    explicit FilterInputView(QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    QString selectedFilterType() const { return type_; }
    /// Picks a type from the menu (also the selected one) and announces the filter.
    void pickType(const QString& type);

signals:
    /// Every change of the text or pick of a type: text as typed, type's raw value.
    void connectionFilterChanged(const QString& text, const QString& type);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void postFilterChange();
    QLineEdit* field_;
    QToolButton* menuButton_;
    QString type_;
};

class ConnectionPanel final : public CardFrame {
    Q_OBJECT
public:
    ConnectionPanel(ConnectionManager& manager, bool expanded, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    /// The table and filter bar exist only while expanded.
    ConnectionTableView* tableView() const { return table_; }
    FilterInputView* filterBar() const { return filter_; }
    QString summaryText() const;

signals:
    void expandedChanged(bool expanded);

private:
    void rebuildContent();
    void updateSummary();

    ConnectionManager& manager_;
    bool expanded_;
    QToolButton* toggle_;
    QWidget* content_ = nullptr;
    QPointer<ConnectionTableView> table_;
    QPointer<FilterInputView> filter_;
    QPointer<QLabel> count_;
    std::array<QPointer<QLabel>, 3> totals_;
    bool summaryQueued_ = false;
};

}  // namespace kv::app::views
