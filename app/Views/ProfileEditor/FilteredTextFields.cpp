/*
 * Provides two line edits that report each text change to a callback, one of them passing its
 * input through a validator that rewrites it instead of refusing it.
 */
#include "app/Views/ProfileEditor/FilteredTextFields.hpp"

#include "app/Models/ProfileEditor/FilteredText.hpp"

namespace kv::app {

AllowedCharactersValidator::AllowedCharactersValidator(QString allowed, QObject* parent)
    : QValidator(parent), allowed_(std::move(allowed)) {}

// Both arguments are changed in place: QLineEdit takes back the filtered text and the cursor
// position that fits it.
QValidator::State AllowedCharactersValidator::validate(QString& input, int& pos) const {
    auto filtered = filterToAllowed(input, pos, allowed_);
    input = filtered.text;
    pos = filtered.cursor;
    return Acceptable;
}

namespace {

void setUp(QLineEdit& field, const QString& placeholder, std::function<void(const QString&)> onChange) {
    field.setPlaceholderText(placeholder);
    field.setFrame(true);
    field.setAttribute(Qt::WA_MacShowFocusRect, false);
    QObject::connect(&field, &QLineEdit::textChanged, &field, [onChange = std::move(onChange)](const QString& text) {
        if (onChange) onChange(text);
    });
}

}  // namespace

CustomTextField::CustomTextField(const QString& limitCharacters, const QString& placeholder,
                                 std::function<void(const QString&)> onChange, QWidget* parent)
    : QLineEdit(parent) {
    // The field is the validator's parent and deletes it. With an empty list no validator is set,
    // so nothing is filtered.
    if (!limitCharacters.isEmpty()) setValidator(new AllowedCharactersValidator(limitCharacters, this));
    setUp(*this, placeholder, std::move(onChange));
}

void CustomTextField::setBoundText(const QString& text) {
    // setText() moves the cursor to the end and clears the undo history, so a value that merely
    // comes back from this field must not be set again.
    if (this->text() != text) setText(text);
}

SecureTextField::SecureTextField(const QString& placeholder, std::function<void(const QString&)> onChange,
                                 QWidget* parent)
    : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setUp(*this, placeholder, std::move(onChange));
}

void SecureTextField::setBoundText(const QString& text) {
    if (this->text() != text) setText(text);
}

}  // namespace kv::app

#include "moc_FilteredTextFields.cpp"
