/*
 * Declares a dialog that owns its editor model by value and reaches its controls through raw
 * pointers. User input goes into the model, refresh brings the model's state back to the controls,
 * and saveProxy passes the result to the stored callback.
 */
#pragma once
// The sheet that adds or edits one proxy: address, port (digits only, capped),
// authentication. The proxy reaches `onSave` only when the port reads as 1-65535.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ProxyEditorModel.hpp"
#endif

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kv::app {

class CustomTextField;
class SecureTextField;

class ProxyEditView final : public QDialog {
    Q_OBJECT
public:
    using Proxy = ProxyProfile::ProxyList::Proxy;

    // Pass std::nullopt to add a proxy, or an existing one to edit it. An empty `onSave` is
    // allowed; confirming then just closes the dialog.
    ProxyEditView(const std::optional<Proxy>& selectedProxy, std::function<void(const Proxy&)> onSave,
                  QWidget* parent = nullptr);

    ProxyEditorModel& model() { return model_; }

    // The controls, for tests.
    CustomTextField* addressField() const { return address_; }
    CustomTextField* portField() const { return port_; }
    QCheckBox* authenticationToggle() const { return authToggle_; }
    CustomTextField* usernameField() const { return username_; }
    SecureTextField* passwordField() const { return password_; }
    QLabel* portErrorLabel() const { return portError_; }
    QLabel* credentialsErrorLabel() const { return credentialsError_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Does nothing while the model cannot confirm, so calling it without the button is harmless.
    void saveProxy();

private:
    void refresh();

    ProxyEditorModel model_;
    std::function<void(const Proxy&)> onSave_;
    // The widgets belong to Qt's parent tree and must not be deleted through these pointers.
    CustomTextField* address_;
    QLabel* addressError_;
    CustomTextField* port_;
    QLabel* portError_;
    QCheckBox* authToggle_;
    CustomTextField* username_;
    SecureTextField* password_;
    QLabel* credentialsError_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

}  // namespace kv::app
