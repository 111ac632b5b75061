#pragma once
// Fonts, colours and sheets the profile editor's views share.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QString>

#include <functional>

namespace kv::app::style {

/// Title fonts: 1 largest, 3 smallest.
QFont titleFont(int level);
QFont headlineFont();
QFont captionFont();
QFont monospacedBodyFont();
QColor accentColor();
QColor secondaryColor();
/// Style sheet text colour for secondary texts.
QString secondaryTextStyle();
/// A word-wrapped caption label, in the secondary colour unless `secondary` is false.
QLabel* caption(const QString& text, bool secondary = true);

/// Opens a window-modal warning over `parent` with "Delete" and "Cancel"; "Delete"
/// runs `onDelete`; Cancel is the default and the escape answer. The alert deletes itself
/// when closed.
QMessageBox* openDeleteAlert(QWidget* parent, const QString& title, const QString& message,
                             std::function<void()> onDelete);

}  // namespace kv::app::style
