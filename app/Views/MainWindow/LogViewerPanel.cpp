/*
 * Shows the journal's events as a scrolling list with a search field, an errors-only switch and
 * automatic scrolling. A journal change, an edit in the search field or the switch leads to
 * redraw(), which turns the controls into an EventFilter, asks the journal for the matching events
 * and brings the rows in line with them. Each row builds its widgets once from an event and
 * afterwards only switches between collapsed and expanded. The panel remembers the expanded event
 * ids, so a row that is deleted and built again opens as it was.
 */
#include "app/Views/MainWindow/LogViewerPanel.hpp"

#include "app/Views/MainWindow/SectionCard.hpp"
#include "app/Views/MainWindow/Symbols.hpp"
#include "app/Views/MainWindow/TextStyle.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>

namespace kv::app::views {
namespace {

/// Paints a rounded rectangle in a colour behind its children.
class Tinted final : public QWidget {
public:
    Tinted(QColor fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 3, 3);
        painter.fillPath(shape, fill_);
    }

private:
    QColor fill_;
};

QColor withAlpha(QColor colour, float alpha) {
    colour.setAlphaF(alpha);
    return colour;
}

}  // namespace

EventFilter logViewerFilter(const LogViewerFilterState& state) {
    EventFilter filter;
    if (state.showOnlyErrors)
        filter.severities = std::set<EventSeverity>{EventSeverity::error, EventSeverity::critical};
    // Only spaces and tabs are trimmed; the filter gets the text as typed.
    const QString& text = state.searchText;
    // Empty text counts as blank too, since all_of() is true for an empty range. "  " therefore
    // sets no search, while " err" is passed on with its leading space.
    const bool blank =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
    if (!blank) filter.searchText = text.toStdString();
    if (!state.selectedEventTypes.empty()) filter.types = state.selectedEventTypes;
    return filter;
}

Tag sourceTag(EventSource source) {
    switch (source) {
        case EventSource::app: return {QStringLiteral("APP"), QStringLiteral("blue")};
        case EventSource::networkExtensionSource: return {QStringLiteral("EXT"), QStringLiteral("green")};
        case EventSource::system: return {QStringLiteral("SYS"), QStringLiteral("gray")};
        case EventSource::xpcClient: return {QStringLiteral("XPC-C"), QStringLiteral("purple")};
        case EventSource::xpcService: return {QStringLiteral("XPC-S"), QStringLiteral("cyan")};
        case EventSource::lifecycleManager: return {QStringLiteral("LCM"), QStringLiteral("orange")};
        case EventSource::extensionInstaller: return {QStringLiteral("INST"), QStringLiteral("indigo")};
        case EventSource::networkExtension: return {QStringLiteral("NET"), QStringLiteral("teal")};
    }
    return {QStringLiteral("?"), QStringLiteral("gray")};
}

SeveritySymbol severitySymbol(EventSeverity severity) {
    switch (severity) {
        case EventSeverity::debug: return {QStringLiteral("ant"), QStringLiteral("gray"), QStringLiteral("gray")};
        case EventSeverity::info:
            return {QStringLiteral("info.circle"), QStringLiteral("blue"), QStringLiteral("gray")};
        case EventSeverity::notice: return {QStringLiteral("bell"), QStringLiteral("cyan"), QStringLiteral("gray")};
        case EventSeverity::warning:
            return {QStringLiteral("exclamationmark.triangle"), QStringLiteral("yellow"), QStringLiteral("yellow")};
        case EventSeverity::error:
            return {QStringLiteral("xmark.circle"), QStringLiteral("red"), QStringLiteral("red")};
        case EventSeverity::critical: return {QStringLiteral("flame"), QStringLiteral("red"), QStringLiteral("red")};
    }
    return {QStringLiteral("info.circle"), QStringLiteral("blue"), QStringLiteral("gray")};
}

// True exactly when detailLines() gives at least one line, and the two must stay in step: a row
// gets its chevron and detail area by this answer. An empty details map counts as none, while a
// duration of 0 counts as present.
bool hasDetails(const LifecycleEvent& event) {
    return event.error.has_value() || event.duration.has_value() || (event.details && !event.details->empty());
}

// Local time on a fixed 24-hour pattern, with the fraction dropped: 14:05:09.870 gives "14:05:09".
// The date is not part of it.
QString logTimeText(kv::Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).time().toString(QStringLiteral("HH:mm:ss"));
}

