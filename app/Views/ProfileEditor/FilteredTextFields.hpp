#pragma once
// Line edits bound to a text: CustomTextField drops every character (grapheme
// cluster) that is not in its list the moment it is typed or pasted, keeping the
// cursor; SecureTextField masks what is typed and hands it on unchanged.

#include <QLineEdit>
#include <QValidator>

#include <functional>

namespace kv::app {

/// Rewrites the input to its allowed clusters; never refuses an edit.
class AllowedCharactersValidator final : public QValidator {
    Q_OBJECT
public:
    explicit AllowedCharactersValidator(QString allowed, QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

private:
    QString allowed_;
};

class CustomTextField final : public QLineEdit {
    Q_OBJECT
public:
    /// `limitCharacters` empty: every character is allowed. `onChange` receives every
    /// change of the text (typed, pasted or filtered).
    CustomTextField(const QString& limitCharacters, const QString& placeholder,
                    std::function<void(const QString&)> onChange, QWidget* parent = nullptr);

    /// The bound value changed elsewhere: the field follows when it differs.
    void setBoundText(const QString& text);
};

class SecureTextField final : public QLineEdit {
    Q_OBJECT
public:
    SecureTextField(const QString& placeholder, std::function<void(const QString&)> onChange,
                    QWidget* parent = nullptr);
    void setBoundText(const QString& text);
};

}  // namespace kv::app
