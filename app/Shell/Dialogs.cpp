/*
 * Shows the shell's dialogs in two ways. Save panels and plain messages are coroutines that open a
 * dialog, await its finished signal and leave the event loop free, while lifecycle alerts block
 * their caller until they are answered. An awaited dialog is owned by its coroutine and is deleted
 * when that ends. The parent window is held weakly, so once it is gone new dialogs have no parent,
 * and the awaited ones become application-modal.
 */
#include "app/Shell/Dialogs.hpp"

#include "app/Models/AppLog.hpp"

#include <QFileDialog>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace kv::app {

namespace {
// A person may leave a dialog open for long; the wait still ends some day.
constexpr std::chrono::hours kDialogLimit{24};

kv::task::Async<void> showMessage(QWidget* window, kv::task::Scheduler& scheduler, QMessageBox::Icon icon,
                                  const std::string& title, const std::string& text) {
    auto box = std::make_unique<QMessageBox>(icon, QString::fromStdString(title), QString::fromStdString(text),
                                             QMessageBox::Ok, window);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // The wait is set up before the box opens, so an early close is not missed. The cast is there
    // because `finished` is a signal of QDialog.
    auto closed =
        kv::task::nextSignal(static_cast<QDialog*>(box.get()), &QDialog::finished, kDialogLimit, {}, scheduler);
    // open() returns at once, unlike exec(); the coroutine then suspends at the co_await.
    box->open();
    // A close and an expired limit are treated alike: either way the box is deleted on return.
    auto outcome = co_await closed;
    (void)outcome;
}
}  // namespace

// Gives nullopt when the panel is cancelled, the wait runs out or nothing is selected, so a caller
// cannot tell these apart.
kv::task::Async<std::optional<std::filesystem::path>> DialogFilePanels::chooseSaveLocation(std::string suggestedName,
                                                                                           std::string extension) {
    auto dialog = std::make_unique<QFileDialog>(window_.data());
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile lets the user type the name of a file that does not exist yet.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QString::fromStdString("*." + extension));
    // With the extension "log", the filter is "*.log" and a typed "report" comes back as
    // "report.log".
    dialog->setDefaultSuffix(QString::fromStdString(extension));
    dialog->setDirectory(QString::fromStdString(folder_.start().string()));
    dialog->selectFile(QString::fromStdString(suggestedName));
    dialog->setWindowModality(window_ ? Qt::WindowModal : Qt::ApplicationModal);
    auto closed =
        kv::task::nextSignal(static_cast<QDialog*>(dialog.get()), &QDialog::finished, kDialogLimit, {}, scheduler_);
    // A weak pointer, which turns null by itself when the coroutine deletes the dialog; no exit
    // path has to clear it.
    panel_ = dialog.get();
    dialog->open();
    auto outcome = co_await closed;
    // The reply is tested first because the result code is there to read only when the signal
    // arrived.
    if (!outcome.replied() || std::get<0>(*outcome.value) != QDialog::Accepted) co_return std::nullopt;
    const auto files = dialog->selectedFiles();
    if (files.isEmpty()) co_return std::nullopt;
    std::filesystem::path chosen(files.front().toStdString());
    // Reached for a confirmed choice alone, so cancelling leaves the remembered folder as it was.
    folder_.remember(chosen);
    co_return chosen;
}

kv::task::Async<void> MessageAlerts::critical(std::string message) {
    auto shown = showMessage(window_.data(), scheduler_, QMessageBox::Critical, "Kestrelvane", message);
    co_await shown;
}

// Title and message live in this coroutine's frame, so the references showMessage() takes stay
// valid until the box is closed.
kv::task::Async<void> MessageAlerts::information(std::string title, std::string message) {
    auto shown = showMessage(window_.data(), scheduler_, QMessageBox::Information, title, message);
    co_await shown;
}

// Blocks in a nested event loop, so other events of the application still run before this returns.
int MessageBoxAlertPresenter::runModal(const Alert& alert) {
    // What the user is shown is in the log too: a report names the dialog and its cause.
    std::string text = alert.informativeText;
    // Works on a copy; the box shows the text with its line breaks.
    std::replace(text.begin(), text.end(), '\n', ' ');  // one log line
    KV_INFO(appLog(), "显示对话框: " + alert.messageText + " / " + text);
    QMessageBox box(window_.data());
    // The message titles the box too, which tells it apart from the main window.
    box.setWindowTitle(QString::fromStdString(alert.messageText));
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    switch (alert.style) {
        case AlertStyle::informational: box.setIcon(QMessageBox::Information); break;
        case AlertStyle::warning: box.setIcon(QMessageBox::Warning); break;
        case AlertStyle::critical: box.setIcon(QMessageBox::Critical); break;
    }
    // One role for every button keeps them in the given order.
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    // Enter presses the first button. With no titles given, Qt supplies its own OK button, which
    // is not in `buttons`, so the result is kAlertClosed.
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    // The answer is the button's position: the second of three gives kAlertFirstButtonReturn + 1.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return kAlertFirstButtonReturn + static_cast<int>(i);
    return kAlertClosed;
}

}  // namespace kv::app