// A pair with an empty second part is one full-width text; a details entry is a key with a colon
// and its value. An error "timeout", a duration of 1.5 and a detail pid = 42 give "错误: timeout",
// "耗时: 1.500秒" and the pair "pid:", "42", in that order.
std::vector<std::pair<QString, QString>> detailLines(const LifecycleEvent& event) {
    std::vector<std::pair<QString, QString>> lines;
    if (event.error) lines.emplace_back(QStringLiteral("错误: ") + QString::fromStdString(*event.error), QString());
    if (event.duration)
        lines.emplace_back(QStringLiteral("耗时: ") + QString::asprintf("%.3f", *event.duration) + QStringLiteral("秒"),
                           QString());
    if (event.details)  // a std::map: ascending keys
        for (const auto& [key, value] : *event.details)
            lines.emplace_back(QString::fromStdString(key) + QLatin1Char(':'), QString::fromStdString(value));
    return lines;
}

// ---- CompactLogEventRow

CompactLogEventRow::CompactLogEventRow(const LifecycleEvent& event, bool expanded, QWidget* parent)
    : QWidget(parent),
      id_(event.id),
      fullMessage_(QString::fromStdString(event.message)),
      hasDetails_(hasDetails(event)),
      expanded_(expanded && hasDetails_) {
    // expanded_ is computed from hasDetails_ in the initialiser list, so hasDetails_ has to be
    // declared before it in the class. A row without details starts collapsed even when asked to
    // open.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const SeveritySymbol severity = severitySymbol(event.severity);
    auto* line = new Tinted(withAlpha(colourOf(this, severity.lineTint), 0.3f), this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(4, 1, 4, 1);
    row->setSpacing(6);
    auto* time = new QLabel(logTimeText(event.timestamp), line);
    QFont mono = sized(this, 8);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    time->setFont(mono);
    time->setFixedWidth(60);
    setTextColour(time, colourOf(this, QStringLiteral("secondary")));
    severity_ = new QLabel(line);
    setSymbol(severity_, severity.symbol, 10, colourOf(this, severity.colour));
    severity_->setFixedWidth(12);
    severity_->setAlignment(Qt::AlignCenter);
    const Tag tag = sourceTag(event.source);
    tag_ = new QLabel(tag.text, line);
    tag_->setFont(sized(this, 7));
    tag_->setContentsMargins(4, 1, 4, 1);
    const QColor tagColour = colourOf(this, tag.colour);
    tag_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 0.2); border-radius: 3px; }")
                            .arg(tagColour.name())
                            .arg(tagColour.red())
                            .arg(tagColour.green())
                            .arg(tagColour.blue()));
    message_ = new QLabel(line);
    message_->setFont(sized(this, 8.5));
    // With the Ignored policy a long message cannot force the row wider than the panel; it gets
    // the width left over by the other items through its stretch of 1.
    message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(time);
    row->addWidget(severity_);
    row->addWidget(tag_);
    row->addWidget(message_, 1);
    if (hasDetails_) {
        chevron_ = new QToolButton(line);
        chevron_->setAutoRaise(true);
        chevron_->setFixedSize(14, 14);
        connect(chevron_, &QToolButton::clicked, this, &CompactLogEventRow::toggle);
        row->addWidget(chevron_);
        detail_ = new Tinted(withAlpha(namedStatusColour(QStringLiteral("gray")), 0.1f), this);
        auto* lines = new QVBoxLayout(detail_);
        lines->setContentsMargins(12, 2, 8, 2);
        lines->setSpacing(1);
        for (const auto& [first, second] : detailLines(event)) {
            auto* entry = new QHBoxLayout;
            entry->setSpacing(4);
            auto* left = new QLabel(first, detail_);
            left->setFont(sized(this, 7.5));
            entry->addWidget(left, second.isEmpty() ? 1 : 0, Qt::AlignTop);
            if (first.startsWith(QStringLiteral("错误: ")))
                setTextColour(left, colourOf(this, QStringLiteral("red")));
            else
                setTextColour(left, colourOf(this, QStringLiteral("secondary")));
            // The colon test keeps the two-column form for a detail whose value is empty: key
            // "path" with "" still gets its 60-pixel label and an empty one beside it.
            if (!second.isEmpty() || first.endsWith(QLatin1Char(':'))) {
                left->setFixedWidth(60);
                auto* right = new QLabel(second, detail_);
                right->setFont(sized(this, 7.5));
                right->setWordWrap(true);
                entry->addWidget(right, 1);
            }
            lines->addLayout(entry);
        }
    }
    column->addWidget(line);
    if (detail_) column->addWidget(detail_);
    apply();
}

