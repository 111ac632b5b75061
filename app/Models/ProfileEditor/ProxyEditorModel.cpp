/*
 * Edits a private copy of one proxy and returns it to the caller once it passes the checks. The
 * port is kept as text beside the copy and becomes a number only in saveProxy, so half-typed input
 * never reaches the record. Setters clear the error that belongs to their field and emit changed;
 * canConfirm is a quick test for empty fields, while saveProxy makes the full checks.
 */
#include "app/Models/ProfileEditor/ProxyEditorModel.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"
#include "app/Models/ProfileEditor/PortInput.hpp"
#include "app/Models/ProfileEditor/ProxyTableModel.hpp"
#include "public/ProxyProfile/ProfileText.hpp"
#include "platform/base/UUID.hpp"

#include <variant>

namespace kv::app {

namespace {

ProxyProfile::ProxyList::Proxy newProxy() {
    ProxyProfile::ProxyList::Proxy proxy;
    proxy.id = kv::UUID::random().uuidString();
    proxy.type = "SOCKS5";
    return proxy;
}

// Only the sizes are compared, which is enough because trimming can only remove characters.
bool hasOuterBlanks(const std::string& value) { return kv::profiletext::trimWhitespace(value).size() != value.size(); }

// A SOCKS5 user name or password travels with a one-byte length.
constexpr std::size_t kSOCKS5CredentialLimit = 255;

}  // namespace

ProxyEditorModel::ProxyEditorModel(const std::optional<Proxy>& selectedProxy, QObject* parent)
    : QObject(parent), isEditing_(selectedProxy.has_value()), proxy_(selectedProxy.value_or(newProxy())) {
    KV_LOG_FN(appLog(), kv::log::Level::debug, "init(selectedProxy:onSave:)", "edit proxy: " + describe(selectedProxy));
    // Port 0 means not set and is shown as an empty field, which keeps canConfirm() false until
    // something is typed.
    port_ = proxy_.port != 0 ? std::to_string(proxy_.port) : std::string();
}

QString ProxyEditorModel::title() const {
    return isEditing_ ? QStringLiteral("Edit Proxy") : QStringLiteral("Add Proxy");
}

QString ProxyEditorModel::confirmTitle() const { return isEditing_ ? QStringLiteral("Update") : QStringLiteral("Add"); }

void ProxyEditorModel::setAddress(const std::string& address) {
    proxy_.address = address;
    addressError_.reset();
    emit changed();
}

void ProxyEditorModel::setPort(const std::string& text) {
    // The sanitised text may differ from what was typed, for example "80a" becomes "80", so the
    // view has to read port() back.
    port_ = sanitizePort(text);
    portError_.reset();
    emit changed();
}

void ProxyEditorModel::setAuthenticationEnabled(bool enabled) {
    if (enabled) {
        // Credentials are created only when there are none. Switching off just lowers the flag, so
        // a user name and password come back when authentication is switched on again.
        if (!proxy_.authentication) proxy_.authentication = Proxy::Authentication{true, {}, {}};
        proxy_.authentication->enabled = true;
    } else if (proxy_.authentication) {
        proxy_.authentication->enabled = false;
    }
    credentialsError_.reset();
    emit changed();
}

void ProxyEditorModel::setUsername(const std::string& username) {
    if (!proxy_.authentication) return;
    proxy_.authentication->username = username;
    credentialsError_.reset();
    emit changed();
}

void ProxyEditorModel::setPassword(const std::string& password) {
    if (!proxy_.authentication) return;
    proxy_.authentication->password = password;
    credentialsError_.reset();
    emit changed();
}

bool ProxyEditorModel::canConfirm() const {
    // Tests for presence only: a port of "0" passes here and is refused by saveProxy.
    if (proxy_.address.empty() || port_.empty()) return false;
    if (authenticationEnabled() && (proxy_.authentication->username.empty() || proxy_.authentication->password.empty()))
        return false;
    return true;
}

std::optional<ProxyEditorModel::Proxy> ProxyEditorModel::saveProxy() {
    // The checks run in the order port, address, credentials and stop at the first failure, so one
    // call sets at most one new error.
    auto port = portForSave(port_);
    if (auto* message = std::get_if<std::string>(&port)) {
        portError_ = *message;
        emit changed();
        return std::nullopt;
    }
    if (hasOuterBlanks(proxy_.address)) {
        addressError_ = "The address cannot begin or end with a blank.";
        emit changed();
        return std::nullopt;
    }
    // Credentials are kept exactly as typed, blanks included: a profile keeps them.
    if (const auto& auth = proxy_.authentication) {
        // The limit does not apply while authentication is off or for other proxy types. size()
        // counts bytes, not characters: 128 two-byte characters make 256 and are refused.
        if (auth->enabled && ProxyTableModel::isSOCKS5(proxy_) &&
            (auth->username.size() > kSOCKS5CredentialLimit || auth->password.size() > kSOCKS5CredentialLimit)) {
            // When both are too long, the user name is named first.
            credentialsError_ =
                std::string(auth->username.size() > kSOCKS5CredentialLimit ? "The user name" : "The password") +
                " is longer than 255 bytes, the most a SOCKS5 proxy accepts.";
            emit changed();
            return std::nullopt;
        }
    }
    // The message case has returned above, so the variant holds a number here. Writing it last
    // leaves the record's port unchanged after a refused save.
    proxy_.port = std::get<std::uint16_t>(port);
    return proxy_;
}

}  // namespace kv::app

#include "moc_ProxyEditorModel.cpp"
