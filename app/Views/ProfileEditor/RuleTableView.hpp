#pragma once
// The Rules tab: the rule table in engine order (toggle, lists, action, moves) and
// the add / edit / delete column; the editor sheet and the delete confirmation are
// window-modal.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Models/ProfileEditor/RuleTableModel.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#endif

#include <QPointer>
#include <QMessageBox>
#include <QWidget>

class QTableView;
class QToolButton;

namespace kv::app {

class RuleTableView final : public QWidget {
    Q_OBJECT
public:
    /// `places` serves the rule editor's application picker and outlives the view.
    RuleTableView(RuleTableModel& model, const ApplicationPickerPlaces& places, QWidget* parent = nullptr);

    QTableView* table() const { return table_; }
    QToolButton* addButton() const { return add_; }
    QToolButton* editButton() const { return edit_; }
    QToolButton* deleteButton() const { return delete_; }
    RuleEditorView* editorSheet() const { return sheet_; }
    QMessageBox* deleteAlert() const { return alert_; }
    /// The move buttons of a row: {up, down}.
    std::pair<QToolButton*, QToolButton*> moveButtons(int row) const;

    void addRule();
    void editRule();
    void confirmDelete();

private:
    void setIsAddRule(bool value);
    void showEditor();
    void syncSelection();
    void refreshButtons();
    void rebuildMoveButtons();

    RuleTableModel& model_;
    const ApplicationPickerPlaces& places_;
    QTableView* table_;
    QToolButton* add_;
    QToolButton* edit_;
    QToolButton* delete_;
    bool isAddRule_ = false;
    QPointer<RuleEditorView> sheet_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kv::app