QString CompactLogEventRow::severitySymbolName() const { return symbolOf(severity_); }

void CompactLogEventRow::apply() {
    if (expanded_) {
        message_->setText(fullMessage_);
        message_->setWordWrap(true);
    } else {
        // Takes the text up to the first line break, so a message of two lines shows its first and
        // a message without a break shows whole. The tooltip set below gives the full message in
        // both states.
        message_->setText(fullMessage_.section(QLatin1Char('\n'), 0, 0));
        message_->setWordWrap(false);
    }
    message_->setToolTip(fullMessage_);
    if (chevron_) setSymbol(chevron_, expanded_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
    if (detail_) detail_->setVisible(expanded_);
}

// Emits after the row has changed, so the panel can record the new state. Setting the initial
// state in the constructor goes through apply() and emits nothing.
void CompactLogEventRow::toggle() {
    if (!hasDetails_) return;
    expanded_ = !expanded_;
    apply();
    emit expansionChanged(expanded_);
}

void CompactLogEventRow::mousePressEvent(QMouseEvent* event) {
    // A press on the chevron is accepted by the button and arrives as its clicked signal instead,
    // so one click toggles once.
    if (event->button() == Qt::LeftButton) toggle();
    QWidget::mousePressEvent(event);
}

// ---- LogViewerPanel

LogViewerPanel::LogViewerPanel(LifecycleJournal& journal, QWidget* parent) : QFrame(parent), journal_(journal) {
    setObjectName(QStringLiteral("logViewer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    QPalette headerPalette = header->palette();
    // Alpha runs to 255: 77 is about 0.3 black on a dark palette, 128 about 0.5 white on a light
    // one.
    headerPalette.setColor(QPalette::Window,
                           isDarkPalette(palette()) ? QColor(0, 0, 0, 77) : QColor(255, 255, 255, 128));
    header->setPalette(headerPalette);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(12, 8, 12, 8);
    headerColumn->setSpacing(8);
    auto* titleLine = new QHBoxLayout;
    auto* icon = new QLabel(header);
    setSymbol(icon, QStringLiteral("doc.text.magnifyingglass"), 14, namedStatusColour(QStringLiteral("blue")));
    auto* title = new QLabel(QStringLiteral("日志查看器"), header);
    title->setFont(sized(this, 10.5, QFont::Medium));
    statistics_ = new QLabel(header);
    statistics_->setFont(sized(this, 8.5));
    setTextColour(statistics_, colourOf(this, QStringLiteral("secondary")));
    titleLine->addWidget(icon);
    titleLine->addWidget(title);
    titleLine->addStretch(1);
    titleLine->addWidget(statistics_);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    search_ = new QLineEdit(header);
    search_->setPlaceholderText(QStringLiteral("搜索日志..."));
    search_->setFont(sized(this, 9));
    onlyErrors_ = new QCheckBox(QStringLiteral("仅错误"), header);
    onlyErrors_->setIcon(symbolIcon(QStringLiteral("exclamationmark.triangle")));
    onlyErrors_->setProperty(kSymbolProperty, QStringLiteral("exclamationmark.triangle"));
    onlyErrors_->setToolTip(QStringLiteral("仅显示错误和严重事件"));
    autoScroll_ = new QCheckBox(QStringLiteral("自动滚动"), header);
    autoScroll_->setIcon(symbolIcon(QStringLiteral("arrow.down.to.line")));
    autoScroll_->setProperty(kSymbolProperty, QStringLiteral("arrow.down.to.line"));
    autoScroll_->setToolTip(QStringLiteral("自动滚动到最新日志"));
    autoScroll_->setChecked(true);
    for (QCheckBox* box : {onlyErrors_, autoScroll_}) box->setFont(sized(this, 9));
    controls->addWidget(search_, 1);
    controls->addWidget(onlyErrors_);
    controls->addWidget(autoScroll_);
    headerColumn->addLayout(titleLine);
    headerColumn->addLayout(controls);
    column->addWidget(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    content_ = new QWidget(scroll_);
    rows_ = new QVBoxLayout(content_);
    rows_->setContentsMargins(8, 4, 8, 4);
    rows_->setSpacing(1);
    // The stretch stays the last item and pushes the rows to the top; redraw() inserts rows by
    // index, ahead of it.
    rows_->addStretch(1);
    scroll_->setWidget(content_);
    column->addWidget(scroll_, 1);

    connect(&journal_, &LifecycleJournal::eventsChanged, this, &LogViewerPanel::redraw);
    connect(search_, &QLineEdit::textChanged, this, &LogViewerPanel::redraw);
    connect(onlyErrors_, &QCheckBox::toggled, this, &LogViewerPanel::redraw);
    redraw();
}

// Children come in the order they were created. redraw() relies on this matching the order on
// screen, and keeps it so by adding new rows only at the end.
QList<CompactLogEventRow*> LogViewerPanel::rows() const {
    return content_->findChildren<CompactLogEventRow*>(Qt::FindDirectChildrenOnly);
}

// Keeps the leading rows that still match and rebuilds from the first difference on. With rows A,
// B, C and events A, C, D, row A stays, B and C are deleted, and new rows for C and D are added.
// When events are only appended, only their rows are built.
void LogViewerPanel::redraw() {
    // The totals count the whole journal, whatever the filter hides.
    const auto& all = journal_.events();
    const auto errors = std::count_if(all.begin(), all.end(), [](const LifecycleEvent& e) {
        return e.severity == EventSeverity::error || e.severity == EventSeverity::critical;
    });
    statistics_->setText(QStringLiteral("总计: %1 | 错误: %2").arg(all.size()).arg(errors));

    const auto filtered = journal_.getEvents(logViewerFilter({search_->text(), onlyErrors_->isChecked(), {}}));
    // Rows are kept where the same event stays at the same position.
    auto existing = rows();
    qsizetype i = 0;
    for (; i < static_cast<qsizetype>(filtered.size()); ++i) {
        const auto& event = filtered[static_cast<std::size_t>(i)];
        // The same id is taken to mean the same content: a kept row is not updated.
        if (i < existing.size() && existing[i]->eventId() == event.id) continue;
        if (i < existing.size()) {
            // Deleted at once, not later: each deletion also takes the row out of the layout, so
            // index i below is again the place after the last kept row.
            for (qsizetype j = i; j < existing.size(); ++j) delete existing[j];
            existing.resize(i);
        }
        auto* row = new CompactLogEventRow(event, expanded_.contains(event.id), content_);
        // The handler outlives this call and so needs its own copy of the id; event refers into
        // the local list. The handler only updates expanded_ and must not cause a redraw, which
        // could delete the row while it is still handling its click.
        const kv::UUID id = event.id;
        connect(row, &CompactLogEventRow::expansionChanged, this, [this, id](bool open) {
            if (open)
                expanded_.insert(id);
            else
                expanded_.erase(id);
        });
        rows_->insertWidget(static_cast<int>(i), row);
        existing << row;
    }
    // Handles a list that got shorter: 5 rows with 3 events that all match leave i at 3, and the
    // last 2 rows go.
    for (qsizetype j = i; j < existing.size(); ++j) delete existing[j];

    const auto count = static_cast<qsizetype>(filtered.size());
    // Compares counts, so a redraw that leaves the count unchanged does not move the view.
    if (count != lastCount_) {
        lastCount_ = count;
        if (autoScroll_->isChecked() && count > 0) {
            ++scrolls_;
            content_->adjustSize();
            QScrollBar* bar = scroll_->verticalScrollBar();
            auto* animation = new QPropertyAnimation(bar, "value", this);
            animation->setDuration(200);
            animation->setEasingCurve(QEasingCurve::InOutQuad);
            animation->setStartValue(bar->value());
            // The bar's maximum may not include rows that were just added, so the end is also
            // worked out from the content: 900 high in a viewport of 300 gives 600, which wins
            // over an old maximum of 560.
            animation->setEndValue(
                std::max(bar->maximum(), content_->sizeHint().height() - scroll_->viewport()->height()));
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
}

void LogViewerPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, palette().color(QPalette::Base));
    QColor top = palette().color(QPalette::PlaceholderText);
    top.setAlphaF(0.3f);
    // The line along the top edge is drawn after the fill, which would otherwise cover it.
    painter.fillRect(QRect(0, 0, width(), 1), top);
}

}  // namespace kv::app::views

#include "moc_LogViewerPanel.cpp"
