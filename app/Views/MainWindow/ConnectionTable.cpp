/*
 * Shows the manager's connections as a filtered table with a status bar. ConnectionFilterProxy
 * sits between the manager, which is itself the source model, and the view: it decides which rows
 * pass and supplies icons, tooltips, colours and fonts, while the remaining roles come from the
 * manager. Two delegates draw the cells that need more than one plain text. The status bar is
 * rewritten through a queued call after model changes, and a one-second timer asks the manager to
 * refresh the durations while the view exists.
 */
#include "app/Views/MainWindow/ConnectionTable.hpp"

#include "app/Views/ElidedLabel.hpp"
#include "app/Models/ConnectionFilter.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHash>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::app::views {
namespace {

// The dots are drawn once, on the first call, which needs a running GUI application because of
// QPixmap. The status value is the array index and must lie in 0 to 3; a new status needs a larger
// array and a longer loop.
const QIcon& statusDot(kv::ProxyConnectionStatus status) {
    static const std::array<QIcon, 4> dots = [] {
        std::array<QIcon, 4> out;
        for (int i = 0; i < 4; ++i) {
            QPixmap pixmap(8, 8);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(namedStatusColour(statusColourName(static_cast<kv::ProxyConnectionStatus>(i))));
            painter.drawEllipse(0, 0, 8, 8);
            out[static_cast<std::size_t>(i)] = QIcon(pixmap);
        }
        return out;
    }();
    return dots[static_cast<std::size_t>(status)];
}

// The theme's generic executable icon; without one, a drawn application window.
const QIcon& genericApplicationIcon() {
    // Chosen once for the process, so a later change of icon theme does not alter it.
    static const QIcon icon = [] {
        QIcon themed = QIcon::fromTheme(QStringLiteral("application-x-executable"));
        if (!themed.isNull()) return themed;
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(110, 110, 118), 2));
        painter.setBrush(QColor(236, 236, 240));
        painter.drawRoundedRect(QRectF(3, 5, 26, 22), 4, 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(110, 110, 118));
        painter.drawRect(QRectF(4, 6, 24, 5));
        painter.setPen(QPen(QColor(60, 60, 66), 2));
        painter.drawPolyline(QPolygonF({QPointF(8, 15), QPointF(12, 18.5), QPointF(8, 22)}));
        painter.drawLine(QPointF(14, 22), QPointF(21, 22));
        return QIcon(pixmap);
    }();
    return icon;
}

// A row's icon: its theme name or image file, loaded once for each name; the generic
// executable icon for a row without one or whose icon does not load. GUI thread.
QIcon sourceIcon(const std::optional<std::string>& name) {
    if (!name) return genericApplicationIcon();
    static QHash<QString, QIcon> loaded;
    const QString text = QString::fromStdString(*name);
    auto found = loaded.constFind(text);
    if (found == loaded.constEnd()) {
        QIcon icon = QFileInfo(text).isAbsolute() ? QIcon(text) : QIcon::fromTheme(text);
        // An icon made from a file path can be non-null although the file cannot be loaded, so a
        // small pixmap is requested as the real test. The fallback is stored under the same name,
        // which means a failed icon is not tried again.
        if (icon.isNull() || icon.pixmap(16, 16).isNull()) icon = genericApplicationIcon();
        found = loaded.insert(text, icon);
    }
    return *found;
}

}  // namespace

ConnectionFilterProxy::ConnectionFilterProxy(ConnectionManager& manager, QObject* parent)
    : QSortFilterProxyModel(parent), manager_(manager) {
    setSourceModel(&manager_);
}

// The index belongs to the filtered model and has to be mapped to the manager's row first; used
// directly, it would pick the wrong connection as soon as a row is hidden.
QVariant ConnectionFilterProxy::data(const QModelIndex& index, int role) const {
    const Connection* row = manager_.connectionAt(mapToSource(index).row());
    if (!row) return {};
    const auto& c = row->proxyConnection;
    const bool finished = isFinished(c.status);
    switch (role) {
        case Qt::DecorationRole:
            if (index.column() == ConnectionManager::timeStatus) return statusDot(c.status);
            if (index.column() == ConnectionManager::application) {
                QIcon icon = sourceIcon(row->sourceIcon);
                if (icon.isNull()) return {};
                if (!finished) return icon;
                // A finished connection gets its icon redrawn at 60 % opacity, matching its dimmed
                // text.
                QPixmap faded(16, 16);
                faded.fill(Qt::transparent);
                QPainter painter(&faded);
                painter.setOpacity(0.6);
                painter.drawPixmap(0, 0, icon.pixmap(16, 16));
                return QIcon(faded);
            }
            return {};
        case Qt::ToolTipRole:
            switch (index.column()) {
                case ConnectionManager::application: return plainToolTip(QString::fromStdString(c.source));
                case ConnectionManager::destination: return plainToolTip(QString::fromStdString(c.destination));
                case ConnectionManager::ruleProxy: return plainToolTip(ruleProxyText(c));
                default: return {};
            }
        case Qt::ForegroundRole:
            if (finished) {
                QColor dim = QPalette().color(QPalette::PlaceholderText);
                dim.setAlphaF(0.6f);
                return dim;
            }
            // No value leaves the colour to the palette of the view.
            return {};
        case Qt::FontRole: {
            QFont font;
            font.setPointSize(9);
            // Equal digit widths keep changing times and byte counts from shifting sideways.
            if (index.column() == ConnectionManager::timeStatus || index.column() == ConnectionManager::traffic)
                font.setFamily(QStringLiteral("monospace"));
            return font;
        }
        default: return QSortFilterProxyModel::data(index, role);
    }
}

