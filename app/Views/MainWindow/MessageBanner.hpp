#pragma once
// The banner at the main window's bottom edge: a small card centred in a 32-point
// strip, with the type's symbol and colour, the message on one line (cut when too long)
// and a close button.

#include "app/Views/ElidedLabel.hpp"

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
    /// The card inside the strip.
    QWidget* card() const { return card_; }

signals:
    /// The close button was pressed.
    void closeRequested();

private:
    QWidget* card_;
    QLabel* icon_;
    ElidedLabel* text_;
    QToolButton* close_;
    MessageType type_ = MessageType::error;
};

}  // namespace kv::app::views
