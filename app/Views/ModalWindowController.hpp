#pragma once
// Controller of one application-modal window: the window is an application-modal
// QDialog; the "modal session" runs from runModal() until the first stop request,
// which emits modalSessionEnded() once. Callers await that signal through the task
// layer instead of a nested event loop.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>
#include <memory>

namespace kv::app {

class ModalWindowController : public QObject {
    Q_OBJECT
public:
    /// `onClose` is asked before the window closes (true lets it close); may be empty.
    /// The window is centred and hidden until runModal().
    ModalWindowController(const QString& title, QSize size, Qt::WindowFlags style, std::function<bool()> onClose,
                          QObject* parent = nullptr);
    /// Ends a running modal session; the window goes with the controller.
    ~ModalWindowController() override;

    QDialog* window() const;

    /// Shows the window application-modal, in front and active; the session runs.
    void runModal();
    bool isModalSessionRunning() const { return sessionRunning_; }
    /// Ends the modal session (once; later calls do nothing).
    void stopModal();

    /// For the hosted content: consults onClose, stops the session and closes the
    /// window on a later turn of the event loop.
    void closeWindow();

    /// Windows actually closed (a hidden window is not closed again).
    int closedCount() const { return closedCount_; }

signals:
    void modalSessionEnded();
    void windowClosed();
    /// Escape was pressed in the window (which closes nothing by itself).
    void escapePressed();

private:
    class Window;
    friend class Window;
    bool windowShouldClose();
    void windowWillClose();

    std::function<bool()> onClose_;
    std::unique_ptr<Window> window_;
    bool sessionRunning_ = false;
    bool closingFromController_ = false;
    int closedCount_ = 0;
};

}  // namespace kv::app
