/*
 * Shows the proxies in a table with a copy button per row and a column of add, edit and delete
 * buttons. Selection travels from the table to the model as proxy ids, and the model's signals
 * then decide which buttons are enabled. Adding and editing open a sheet that returns at once; its
 * save callback later appends to the model or replaces an entry. Changes to the model's rows or
 * data rebuild the copy buttons, because each one remembers the row it was made for.
 */
#include "app/Views/ProfileEditor/ProxyTableView.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Views/ProfileEditor/ProxyEditView.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/LineIcons.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kv::app {

namespace {

QToolButton* columnButton(std::string_view symbol, const QString& help) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, QApplication::palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(24, 24));
    button->setFixedSize(32, 32);
    button->setToolTip(help);
    return button;
}

}  // namespace

// The model is held by reference and captured by callbacks through this view, so it must outlive
// the view.
ProxyTableView::ProxyTableView(ProxyTableModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    table_ = new QTableView;
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows can be selected together, which deletion uses; the edit button depends on what
    // the model allows for the selection.
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells are not edited in place: changes go through the sheet, where the editor model checks
    // them.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    auto* header = table_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->resizeSection(ProxyTableModel::address, 200);
    header->resizeSection(ProxyTableModel::port, 60);
    header->resizeSection(ProxyTableModel::type, 80);
    // This column takes the width that is left after the other four, which start at 200 + 60 + 80
    // + 180 = 520.
    header->setSectionResizeMode(ProxyTableModel::authentication, QHeaderView::Stretch);
    header->resizeSection(ProxyTableModel::operation, 180);

    add_ = columnButton("plus.square", QStringLiteral("Add Proxy"));
    edit_ = columnButton("square.and.pencil", QStringLiteral("Edit Selected Proxy"));
    delete_ = columnButton("trash", QStringLiteral("Delete Selected Proxies"));
    connect(add_, &QToolButton::clicked, this, &ProxyTableView::addProxy);
    connect(edit_, &QToolButton::clicked, this, &ProxyTableView::editProxy);
    connect(delete_, &QToolButton::clicked, this, &ProxyTableView::confirmDelete);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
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

    // The selection model exists only because setModel was called above. Calling setModel again
    // would install a new selection model, and this connection would have to be made again.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ProxyTableView::syncSelection);
    // Button states depend on the selection as well as on the list, so both signals lead to the
    // same refresh.
    connect(&model_, &ProxyTableModel::selectionChanged, this, &ProxyTableView::refreshButtons);
    connect(&model_, &ProxyTableModel::proxiesChanged, this, &ProxyTableView::refreshButtons);
    // Inserting or removing a row shifts those below it, which makes the row numbers held by their
    // copy buttons stale. These two signals share one signature, so a single loop can connect
    // them.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(&model_, signal, this, &ProxyTableView::rebuildCopyButtons);
    connect(&model_, &QAbstractItemModel::dataChanged, this, &ProxyTableView::rebuildCopyButtons);
    connect(&model_, &QAbstractItemModel::modelReset, this, &ProxyTableView::rebuildCopyButtons);
    // The signals report later changes only; these two calls set up the proxies already in the
    // model.
    rebuildCopyButtons();
    refreshButtons();
}

// Logs changes, not calls: the flag starts as false, so a first edit logs nothing here, while a
// first add logs "true".
void ProxyTableView::setIsAdd(bool value) {
    if (value == isAdd_) return;
    isAdd_ = value;
    KV_LOG_FN(appLog(), kv::log::Level::info, "body", std::string("isAdd changed to: ") + (value ? "true" : "false"));
}

void ProxyTableView::addProxy() {
    // The slot is public and can be called without the button, so it repeats the check that
    // enables the button.
    if (!model_.canAdd()) return;
    setIsAdd(true);
    KV_LOG_FN(appLog(), kv::log::Level::info, "body", "add proxy: true");
    showEditor();
}

void ProxyTableView::editProxy() {
    if (!model_.canEdit() || !model_.firstSelected()) return;
    setIsAdd(false);
    KV_LOG_FN(appLog(), kv::log::Level::info, "body", "edit proxy: false");
    showEditor();
}

