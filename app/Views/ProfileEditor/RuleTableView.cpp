/*
 * Shows the rules in a table beside a column of add, edit and delete buttons, and turns each user
 * action into a call on the model. Selection travels from the table to the model as rule ids, and
 * the model's own signal then updates the buttons. Adding, editing and deleting open window-modal
 * dialogs that return at once; their callbacks change the model later. The move buttons are
 * widgets bound to row numbers, so row changes signalled by the model rebuild them for the whole
 * table.
 */
#include "app/Views/ProfileEditor/RuleTableView.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/LineIcons.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kv::app {

namespace {

// The button comes without a parent, so the caller must put it into a layout or set one. Its icon
// is drawn in the palette colour of this moment.
QToolButton* iconButton(std::string_view symbol, const QString& help, int size, int iconSize) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, QApplication::palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setFixedSize(size, size);
    button->setToolTip(help);
    return button;
}

// Text cells of at most two lines, cut at the tail; "Any" faded; the Action cell in
// a 12-point font.
class TwoLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The style first draws the cell with its text emptied, which keeps the native background and
    // selection. The text is then painted by hand, because the limit of two lines with a cut tail
    // is worked out here.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        QFont font = opt.font;
        if (index.column() == RuleTableModel::action) font.setPixelSize(12);
        QColor color =
            opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text);
        // Comes after the selection colour on purpose: a cell with this role stays faded even in a
        // selected row.
        if (index.data(RuleTableModel::isAnyRole).toBool()) {
            color = style::secondaryColor();
            color.setAlphaF(0.6f);
        }
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(2, 2, -2, -2);
        const auto lines = layoutTwoLines(text, font, area.width());
        const int lineHeight = QFontMetrics(font).lineSpacing();
        const int height = lineHeight * static_cast<int>(lines.size());
        const bool top = (opt.displayAlignment & Qt::AlignTop) != 0;
        // Centres the block of lines unless the cell asks for the top. With an area 40 high and
        // two lines of 16, the text starts (40 - 32) / 2 = 4 below the area's top.
        int y = top ? area.top() : area.top() + (area.height() - height) / 2;
        painter->save();
        painter->setFont(font);
        painter->setPen(color);
        for (const auto& line : lines) {
            painter->drawText(QRect(area.left(), y, area.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight;
        }
        painter->restore();
    }

private:
    // Returns no lines for empty text or a cell without width, one line when the text fits, and
    // otherwise two. Each returned string is drawn as a line of its own, so the caller does no
    // wrapping.
    static std::vector<QString> layoutTwoLines(const QString& text, const QFont& font, int width) {
        std::vector<QString> lines;
        if (text.isEmpty() || width <= 0) return lines;
        const QFontMetrics metrics(font);
        QTextLayout layout(text, font);
        QTextOption option;
        // A word longer than the cell, such as a long host name, is broken inside the word instead
        // of running past the edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        while (lines.size() < 2) {
            QTextLine line = layout.createLine();
            // The layout has used up the text, so short texts leave the loop after one line.
            if (!line.isValid()) break;
            line.setLineWidth(width);
            QString piece = text.mid(line.textStart(), line.textLength());
            // The second line is given all the remaining text, not just the part that fits, so
            // that eliding can tell whether something is cut and add the ellipsis. Line breaks in
            // the rest become spaces to keep it on one line.
            if (lines.size() == 1)
                piece = metrics.elidedText(text.mid(line.textStart()).replace('\n', ' '), Qt::ElideRight, width);
            lines.push_back(piece.trimmed());
        }
        layout.endLayout();
        return lines;
    }
};

}  // namespace

RuleTableView::RuleTableView(RuleTableModel& model, const ApplicationPickerPlaces& places, QWidget* parent)
    : QWidget(parent), model_(model), places_(places) {
    table_ = new QTableView;
    // Must come before the header is set up by column number and before the selection model is
    // connected: setting a model creates both the header sections and a new selection model.
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the table is made its parent.
    table_->setItemDelegate(new TwoLineDelegate(table_));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(44);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(true);
    auto* header = table_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::Stretch);
    // These two columns hold controls of a known size and stay out of the stretching. The move
    // column needs two 24-pixel buttons, a gap of 4 and margins of 2 on each side, 56 in all,
    // which fits in 64.
    header->setSectionResizeMode(RuleTableModel::enabled, QHeaderView::Fixed);
    header->resizeSection(RuleTableModel::enabled, 30);
    header->setSectionResizeMode(RuleTableModel::move, QHeaderView::Fixed);
    header->resizeSection(RuleTableModel::move, 64);

    add_ = iconButton("plus.square", QStringLiteral("Add Rule"), 32, 24);
    edit_ = iconButton("square.and.pencil", QStringLiteral("Edit Selected Rule"), 32, 24);
    delete_ = iconButton("trash", QStringLiteral("Delete Selected Rules"), 32, 24);
    connect(add_, &QToolButton::clicked, this, &RuleTableView::addRule);
    connect(edit_, &QToolButton::clicked, this, &RuleTableView::editRule);
    connect(delete_, &QToolButton::clicked, this, &RuleTableView::confirmDelete);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(8, 0, 0, 0);
    buttons->setSpacing(12);
    buttons->addWidget(add_, 0, Qt::AlignHCenter);
    buttons->addWidget(edit_, 0, Qt::AlignHCenter);
    buttons->addWidget(delete_, 0, Qt::AlignHCenter);
    buttons->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RuleTableView::syncSelection);
    connect(&model_, &RuleTableModel::selectionChanged, this, &RuleTableView::refreshButtons);
    // These two signals share one signature and can go through a loop; rowsMoved carries other
    // arguments and is connected separately.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(&model_, signal, this, &RuleTableView::rebuildMoveButtons);
    connect(&model_, &QAbstractItemModel::rowsMoved, this, &RuleTableView::rebuildMoveButtons);
    connect(&model_, &QAbstractItemModel::modelReset, this, &RuleTableView::rebuildMoveButtons);
    // Rows already in the model send no signal, so the first buttons and enabled states are set by
    // hand.
    rebuildMoveButtons();
    refreshButtons();
}

