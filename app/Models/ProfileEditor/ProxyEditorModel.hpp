#pragma once
// State of the proxy editor sheet: a copy of one proxy, the port as typed and the two
// error lines. Nothing reaches the list until saveProxy() succeeds.

#ifndef Q_MOC_RUN
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QObject>

#include <optional>
#include <string>

namespace kv::app {

class ProxyEditorModel : public QObject {
    Q_OBJECT
public:
    using Proxy = ProxyProfile::ProxyList::Proxy;

    /// No proxy: a new SOCKS5 proxy with a fresh upper-case UUID as id.
    explicit ProxyEditorModel(const std::optional<Proxy>& selectedProxy, QObject* parent = nullptr);

    QString title() const;
    QString confirmTitle() const;

    const Proxy& editableProxy() const { return proxy_; }
    const std::string& port() const { return port_; }
    const std::optional<std::string>& addressError() const { return addressError_; }
    const std::optional<std::string>& portError() const { return portError_; }
    /// Shown under the password row; cleared when a credential or the toggle changes.
    const std::optional<std::string>& credentialsError() const { return credentialsError_; }

    void setAddress(const std::string& address);
    /// Runs the port sanitiser: the field shows port() afterwards.
    void setPort(const std::string& text);
    bool authenticationEnabled() const { return proxy_.authentication && proxy_.authentication->enabled; }
    void setAuthenticationEnabled(bool enabled);
    std::string username() const { return proxy_.authentication ? proxy_.authentication->username : std::string(); }
    std::string password() const { return proxy_.authentication ? proxy_.authentication->password : std::string(); }
    /// Dropped while there is no authentication.
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);

    bool canConfirm() const;
    /// The proxy to hand to the table, or no value with portError(), addressError() or
    /// credentialsError() set. An address with blanks at either end is refused rather than
    /// changed; credentials are kept as typed, but a SOCKS5 user name or password over 255
    /// bytes is refused, since it could never be sent.
    std::optional<Proxy> saveProxy();

signals:
    void changed();

private:
    bool isEditing_;
    Proxy proxy_;
    std::string port_;
    std::optional<std::string> addressError_;
    std::optional<std::string> portError_;
    std::optional<std::string> credentialsError_;
};

}  // namespace kv::app