// setIsAdd must have run first, since isAdd_ picks the branch. With nothing to edit the function
// returns before the sheet is touched.
void ProxyTableView::showEditor() {
    model_.traceSheet(isAdd_);
    if (isAdd_) {
        sheet_ = new ProxyEditView(
            std::nullopt, [this](const ProxyTableModel::Proxy& proxy) { model_.append(proxy); }, this);
    } else if (auto found = model_.proxyToEdit()) {
        // The position is copied into the callback when the sheet opens, so a later change of
        // selection does not redirect the save to another row.
        const auto position = found->first;
        sheet_ = new ProxyEditView(
            found->second, [this, position](const ProxyTableModel::Proxy& proxy) { model_.replace(position, proxy); },
            this);
    } else {
        return;
    }
    // The sheet deletes itself when closed, and the QPointer then becomes null, so editorSheet()
    // does not return a dangling pointer. open() does not block; the result arrives through the
    // callback.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->open();
}

void ProxyTableView::confirmDelete() {
    if (!model_.canDelete()) return;
    // The message is taken from the model when the alert opens. The deletion itself is left to the
    // callback given to the alert.
    alert_ = style::openDeleteAlert(this, QStringLiteral("Delete Proxy"), model_.deleteMessage(),
                                    [this] { model_.deleteSelected(); });
}

// Rows are turned into ids because a row number changes when an earlier row is removed, while an
// id stays with its proxy. The row indexes proxies() directly, so table order and list order must
// stay the same; a sorting proxy model in between would break this.
void ProxyTableView::syncSelection() {
    std::set<std::string> ids;
    for (const auto& index : table_->selectionModel()->selectedRows())
        ids.insert(model_.proxies()[static_cast<std::size_t>(index.row())].id);
    model_.setSelection(std::move(ids));
}

void ProxyTableView::refreshButtons() {
    add_->setEnabled(model_.canAdd());
    edit_->setEnabled(model_.canEdit());
    delete_->setEnabled(model_.canDelete());
}

// The button says for a moment that the command is on the clipboard.
void ProxyTableView::showCopied(QPushButton* button) {
    button->setText(QStringLiteral("Copied"));
    button->setIcon(symbolIcon("checkmark.circle.fill", QColor(52, 199, 89)));
    // The timer is looked up by name among the button's children, so repeated clicks reuse one
    // timer. As a child it is destroyed with the button, and its callback cannot reach a button
    // that is gone.
    auto* restore = button->findChild<QTimer*>(QStringLiteral("copiedTimer"));
    if (!restore) {
        restore = new QTimer(button);
        restore->setObjectName(QStringLiteral("copiedTimer"));
        restore->setSingleShot(true);
        connect(restore, &QTimer::timeout, button, [button] {
            button->setText(QStringLiteral("Copy Test Command"));
            button->setIcon(symbolIcon("doc.on.clipboard", QApplication::palette().color(QPalette::ButtonText)));
        });
    }
    // Starting a running timer restarts it. A second copy 1500 ms after the first therefore keeps
    // "Copied" until 1500 + 2000 = 3500 ms.
    restore->start(kCopiedShownFor);
}

// Makes new buttons for all rows, not just the changed ones. A button that was showing "Copied" is
// replaced by one with the normal label.
void ProxyTableView::rebuildCopyButtons() {
    for (int row = 0; row < model_.rowCount(); ++row) {
        const auto index = model_.index(row, ProxyTableModel::operation);
        auto* button =
            new QPushButton(symbolIcon("doc.on.clipboard", QApplication::palette().color(QPalette::ButtonText)),
                            QStringLiteral("Copy Test Command"));
        button->setFlat(true);
        button->setEnabled(model_.data(index, ProxyTableModel::copyEnabledRole).toBool());
        button->setToolTip(model_.data(index, Qt::ToolTipRole).toString());
        // The row is captured by value and is right only until the rows move, which is why the row
        // signals rebuild the buttons. If the model reports that nothing was copied, the label
        // stays as it is.
        connect(button, &QPushButton::clicked, this, [this, row, button] {
            if (!model_.copyTestCurlCommand(row)) return;
            showCopied(button);
        });
        table_->setIndexWidget(index, button);  // replaces (and deletes) the previous one
    }
}

}  // namespace kv::app

#include "moc_ProxyTableView.cpp"
