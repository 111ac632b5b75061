#pragma once
// One line of text that comes from outside (an error, a URL, a name, a host): cut in the
// middle or at the end to the width its layout gives it, so that it never widens the
// window; the whole text is its tooltip.

#include <QColor>
#include <QFrame>
#include <QString>

namespace kv::app::views {

/// A tooltip that shows `text` as written: a text that Qt would take for rich text (an
/// outside error quoting markup, say) is escaped.
QString plainToolTip(const QString& text);

class ElidedLabel final : public QFrame {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    /// The text as drawn at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != line_; }
    void setColour(const QColor& colour);
    void setAlignment(Qt::Alignment alignment);
    /// As wide as the whole text; it can shrink to a few characters.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QString line_;  // text_ on one line
    QColor colour_;
    Qt::TextElideMode mode_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace kv::app::views
