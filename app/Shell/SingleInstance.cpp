#include "app/Shell/SingleInstance.hpp"

#include "app/Models/AppFolders.hpp"

#include <QLocalSocket>

#include <unistd.h>

namespace kv::app {

SingleInstance::SingleInstance(std::string socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {
    if (path_.empty()) {
        const auto runtime = runtimeDirectory();
        path_ = runtime.empty() ? "kestrelvane-app-" + std::to_string(::getuid())
                                : (runtime / "kestrelvane-app.sock").string();
    }
}

bool SingleInstance::claim() {
    const QString name = QString::fromStdString(path_);
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) {
            probe.write("raise\n");
            probe.waitForBytesWritten(1000);
            probe.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket file left by a crashed instance goes.
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) return true;  // no socket: run without the guard
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (auto* peer = server_->nextPendingConnection()) {
            // Any connection is a request to come forward; nothing it sends is read.
            peer->disconnectFromServer();
            peer->deleteLater();
            emit activationRequested();
        }
    });
    return true;
}

}  // namespace kv::app

#include "moc_SingleInstance.cpp"
