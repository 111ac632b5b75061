#pragma once
// A section of the main window: a header (symbol, title, one-line status with an
// optional red warning at the trailing end, cut to one line) above the section's content, on a rounded
// panel, white in light appearance and dark grey in dark appearance.

#include "app/Views/ElidedLabel.hpp"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include <optional>

namespace kv::app::views {

/// Dark appearance: the palette's window colour is dark.
bool isDarkPalette(const QPalette& palette);

class CardFrame : public QFrame {
    Q_OBJECT
public:
    explicit CardFrame(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SectionCard final : public CardFrame {
    Q_OBJECT
public:
    SectionCard(const QString& title, const QString& systemImage, QWidget* parent = nullptr);

    /// The section's body goes here.
    QVBoxLayout* contentLayout() const { return content_; }
    void setStatus(std::optional<QString> statusText, std::optional<QString> statusWarning = std::nullopt);

    QString title() const { return title_->text(); }
    /// The status line as shown ("" when hidden) and its red part.
    QString statusText() const { return status_->isVisibleTo(this) ? status_->text() : QString(); }
    QString statusWarning() const { return warning_->isVisibleTo(this) ? warning_->text() : QString(); }
    /// The red part as drawn: cut to the header's room, the whole text in its tooltip.
    ElidedLabel* warningLabel() const { return warning_; }

private:
    QLabel* title_;
    ElidedLabel* status_;
    ElidedLabel* warning_;
    QVBoxLayout* content_;
};

}  // namespace kv::app::views
