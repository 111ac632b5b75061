/*
 * Builds the form for one proxy and keeps it in step with an editor model. Typing and toggling
 * call the model's setters, the model's changed signal calls refresh, and refresh writes the port,
 * credentials, messages and button state back into the controls. The address is the exception: it
 * is put into its field once, in the constructor, and afterwards flows only from field to model.
 * Confirming runs saveProxy, which hands the finished proxy to the callback before the dialog
 * closes; cancelling closes it without that call.
 */
#include "app/Views/ProfileEditor/ProxyEditView.hpp"

#include "app/Views/ProfileEditor/FilteredTextFields.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv::app {

namespace {

// The fixed width makes the fields of the address, port, username and password rows start at the
// same x position.
QLabel* rowLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setFixedWidth(80);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Starts hidden, so an untouched form reserves no room for a message; refresh shows it when the
// model reports an error. The left margin of 84 is the 80 of rowLabel plus 4, which puts the
// message under the field, not under its label.
QLabel* errorLabel() {
    auto* label = new QLabel;
    label->setFont(style::captionFont());
    label->setStyleSheet(QStringLiteral("color: red;"));
    label->setContentsMargins(84, 0, 0, 0);
    label->setVisible(false);
    return label;
}

// The returned layout has no parent yet. The caller must add it to another layout, which then
// takes ownership of it.
QHBoxLayout* row(QLabel* label, QWidget* field) {
    auto* layout = new QHBoxLayout;
    layout->addWidget(label);
    layout->addWidget(field);
    return layout;
}

}  // namespace

// Without a selected proxy the model starts a new one; with one it edits that proxy. The title and
// the confirm text come from the model, so model_ has to be initialised before the body runs.
ProxyEditView::ProxyEditView(const std::optional<Proxy>& selectedProxy, std::function<void(const Proxy&)> onSave,
                             QWidget* parent)
    : QDialog(parent), model_(selectedProxy), onSave_(std::move(onSave)) {
    setWindowTitle(model_.title());
    setFixedWidth(500);

    auto* title = new QLabel(model_.title());
    title->setFont(style::titleFont(3));
    title->setAlignment(Qt::AlignCenter);

    address_ = new CustomTextField({}, QStringLiteral("enter hostname or IP address"),
                                   [this](const QString& text) { model_.setAddress(text.toStdString()); });
    address_->setFixedHeight(24);
    // The address is filled in before the changed signal is connected further down, so this cannot
    // start a refresh while later controls are still uninitialised pointers.
    address_->setText(QString::fromStdString(model_.editableProxy().address));
    addressError_ = errorLabel();

    // The port field is given the ten digits as its character set, whereas the address and
    // username fields pass an empty one. The range 1-65535 is not enforced here but through the
    // model's port error.
    port_ = new CustomTextField(QStringLiteral("0123456789"), QStringLiteral("enter port(1-65535)"),
                                [this](const QString& text) { model_.setPort(text.toStdString()); });
    port_->setFixedSize(160, 24);
    portError_ = errorLabel();

    authToggle_ = new QCheckBox(QStringLiteral("Enable Authentiation"));
    // A click goes to the model first; the username and password fields are enabled or disabled
    // when its changed signal comes back through refresh.
    connect(authToggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setAuthenticationEnabled(on); });
    username_ = new CustomTextField({}, {}, [this](const QString& text) { model_.setUsername(text.toStdString()); });
    username_->setFixedHeight(24);
    password_ = new SecureTextField({}, [this](const QString& text) { model_.setPassword(text.toStdString()); });
    password_->setFixedHeight(24);
    credentialsError_ = errorLabel();

    auto* note = new QLabel(QStringLiteral("Note: Currently only supports SOCKS5 proxy"));
    note->setFont(style::captionFont());
    note->setStyleSheet(style::secondaryTextStyle());

    auto* server = new QGroupBox(QStringLiteral("Server"));
    auto* serverLayout = new QVBoxLayout(server);
    serverLayout->setSpacing(12);
    auto* addressBlock = new QVBoxLayout;
    addressBlock->setSpacing(4);
    addressBlock->addLayout(row(rowLabel(QStringLiteral("Address:")), address_));
    addressBlock->addWidget(addressError_);
    auto* portBlock = new QVBoxLayout;
    portBlock->setSpacing(4);
    auto* portRow = row(rowLabel(QStringLiteral("Port:")), port_);
    // The port field is only 160 wide; the stretch takes the rest of the row and keeps the field
    // next to its label.
    portRow->addStretch();
    portBlock->addLayout(portRow);
    portBlock->addWidget(portError_);
    auto* authBlock = new QVBoxLayout;
    authBlock->setSpacing(12);
    authBlock->setContentsMargins(0, 8, 0, 0);
    authBlock->addWidget(authToggle_);
    authBlock->addLayout(row(rowLabel(QStringLiteral("Username:")), username_));
    authBlock->addLayout(row(rowLabel(QStringLiteral("Password:")), password_));
    authBlock->addWidget(credentialsError_);
    serverLayout->addLayout(addressBlock);
    serverLayout->addLayout(portBlock);
    serverLayout->addLayout(authBlock);
    serverLayout->addWidget(note);

    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    // Push buttons in a QDialog are auto-default, so a focused Cancel would take the Return key.
    // Turning that off leaves Return to the confirm button.
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(model_.confirmTitle());
    confirm_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, &ProxyEditView::saveProxy);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);

    // Installing the layout on the dialog makes it the parent of the widgets created above without
    // one, so they are destroyed with the dialog.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(server);
    layout->addLayout(buttons);

    // Connected only after the controls exist, because refresh dereferences them without checks.
    connect(&model_, &ProxyEditorModel::changed, this, &ProxyEditView::refresh);
    // The sanitiser runs once on the port as first shown.
    model_.setPort(model_.port());
    // Called directly so that the first display does not depend on setPort emitting changed, which
    // it need not do when the port stays the same.
    refresh();
}

