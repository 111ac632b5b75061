#include "app/Views/ModalWindowController.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace kv::app {

class ModalWindowController::Window final : public QDialog {
public:
    explicit Window(ModalWindowController& controller) : controller_(controller) {}

protected:
    // The title bar's close button, and close() from the controller.
    void closeEvent(QCloseEvent* event) override {
        if (!controller_.closingFromController_ && !controller_.windowShouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        controller_.windowWillClose();
    }
    // Escape closes nothing here: the content decides what it means.
    void reject() override { emit controller_.escapePressed(); }

private:
    ModalWindowController& controller_;
};

ModalWindowController::ModalWindowController(const QString& title, QSize size, Qt::WindowFlags style,
                                             std::function<bool()> onClose, QObject* parent)
    : QObject(parent), onClose_(std::move(onClose)), window_(std::make_unique<Window>(*this)) {
    window_->setWindowFlags(Qt::Dialog | style);
    window_->resize(size);
    window_->setWindowTitle(title);
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size);
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
}

ModalWindowController::~ModalWindowController() {
    stopModal();
    // The window goes before the rest of the controller; hiding it first lets its content
    // see itself disappear while everything is still alive. No close check runs now.
    closingFromController_ = true;
    window_->hide();
    window_.reset();
}

QDialog* ModalWindowController::window() const { return window_.get(); }

void ModalWindowController::runModal() {
    window_->setWindowModality(Qt::ApplicationModal);
    sessionRunning_ = true;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void ModalWindowController::stopModal() {
    if (!sessionRunning_) return;
    sessionRunning_ = false;
    emit modalSessionEnded();
}

void ModalWindowController::closeWindow() {
    if (onClose_ && !onClose_()) return;
    stopModal();
    // Bound to this controller: a controller released first leaves nothing to close.
    QTimer::singleShot(0, this, [this] {
        if (!window_ || !window_->isVisible()) return;
        closingFromController_ = true;
        window_->close();
        closingFromController_ = false;
    });
}

bool ModalWindowController::windowShouldClose() { return onClose_ ? onClose_() : true; }

void ModalWindowController::windowWillClose() {
    if (window_ && window_->isVisible()) {
        ++closedCount_;
        emit windowClosed();
    }
    stopModal();
}

}  // namespace kv::app

#include "moc_ModalWindowController.cpp"
