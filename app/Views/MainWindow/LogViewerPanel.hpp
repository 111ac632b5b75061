#pragma once
// The lifecycle log viewer: a header with the journal's counts, a search field and the
// "仅错误" and "自动滚动" switches above a list of one compact row per event that passes
// the filter, oldest first. A row with an error, a duration or details expands to show
// them. The panel only reads the journal.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/EventFilter.hpp"
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#endif

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

namespace kv::app::views {

struct LogViewerFilterState {
    QString searchText;
    bool showOnlyErrors = false;
    std::set<EventType> selectedEventTypes;
};

/// The journal filter of the panel's state: errors and critical events only when asked,
/// the search text as typed unless it is only spaces and tabs, the chosen types.
EventFilter logViewerFilter(const LogViewerFilterState& state);

struct Tag {
    QString text;
    QString colour;
};
/// "APP" blue, "EXT" green, "SYS" gray, ...
Tag sourceTag(EventSource source);

struct SeveritySymbol {
    QString symbol;
    QString colour;
    QString lineTint;
};
SeveritySymbol severitySymbol(EventSeverity severity);

/// An error (even empty), a duration, or details that are not empty.
bool hasDetails(const LifecycleEvent& event);
/// "HH:mm:ss" in local time.
QString logTimeText(kv::Date date);
/// The expanded block's lines: "错误: ...", "耗时: 0.500秒", then "key:" and value pairs by key.
std::vector<std::pair<QString, QString>> detailLines(const LifecycleEvent& event);

class CompactLogEventRow final : public QWidget {
    Q_OBJECT
public:
    CompactLogEventRow(const LifecycleEvent& event, bool expanded, QWidget* parent = nullptr);
    const kv::UUID& eventId() const { return id_; }
    bool isExpanded() const { return expanded_; }
    bool showsChevron() const { return chevron_ != nullptr; }
    QString tagText() const { return tag_->text(); }
    QString severitySymbolName() const;
    QString messageText() const { return message_->text(); }
    /// The message as drawn: its first line while collapsed.
    QWidget* detailBlock() const { return detail_; }
    void toggle();

signals:
    void expansionChanged(bool expanded);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void apply();

    kv::UUID id_;
    QString fullMessage_;
    bool hasDetails_;
    bool expanded_ = false;
    QLabel* severity_;
    QLabel* tag_;
    QLabel* message_;
    QToolButton* chevron_ = nullptr;
    QWidget* detail_ = nullptr;
};

class LogViewerPanel final : public QFrame {
    Q_OBJECT
public:
    explicit LogViewerPanel(LifecycleJournal& journal, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return search_; }
    QCheckBox* onlyErrors() const { return onlyErrors_; }
    QCheckBox* autoScroll() const { return autoScroll_; }
    QString statisticsText() const { return statistics_->text(); }
    QList<CompactLogEventRow*> rows() const;
    QScrollArea* list() const { return scroll_; }
    /// How many times the list was scrolled to its newest row.
    int autoScrollCount() const { return scrolls_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void redraw();

    LifecycleJournal& journal_;
    QLabel* statistics_;
    QLineEdit* search_;
    QCheckBox* onlyErrors_;
    QCheckBox* autoScroll_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* rows_;
    std::set<kv::UUID> expanded_;
    qsizetype lastCount_ = 0;
    int scrolls_ = 0;
};

}  // namespace kv::app::views