void ProxyEditView::refresh() {
    // The port is read back from the model, so a text the model has sanitised replaces what was
    // typed.
    port_->setBoundText(QString::fromStdString(model_.port()));
    const bool auth = model_.authenticationEnabled();
    {
        // setChecked emits toggled when the state changes, which would call
        // setAuthenticationEnabled from inside the refresh. The blocker lasts to the end of this
        // small scope.
        const QSignalBlocker block(authToggle_);
        authToggle_->setChecked(auth);
    }
    username_->setBoundText(QString::fromStdString(model_.username()));
    password_->setBoundText(QString::fromStdString(model_.password()));
    username_->setEnabled(auth);
    password_->setEnabled(auth);
    // An absent error hides its label and also empties it, so no old message remains to be shown
    // later.
    addressError_->setVisible(model_.addressError().has_value());
    addressError_->setText(QString::fromStdString(model_.addressError().value_or("")));
    portError_->setVisible(model_.portError().has_value());
    portError_->setText(QString::fromStdString(model_.portError().value_or("")));
    credentialsError_->setVisible(model_.credentialsError().has_value());
    credentialsError_->setText(QString::fromStdString(model_.credentialsError().value_or("")));
    confirm_->setEnabled(model_.canConfirm());
}

void ProxyEditView::saveProxy() {
    if (!model_.canConfirm()) return;  // Return while the button is disabled
    // The model can still refuse at this point; an empty result leaves the dialog open and the
    // callback uncalled.
    auto proxy = model_.saveProxy();
    if (!proxy) return;
    // The callback may be empty, and calling an empty std::function throws. It runs before accept,
    // so the receiver has the proxy by the time the dialog reports that it was accepted.
    if (onSave_) onSave_(*proxy);
    accept();
}

}  // namespace kv::app

#include "moc_ProxyEditView.cpp"
