/*
 * Builds the connections card and swaps its body between a filterable table and a summary line.
 * The header and its toggle live as long as the panel; rebuildContent() deletes and recreates
 * everything under content_. Filter edits go from FilterInputView by signal straight to the table,
 * while changes in the manager reach the collapsed summary through a queued updateSummary(). The
 * pointers into the body are QPointers, so they turn null when the body is deleted, and the other
 * methods test them for that.
 */
#include "app/Views/MainWindow/ConnectionPanel.hpp"

#include "app/Models/ConnectionFilter.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace kv::app::views {

// The first filter type is the initial choice, so filterTypes() must not be empty.
FilterInputView::FilterInputView(QWidget* parent) : QFrame(parent), type_(filterTypes().front()) {
    setObjectName(QStringLiteral("filterInput"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    setSymbol(icon, QStringLiteral("magnifyingglass"), 14);
    field_ = new QLineEdit(this);
    field_->setFrame(false);
    field_->setPlaceholderText(QStringLiteral("过滤连接..."));
    menuButton_ = new QToolButton(this);
    menuButton_->setObjectName(QStringLiteral("filterType"));
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* menu = new QMenu(menuButton_);
    for (const QString& type : filterTypes()) {
        QAction* action = menu->addAction(type);
        // The lambda holds its own copy of the type, since the loop variable is gone when the
        // action fires.
        connect(action, &QAction::triggered, this, [this, type] { pickType(type); });
    }
    menuButton_->setMenu(menu);
    menuButton_->setText(type_ + QStringLiteral(" ▾"));
    row->addWidget(icon);
    row->addWidget(field_, 1);
    row->addWidget(menuButton_);
    connect(field_, &QLineEdit::textChanged, this, [this] { postFilterChange(); });
}

void FilterInputView::pickType(const QString& type) {
    type_ = type;
    menuButton_->setText(type_ + QStringLiteral(" ▾"));
    // The menu is searched by its text, so the action texts must stay equal to the type strings.
    // The check icon moves to the picked type and is removed from the others.
    for (QAction* action : menuButton_->menu()->actions()) {
        const bool selected = action->text() == type_;
        action->setIcon(selected ? symbolIcon(QStringLiteral("checkmark")) : QIcon());
    }
    postFilterChange();
}

void FilterInputView::postFilterChange() { emit connectionFilterChanged(field_->text(), type_); }

// Paints a translucent grey rounded background in place of the frame's own drawing; alpha 26 of
// 255 is about a tenth, so the colour behind shows through.
void FilterInputView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, QColor(128, 128, 128, 26));
}

ConnectionPanel::ConnectionPanel(ConnectionManager& manager, bool expanded, QWidget* parent)
    : CardFrame(parent), manager_(manager), expanded_(expanded) {
    setObjectName(QStringLiteral("connectionPanelContent"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 14);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 8);
    header->setSpacing(8);
    auto* icon = new QLabel(this);
    setSymbol(icon, QStringLiteral("network"), 16, QColor(0, 122, 255));
    auto* title = new QLabel(QStringLiteral("Connections"), this);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    title->setFont(headline);
    toggle_ = new QToolButton(this);
    toggle_->setObjectName(QStringLiteral("connectionPanelToggle"));
    toggle_->setAutoRaise(true);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Right-to-left layout puts the chevron after the text instead of before it.
    toggle_->setLayoutDirection(Qt::RightToLeft);
    header->addWidget(icon);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(toggle_);
    column->addLayout(header);
    connect(toggle_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
    // Written once after a push, not once per changed row.
    connect(&manager_, &ConnectionManager::connectionsChanged, this, [this] {
        // The flag lets one queued call stand for a burst: 50 changes before the event loop runs
        // again cause one update, which reads the final totals.
        if (summaryQueued_) return;
        summaryQueued_ = true;
        QMetaObject::invokeMethod(this, &ConnectionPanel::updateSummary, Qt::QueuedConnection);
    });
    // Called directly because setExpanded() would return early on an unchanged state. It needs
    // toggle_ and the column layout, so it comes last, and it emits no expandedChanged.
    rebuildContent();
}

void ConnectionPanel::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    // The body is rebuilt before the signal, so a listener already finds the new table, or null
    // after a collapse.
    rebuildContent();
    emit expandedChanged(expanded_);
}

void ConnectionPanel::rebuildContent() {
    toggle_->setText(expanded_ ? QStringLiteral("收起") : QStringLiteral("展开"));
    setSymbol(toggle_, expanded_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
    // Collapsing discards the filter bar and the table with their state.
    delete content_;
    content_ = new QWidget(this);
    auto* box = new QVBoxLayout(content_);
    box->setSpacing(0);
    if (expanded_) {
        box->setContentsMargins(14, 0, 14, 0);
        filter_ = new FilterInputView(content_);
        table_ = new ConnectionTableView(manager_, content_);
        table_->setFixedHeight(400);
        // Both ends are new, with no text in the field and no filter in the table, so they agree
        // without a first signal.
        connect(filter_, &FilterInputView::connectionFilterChanged, table_, &ConnectionTableView::applyFilter);
        box->addWidget(filter_);
        box->addSpacing(8);
        box->addWidget(table_);
    } else {
        box->setContentsMargins(14, 4, 14, 4);
        auto* row = new QHBoxLayout;
        count_ = new QLabel(content_);
        count_->setObjectName(QStringLiteral("activeConnectionCount"));
        row->addWidget(count_);
        row->addStretch(1);
        const std::array<QString, 3> symbols{QStringLiteral("arrow.up"), QStringLiteral("arrow.down"),
                                             QStringLiteral("arrow.up.arrow.down")};
        // The order of the symbols fixes the meaning of totals_: 0 is sent, 1 received, 2 their
        // sum. updateSummary() relies on it.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            auto* icon = new QLabel(content_);
            setSymbol(icon, symbols[i], 10);
            totals_[i] = new QLabel(content_);
            row->addWidget(icon);
            row->addSpacing(4);
            row->addWidget(totals_[i]);
            if (i + 1 < symbols.size()) row->addSpacing(24);
        }
        box->addLayout(row);
        // Fills the new labels at once; otherwise they would stay blank until the next change in
        // the manager.
        updateSummary();
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(content_);
}

void ConnectionPanel::updateSummary() {
    // Cleared before the early return; left set while the panel is expanded, it would block the
    // updates after a later collapse.
    summaryQueued_ = false;
    if (!count_) return;
    const std::uint64_t sent = manager_.totalSentBytes();
    const std::uint64_t received = manager_.totalReceivedBytes();
    count_->setText(QStringLiteral("活跃连接数: %1").arg(manager_.connections().size()));
    totals_[0]->setText(formatFileBytes(sent));
    totals_[1]->setText(formatFileBytes(received));
    totals_[2]->setText(formatFileBytes(sent + received));
}

// Joins what the labels show now, so a change still queued is not in it yet. Empty while expanded.
QString ConnectionPanel::summaryText() const {
    if (!count_) return {};
    return count_->text() + QLatin1Char(' ') + totals_[0]->text() + QLatin1Char(' ') + totals_[1]->text() +
           QLatin1Char(' ') + totals_[2]->text();
}

}  // namespace kv::app::views

#include "moc_ConnectionPanel.cpp"
