#pragma once
// The Proxies tab: the proxy table with its copy buttons and the add / edit / delete
// column; the editor sheet and the delete confirmation are window-modal.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ProxyTableModel.hpp"
#include "app/Views/ProfileEditor/ProxyEditView.hpp"
#endif

#include <QPointer>
#include <QMessageBox>
#include <QWidget>

#include <chrono>

class QPushButton;
class QTableView;
class QToolButton;

namespace kv::app {

class ProxyTableView final : public QWidget {
    Q_OBJECT
public:
    explicit ProxyTableView(ProxyTableModel& model, QWidget* parent = nullptr);

    /// How long a copy button says "Copied" after a copy.
    static constexpr std::chrono::milliseconds kCopiedShownFor{2000};

    QTableView* table() const { return table_; }
    QToolButton* addButton() const { return add_; }
    QToolButton* editButton() const { return edit_; }
    QToolButton* deleteButton() const { return delete_; }
    /// The open editor sheet or delete confirmation, if any.
    ProxyEditView* editorSheet() const { return sheet_; }
    QMessageBox* deleteAlert() const { return alert_; }

    void addProxy();
    void editProxy();
    void confirmDelete();

private:
    void setIsAdd(bool value);
    void showEditor();
    void syncSelection();
    void refreshButtons();
    void rebuildCopyButtons();
    void showCopied(QPushButton* button);

    ProxyTableModel& model_;
    QTableView* table_;
    QToolButton* add_;
    QToolButton* edit_;
    QToolButton* delete_;
    bool isAdd_ = false;
    QPointer<ProxyEditView> sheet_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kv::app
