/*
 * Declares a layout whose height follows from its width: heightForWidth() gets it from arrange(),
 * run on a rectangle of height 0 with apply false.
 */
#pragma once
// A layout that places its items left to right and wraps them onto new rows.

#include <QLayout>
#include <QList>

namespace kv::app::views {

class FlowLayout final : public QLayout {
public:
    FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    // QList::value() gives null for an index out of range, which QLayout relies on to end its walk
    // over the items.
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override { return minimumSize(); }
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int horizontal_;
    int vertical_;
};

}  // namespace kv::app::views