// Lets the style draw an empty cell, then paints the duration above and the dot with the status
// word below.
void TimeStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Background and selection as for any cell, then the two lines over them.
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    QColor text = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = selected ? text : option.palette.color(group, QPalette::PlaceholderText);
    // Only finished rows supply a colour here. Selected rows ignore it, so their text stays
    // readable on the highlight.
    if (const QVariant dimmed = index.data(Qt::ForegroundRole); dimmed.canConvert<QColor>() && !selected) {
        text = dimmed.value<QColor>();
        secondary = text;
    }
    const QRect area = option.rect.adjusted(4, 2, -4, -2);
    const int line = area.height() / 2;
    painter->save();
    painter->setClipRect(option.rect);
    painter->setFont(base.font);
    painter->setPen(text);
    painter->drawText(QRect(area.left(), area.top(), area.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(ConnectionManager::kDurationRole).toString());
    const QIcon dot = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect dotRect(area.left(), area.top() + line + (line - 8) / 2, 8, 8);
    dot.paint(painter, dotRect);
    QFont wordFont = base.font;
    // Drops the monospace family that the model sets for this column; the status word needs no
    // fixed width.
    wordFont.setFamily(QString());
    painter->setFont(wordFont);
    painter->setPen(secondary);
    // right() is the dot's last pixel, left + 7, so the text starts 12 from the area's left edge;
    // the width is reduced by the same 12.
    painter->drawText(QRect(dotRect.right() + 5, area.top() + line, area.width() - 12, line),
                      Qt::AlignLeft | Qt::AlignVCenter, index.data(ConnectionManager::kStatusWordRole).toString());
    painter->restore();
}

// Shortens the rule name before the proxy name. Say each character is 10 wide, with rule
// "Streaming" and proxy "node-a": the whole needs 180. At width 150 the tail " → node-a" takes 90
// and the rule gets 60, giving "Strea… → node-a". At 95 only 5 would be left for the rule, less
// than an ellipsis, so the rule becomes "…" and the proxy itself is cut in the middle to the
// remaining 55.
QString ruleProxyShown(const QFontMetrics& metrics, const QString& rule, const QString& proxy, int width) {
    if (rule.isEmpty()) return metrics.elidedText(proxy, Qt::ElideMiddle, width);
    const QString whole = rule + QStringLiteral(" → ") + proxy;
    if (metrics.horizontalAdvance(whole) <= width) return whole;
    const QString tail = QStringLiteral(" → ") + proxy;
    const QString ellipsis(QChar(0x2026));
    // At least the ellipsis stands for the rule name.
    const int room = width - metrics.horizontalAdvance(tail);
    if (room >= metrics.horizontalAdvance(ellipsis)) {
        QString cut = metrics.elidedText(rule, Qt::ElideRight, room);
        if (cut.isEmpty()) cut = ellipsis;
        return cut + tail;
    }
    const QString head = ellipsis + QStringLiteral(" → ");
    // The limit at zero covers a column narrower than the arrow and ellipsis.
    return head + metrics.elidedText(proxy, Qt::ElideMiddle, std::max(0, width - metrics.horizontalAdvance(head)));
}

void RuleProxyDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Mirrors the horizontal margin that Qt's common style leaves on each side of item text, so
    // the measured width is the width the text gets.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    cell.text = ruleProxyShown(QFontMetrics(cell.font), index.data(ConnectionManager::kRuleNameRole).toString(),
                               index.data(ConnectionManager::kProxyRole).toString(), cell.rect.width() - 2 * margin);
    // The text already fits; a second shortening by the style could cut it in another place.
    cell.textElideMode = Qt::ElideNone;
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
}

QSize TimeStatusDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // Two text lines plus 6 pixels: a font height of 14 gives 34, the row height the table sets.
    return {70, 2 * QFontMetrics(base.font).height() + 6};
}

void ConnectionFilterProxy::setFilter(const QString& text, const QString& type) {
    text_ = text;
    type_ = type;
    // Runs filterAcceptsRow() again for the source rows; the rows that appear or vanish are
    // announced to the view.
    invalidateFilter();
}

bool ConnectionFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    // Without text the type has no effect, so picking another type alone hides nothing.
    if (text_.isEmpty()) return true;
    const Connection* row = manager_.connectionAt(sourceRow);
    return row && matchesFilter(*row, text_, type_);
}

