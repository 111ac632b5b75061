#pragma once
// The banner at the main window's bottom edge, in the window's layout below its content
// (it never lies over a control): a card as wide as the window allows, with the type's
// symbol and colour, the message wrapped over up to four lines (cut after that, whole in
// the tooltip) and a close button.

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

    static constexpr int kMaxLines = 4;

    void show(const QString& message, MessageType type);
    QString message() const { return message_; }
    /// The lines as drawn at the current width (the last one cut when the message is longer).
    QStringList shownLines() const;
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
    QWidget* text_;
    QString message_;
    QToolButton* close_;
    MessageType type_ = MessageType::error;
};

}  // namespace kv::app::views
