#pragma once
// The strip at the top of the main window that says whether the rules hold: bound to the
// lifecycle status's rules notice, shown while there is one (a tinted strip with the level's
// symbol and colour, the message wrapped), hidden while the rules hold. Its close button
// hides the notice shown until the next one.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#endif

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QToolButton>

#include <optional>

namespace kv::app::views {

class RulesBanner final : public QFrame {
    Q_OBJECT
public:
    explicit RulesBanner(LifecycleStatus& status, QWidget* parent = nullptr);

    /// The notice on show; none while hidden.
    const std::optional<RulesNotice>& shown() const { return shown_; }
    QString message() const { return text_->text(); }
    QToolButton* closeButton() const { return close_; }
    static QColor colour(RulesNotice::Level level);
    static QString symbolName(RulesNotice::Level level);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    LifecycleStatus& status_;
    std::optional<RulesNotice> shown_;
    std::optional<RulesNotice> dismissed_;
    QLabel* icon_;
    QLabel* text_;
    QToolButton* close_;
};

}  // namespace kv::app::views
