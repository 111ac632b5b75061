#pragma once
// The sheet that adds or edits one rule: name, enabled flag, the three match lists
// (targets and ports checked as typed), the action and its proxy, an application
// picker and three help alerts. The rule reaches `onSave` only when it passes.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Models/ProfileEditor/RuleEditorModel.hpp"
#endif

#include <QDialog>
#include <QPointer>
#include <QFileDialog>
#include <QMessageBox>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kv::app {

class RuleEditorView final : public QDialog {
    Q_OBJECT
public:
    using Rule = ProxyProfile::RuleList::Rule;
    using Proxy = ProxyProfile::ProxyList::Proxy;

    /// `places` (where the application picker looks) outlives the view.
    RuleEditorView(const std::vector<Proxy>& settingProxies, const std::optional<Rule>& selectedRule,
                   std::function<void(const Rule&)> onSave, const ApplicationPickerPlaces& places,
                   QWidget* parent = nullptr);

    RuleEditorModel& model() { return model_; }

    // The controls, for tests.
    QLineEdit* nameField() const { return name_; }
    QPlainTextEdit* applicationsEditor() const { return applications_; }
    QPlainTextEdit* targetsEditor() const { return targets_; }
    QLineEdit* portsField() const { return ports_; }
    QLabel* targetsMessage() const { return targetsMessage_; }
    QLabel* targetsNote() const { return targetsNote_; }
    QLabel* applicationsNote() const { return applicationsNote_; }
    QLabel* portsMessage() const { return portsMessage_; }
    QLabel* domainNote() const { return domainNote_; }
    QComboBox* actionPicker() const { return action_; }
    QComboBox* proxyPicker() const { return proxy_; }
    QPushButton* confirmButton() const { return confirm_; }
    QMessageBox* errorAlert() const { return errorAlert_; }
    QMessageBox* helpAlert() const { return helpAlert_; }

    void saveRule();
    void showAppPicker();
    /// "Applications", "Target Hosts" or "Target Ports".
    void showHelp(const QString& section);

    static QString applicationsHelpText();
    static QString targetHostsHelpText();
    static QString targetPortsHelpText();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    /// Takes the height that the sheet's width asks for: wrapped messages need more than the
    /// layout's own minimum, and would otherwise be laid over the fields.
    void fitHeight();
    void showHelpAlert(const QString& title, const QString& message);

public:
    /// The picker's answer: the chosen files' application names join the list.
    void applyPickedFiles(const QStringList& files);

private:
    RuleEditorModel model_;
    std::function<void(const Rule&)> onSave_;
    const ApplicationPickerPlaces& places_;
    bool appeared_ = false;
    QLineEdit* name_;
    QCheckBox* enabled_;
    QPlainTextEdit* applications_;
    QPushButton* picker_;
    QPlainTextEdit* targets_;
    QLabel* targetsMessage_;
    QLabel* targetsNote_;  // what valid targets take other than as written
    QLabel* applicationsNote_;  // what naming hosts costs the applications
    QLabel* domainNote_;
    QLineEdit* ports_;
    QLabel* portsMessage_;
    QComboBox* action_;
    QComboBox* proxy_;
    QPushButton* cancel_;
    QPushButton* confirm_;
    QPointer<QMessageBox> errorAlert_;
    QPointer<QMessageBox> helpAlert_;
    QPointer<QFileDialog> filePanel_;
};

}  // namespace kv::app
