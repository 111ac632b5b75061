#pragma once
// Fonts and colours the profile editor's views share.

#include <QColor>
#include <QFont>
#include <QString>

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

}  // namespace kv::app::style