// Gives two nulls when the row has no move cell. The order {up, down} rests on rebuildMoveButtons
// giving `up` its parent before `down`, since children are found in that order.
std::pair<QToolButton*, QToolButton*> RuleTableView::moveButtons(int row) const {
    auto* cell = table_->indexWidget(model_.index(row, RuleTableModel::move));
    if (!cell) return {nullptr, nullptr};
    auto buttons = cell->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
    if (buttons.size() != 2) return {nullptr, nullptr};
    return {buttons[0], buttons[1]};
}

void RuleTableView::setIsAddRule(bool value) {
    if (value == isAddRule_) return;
    isAddRule_ = value;
    KV_LOG_FN(appLog(), kv::log::Level::info, "body",
              std::string("isAddRule changed to: ") + (value ? "true" : "false"));
}

void RuleTableView::addRule() {
    setIsAddRule(true);
    showEditor();
}

void RuleTableView::editRule() {
    // This method is public and can be called without the button, so the button's disabled state
    // is not enough of a guard.
    if (!model_.canEdit()) return;
    setIsAddRule(false);
    showEditor();
}

// Opens the sheet for a new rule or for the one the model names, as isAddRule_ says, so the flag
// must be set first. If the model has no rule to edit, nothing opens.
void RuleTableView::showEditor() {
    if (isAddRule_) {
        sheet_ = new RuleEditorView(
            model_.proxies(), std::nullopt, [this](const RuleTableModel::Rule& rule) { model_.append(rule); }, places_,
            this);
    } else if (auto found = model_.ruleToEdit()) {
        // Copied into the callback by value, because `found` is gone by the time the sheet saves.
        // The edited rule goes back to the position it had when the sheet opened.
        const auto position = found->first;
        sheet_ = new RuleEditorView(
            model_.proxies(), found->second,
            [this, position](const RuleTableModel::Rule& rule) { model_.replace(position, rule); }, places_, this);
    } else {
        return;
    }
    // The sheet deletes itself when closed, and the QPointer `sheet_` then turns null.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->open();
}

// The message is composed now, but the deletion runs only when the alert is answered and acts on
// the model's selection at that time.
void RuleTableView::confirmDelete() {
    if (!model_.canDelete()) return;
    alert_ = style::openDeleteAlert(this, QStringLiteral("Delete Rule"), model_.deleteMessage(),
                                    [this] { model_.deleteSelected(); });
}

// Table rows are used directly as indexes into the model's rules, so both must keep the same
// order. The model receives ids, which still name the same rules after rows move.
void RuleTableView::syncSelection() {
    std::set<std::string> ids;
    for (const auto& index : table_->selectionModel()->selectedRows())
        ids.insert(model_.rules()[static_cast<std::size_t>(index.row())].id);
    model_.setSelection(std::move(ids));
}

void RuleTableView::refreshButtons() {
    edit_->setEnabled(model_.canEdit());
    delete_->setEnabled(model_.canDelete());
}

// Rebuilds every row, because a change at one place shifts the row numbers held by the others and
// can alter which rows may move. If row 0 of three is removed, the old row 1 becomes row 0, yet
// its buttons would still call moveUp(1).
void RuleTableView::rebuildMoveButtons() {
    for (int row = 0; row < model_.rowCount(); ++row) {
        const auto index = model_.index(row, RuleTableModel::move);
        auto* cell = new QWidget;
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(2, 0, 2, 0);
        layout->setSpacing(4);
        auto* up = iconButton("chevron.up", QString(), 24, 16);
        auto* down = iconButton("chevron.down", QString(), 24, 16);
        // The parents are set in this order because moveButtons reads the children back as {up,
        // down}.
        up->setParent(cell);
        down->setParent(cell);
        up->setEnabled(model_.data(index, RuleTableModel::canMoveUpRole).toBool());
        down->setEnabled(model_.data(index, RuleTableModel::canMoveDownRole).toBool());
        connect(up, &QToolButton::clicked, this, [this, row] { model_.moveUp(row); });
        connect(down, &QToolButton::clicked, this, [this, row] { model_.moveDown(row); });
        layout->addWidget(up);
        layout->addWidget(down);
        // The table takes ownership of the cell and disposes of the one it replaces through the
        // event loop, so a button may cause this rebuild while its own click is still being
        // handled.
        table_->setIndexWidget(index, cell);
    }
}

}  // namespace kv::app

#include "moc_RuleTableView.cpp"
