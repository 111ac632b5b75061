#pragma once
// The banner at the main window's bottom edge: the type's symbol and colour, the
// message and a close button.

#include <QFrame>
#include <QLabel>
#include <QToolButton>

namespace kv::app::views {

class MessageBanner final : public QFrame {
    Q_OBJECT
public:
    enum class MessageType { success, error, warning };

    explicit MessageBanner(QWidget* parent = nullptr);

    void show(const QString& message, MessageType type);
    QString message() const { return text_->text(); }
    MessageType type() const { return type_; }
    static QString symbolName(MessageType type);
    static QColor colour(MessageType type);

signals:
    /// The close button was pressed.
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* icon_;
    QLabel* text_;
    QToolButton* close_;
    MessageType type_ = MessageType::error;
};

}  // namespace kv::app::views