ConnectionTableView::ConnectionTableView(ConnectionManager& manager, QWidget* parent)
    : QWidget(parent), manager_(manager) {
    setObjectName(QStringLiteral("connectionTableView"));
    proxy_ = new ConnectionFilterProxy(manager_, this);
    // Filtering follows updates only while a filter is set (see filterAcceptsRow).
    proxy_->setDynamicSortFilter(true);

    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("connectionTable"));
    table_->setModel(proxy_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setSortingEnabled(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(34);  // the time cell's two lines
    // A view does not own its delegates, so the table is made their parent and deletes them.
    table_->setItemDelegateForColumn(ConnectionManager::timeStatus, new TimeStatusDelegate(table_));
    table_->setItemDelegateForColumn(ConnectionManager::ruleProxy, new RuleProxyDelegate(table_));
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setMinimumSectionSize(50);
    // Within the 900-point window beside the scroll bar, so that no column is cut.
    const std::array<int, 5> ideal{140, 240, 70, 210, 140};
    // The widths add up to 800. The last column also takes whatever space is left over.
    for (int i = 0; i < 5; ++i) table_->setColumnWidth(i, ideal[static_cast<std::size_t>(i)]);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* bar = new QWidget(this);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 6, 10, 6);
    counts_ = new QLabel(bar);
    counts_->setObjectName(QStringLiteral("connectionCounts"));
    barRow->addWidget(counts_);
    barRow->addStretch(1);
    // Takes the label pointer by reference and so fills sent_, received_ and total_. All three
    // must be set before updateStatusBar() runs at the end of the constructor.
    auto traffic = [&](const QString& symbol, QLabel*& value) {
        auto* item = new QHBoxLayout;
        item->setSpacing(4);
        auto* icon = new QLabel(bar);
        setSymbol(icon, symbol, 10);
        value = new QLabel(bar);
        value->setObjectName(QStringLiteral("traffic:") + symbol);
        item->addWidget(icon);
        item->addWidget(value);
        barRow->addLayout(item);
        barRow->addSpacing(24);
    };
    traffic(QStringLiteral("arrow.up"), sent_);
    traffic(QStringLiteral("arrow.down"), received_);
    traffic(QStringLiteral("arrow.up.arrow.down"), total_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(table_, 1);
    column->addWidget(divider);
    column->addWidget(bar);

    // A push changes every row: the bar is written once after it, not once per row.
    connect(&manager_, &ConnectionManager::connectionsChanged, this, &ConnectionTableView::scheduleStatusBar);
    // Rows entering or leaving the proxy change the shown count, even when only the filter caused
    // it.
    connect(proxy_, &QAbstractItemModel::rowsInserted, this, &ConnectionTableView::scheduleStatusBar);
    connect(proxy_, &QAbstractItemModel::rowsRemoved, this, &ConnectionTableView::scheduleStatusBar);
    connect(proxy_, &QAbstractItemModel::modelReset, this, &ConnectionTableView::scheduleStatusBar);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    tick_->setTimerType(Qt::PreciseTimer);
    // The timer is a child of this view, so the ticks end when the panel collapses and deletes the
    // table.
    connect(tick_, &QTimer::timeout, &manager_, &ConnectionManager::refreshDurations);
    tick_->start();
    updateStatusBar();
}

void ConnectionTableView::applyFilter(const QString& text, const QString& type) {
    proxy_->setFilter(text, type);
    // Written at once, so the shown count is right when the call returns, ahead of the queued
    // update.
    updateStatusBar();
}

void ConnectionTableView::scheduleStatusBar() {
    // While an update is waiting, further signals add nothing: 50 inserted rows cause one rewrite,
    // which reads the final state.
    if (statusBarQueued_) return;
    statusBarQueued_ = true;
    QMetaObject::invokeMethod(this, &ConnectionTableView::updateStatusBar, Qt::QueuedConnection);
}

void ConnectionTableView::updateStatusBar() {
    // Cleared first, so that a change after this point queues a new update.
    statusBarQueued_ = false;
    const std::uint64_t sent = manager_.totalSentBytes();
    const std::uint64_t received = manager_.totalReceivedBytes();
    // Rows that pass the filter, then all connections: "3/10" means seven are hidden. The byte
    // totals ignore the filter.
    counts_->setText(QStringLiteral("连接数: %1/%2").arg(proxy_->rowCount()).arg(manager_.connections().size()));
    sent_->setText(QString::fromStdString(formatBytes(sent)));
    received_->setText(QString::fromStdString(formatBytes(received)));
    total_->setText(QString::fromStdString(formatBytes(sent + received)));
}

// Reads the labels, not the manager, so it can lag behind by one queued update.
QString ConnectionTableView::statusBarText() const {
    return counts_->text() + QLatin1Char(' ') + sent_->text() + QLatin1Char(' ') + received_->text() +
           QLatin1Char(' ') + total_->text();
}

}  // namespace kv::app::views

#include "moc_ConnectionTable.cpp"
